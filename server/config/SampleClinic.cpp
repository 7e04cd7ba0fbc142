// The built-in sample clinic: three queues, four doctors, four consulting rooms and two hall
// displays that run as virtual callers (0900 for the desk demo's hall, 0901 for the hall board of
// varnet-board). The passwords (for the demo only) are "demo" followed by the worker's id:
// demo1001, demo1002, demo1003, demo1004, demo9001 and demo9002; Dr. Wang (1001) may open and close
// the queues he serves. The ticket kiosk in the hall is K01, its secret "demoK01" (for the demo
// only, too). Only the hashes are kept here.
//
// It comes in two variants, English ("en") and Chinese ("zh", also "zh-CN"): the same ids,
// queues, rooms and passwords, every name, every word of the announcements and the site's
// language (its reports and messages) in the one language.
#include "config/Config.h"

namespace qserver {

namespace {

// The names of the clinic in one language, in the order of the ids below.
struct Names {
    const char* queues[3][2];  // name, show name
    const char* workers[6];
    const char* desks[6][2];  // name, call name
};

const Names kEnglish = {
    {{"Internal medicine", "Internal"}, {"Surgery", ""}, {"Paediatrics", "Children"}},
    {"Dr. Wang", "Dr. Li", "Dr. Zhang", "Dr. Chen", "Hall display", "Hall board"},
    {{"Room 1", "Consulting room one"},
     {"Room 2", "Consulting room two"},
     {"Room 3", "Consulting room three"},
     {"Room 4", "Consulting room four"},
     {"Hall", ""},
     {"Hall board", ""}},
};

const Names kChinese = {
    {{"内科门诊", "内科"}, {"外科门诊", "外科"}, {"儿科门诊", "儿科"}},
    {"王建国", "李秀英", "张伟", "陈静", "大厅显示屏", "大厅看板"},
    {{"1号诊室", "一号诊室"},
     {"2号诊室", "二号诊室"},
     {"3号诊室", "三号诊室"},
     {"4号诊室", "四号诊室"},
     {"大厅", ""},
     {"大厅看板", ""}},
};

}  // namespace

Config SampleClinic(const std::string& language) {
    const bool chinese = i18n::ParseLanguage(language) == i18n::Language::ZhCN;
    const Names& names = chinese ? kChinese : kEnglish;
    Config config;
    config.language = chinese ? i18n::Language::ZhCN : i18n::Language::En;
    config.announcement = DefaultAnnouncement(chinese ? "zh" : "en");
    config.queues = {
        {"01", names.queues[0][0], names.queues[0][1], "A"},
        {"02", names.queues[1][0], names.queues[1][1], "B"},
        {"03", names.queues[2][0], names.queues[2][1], "C"},
    };
    config.workers = {
        {"1001",
         names.workers[0],
         "$y$j9T$ztPCiHwTH5PDn/CITg1Nz0$Yx5..fjvWw1TnRhJMBlbwfEWpPVvw0uyWN4zv9Mb3B.",
         {"01", "03"},
         {kRoleQueueState}},
        {"1002",
         names.workers[1],
         "$y$j9T$FNNYArAiphJyQRx.7pX0N0$YbGSppUX4KGKERjyZC3h6B.KEuc..p7QKYrZod1ENRC",
         {"01"}},
        {"1003",
         names.workers[2],
         "$y$j9T$I2dCuQcfjNDTV04OLD5ya/$w7Pf3Um/2m.s71oralIQdgpGc.8I0o.orpeRz2ER4a7",
         {"02"}},
        {"1004",
         names.workers[3],
         "$y$j9T$G32.R4PvqZXv4Ggf1jChW.$/mygUkV8A1cR2qCufuKxpOfsEhz6oGGUDijpWdxDI1C",
         {"03", "01"}},
        {"9001",
         names.workers[4],
         "$y$j9T$akjS6hLcRCZ8u4ojxkbp4.$MyxQWdV24wn1F1ox4Kwp3HaVSQSl93D31mefEeFmc/A",
         {"01", "02", "03"}},
        {"9002",
         names.workers[5],
         "$y$j9T$fmuCzyKBiupo3y2j4.qU5.$uQq7lE23PW.nYF3dPc1XhZa2MhzbplCH7p/PpSE5ysC",
         {"01", "02", "03"}},
    };
    config.desks = {
        {"0101", names.desks[0][0], names.desks[0][1], "11", "21", {"01"}},
        {"0102", names.desks[1][0], names.desks[1][1], "12", "22", {"01"}},
        {"0103", names.desks[2][0], names.desks[2][1], "13", "23", {"02"}},
        {"0104", names.desks[3][0], names.desks[3][1], "14", "24", {"03"}},
        {"0900", names.desks[4][0], names.desks[4][1], "90", "", {"01", "02", "03"}},
        {"0901", names.desks[5][0], names.desks[5][1], "91", "", {"01", "02", "03"}},
    };
    config.kiosks = {
        {"K01",
         "$y$j9T$.ZH/E8R50sKcWUquMBwVA0$9LU3n84i/mQNuGy4YnYH7yS1zdtOigVq905Vab00sV6",
         {},
         30},
    };
    return config;
}

std::vector<std::string> DemoCredentials(const Config& config) {
    const Config sample = SampleClinic();
    auto isSample = [&sample](const std::string& hash) {
        for (const WorkerConfig& worker : sample.workers) {
            if (worker.passwordHash == hash) {
                return true;
            }
        }
        for (const KioskConfig& kiosk : sample.kiosks) {
            if (kiosk.secretHash == hash) {
                return true;
            }
        }
        return false;
    };
    std::vector<std::string> found;
    for (const WorkerConfig& worker : config.workers) {
        if (isSample(worker.passwordHash)) {
            found.push_back("worker " + worker.id);
        }
    }
    for (const KioskConfig& kiosk : config.kiosks) {
        if (isSample(kiosk.secretHash)) {
            found.push_back("kiosk " + kiosk.id);
        }
    }
    return found;
}

}  // namespace qserver
