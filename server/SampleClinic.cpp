// The built-in sample clinic: three queues, four doctors, four consulting rooms and a hall
// display that runs as a virtual caller. The passwords (for the demo only) are "demo" followed by
// the worker's id: demo1001, demo1002, demo1003, demo1004 and demo9001; Dr. Wang (1001) may open
// and close the queues he serves. The ticket kiosk in the hall is K01, its secret "demoK01" (for
// the demo only, too). Only the hashes are kept here.
#include "Config.h"

namespace qserver {

Config SampleClinic() {
    Config config;
    config.queues = {
        {"01", "Internal medicine", "Internal", "A"},
        {"02", "Surgery", "", "B"},
        {"03", "Paediatrics", "Children", "C"},
    };
    config.workers = {
        {"1001",
         "Dr. Wang",
         "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.",
         {"01", "03"},
         {kRoleQueueState}},
        {"1002",
         "Dr. Li",
         "$y$j9T$FNNYArAiphJyQRx.7pX0N0$YbGSppUX4KGKERjyZC3h6B.KEuc..p7QKYrZod1ENRC",
         {"01"}},
        {"1003",
         "Dr. Zhang",
         "$y$j9T$I2dCuQcfjNDTV04OLD5ya/$w7Pf3Um/2m.s71oralIQdgpGc.8I0o.orpeRz2ER4a7",
         {"02"}},
        {"1004",
         "Dr. Chen",
         "$y$j9T$G32.R4PvqZXv4Ggf1jChW.$/mygUkV8A1cR2qCufuKxpOfsEhz6oGGUDijpWdxDI1C",
         {"03", "01"}},
        {"9001",
         "Hall display",
         "$y$j9T$akjS6hLcRCZ8u4ojxkbp4.$MyxQWdV24wn1F1ox4Kwp3HaVSQSl93D31mefEeFmc/A",
         {"01", "02", "03"}},
    };
    config.desks = {
        {"0101", "Room 1", "Consulting room one", "11", "21", {"01"}},
        {"0102", "Room 2", "Consulting room two", "12", "22", {"01"}},
        {"0103", "Room 3", "Consulting room three", "13", "23", {"02"}},
        {"0104", "Room 4", "Consulting room four", "14", "24", {"03"}},
        {"0900", "Hall", "", "90", "", {"01", "02", "03"}},
    };
    config.kiosks = {
        {"K01",
         "$y$j9T$.ZH/E8R50sKcWUquMBwVA0$9LU3n84i/mQNuGy4YnYH7yS1zdtOigVq905Vab00sV6",
         {},
         30},
    };
    return config;
}

}  // namespace qserver
