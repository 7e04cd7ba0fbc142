// The seeded arrival generator of simulations.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/ArrivalGenerator.h"

namespace qserver {
namespace {

// Checks the arrival generator of simulations for repeatability, rate and spread over its queues,
// and the parser of its seed:rate text. The helper steps a fresh generator one simulated second at
// a time and joins the queue ids it yields, so that two runs can be compared whole.
std::vector<std::string> Minutes(unsigned seed, double perMinute, int minutes) {
    ArrivalGenerator generator(seed, perMinute, {"01", "02"});
    std::vector<std::string> all;
    for (int second = 0; second < minutes * 60; ++second) {
        for (const std::string& queue : generator.NextSecond()) {
            all.push_back(queue);
        }
    }
    return all;
}

TEST(ArrivalsTest, TheSameSeedGivesTheSameArrivalsAtAboutTheRate) {
    const auto first = Minutes(42, 6, 100);
    EXPECT_EQ(first, Minutes(42, 6, 100));
    EXPECT_NE(first, Minutes(43, 6, 100));
    // Six a minute for 100 minutes makes 600 expected; the bounds allow a fifth either way. Queue
    // "02" is one of two, so about 300 are its own, well above 200.
    EXPECT_GT(first.size(), 480u);
    EXPECT_LT(first.size(), 720u);
    EXPECT_GT(std::count(first.begin(), first.end(), "02"), 200);
}

TEST(ArrivalsTest, ParsesSeedAndRate) {
    struct Case {
        const char* text;
        bool ok;
        unsigned seed;
        double rate;
    };
    const Case cases[] = {
        {"7:2.5", true, 7, 2.5},  {"0:60", true, 0, 60}, {"7", false, 0, 0},
        {":5", false, 0, 0},      {"7:", false, 0, 0},   {"7:0", false, 0, 0},
        {"7:-1", false, 0, 0},    {"x:1", false, 0, 0},  {"7:1x", false, 0, 0},
        {"7:99999", false, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned seed = 0;
        double rate = 0;
        EXPECT_EQ(ParseArrivals(c.text, seed, rate), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(seed, c.seed);
            EXPECT_EQ(rate, c.rate);
        }
    }
}

}  // namespace
}  // namespace qserver
