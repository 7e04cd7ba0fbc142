// The waits between reconnection rounds: exponential growth up to the ceiling, jitter inside its
// bounds, a reset after the link worked, and bounds out of range brought into range.
#include <gtest/gtest.h>

#include <vector>

#include "varnet.h"

namespace {

TEST(BackoffTest, WaitsGrowByTheFactorUpToTheCeilingWithJitterAtTheDrawnPoint) {
    const BackoffBounds bounds{100, 1000, 2.0, 0.5};
    const struct {
        double drawn;
        std::vector<UINT> waits;
    } cases[] = {
        // Bases 100, 200, 400, 800, 1000, 1000: the low end is half of each.
        {0.0, {50, 100, 200, 400, 500, 500}},
        // The middle of [base/2, min(1000, base*1.5)].
        {0.5, {100, 200, 400, 700, 750, 750}},
        // The high end, never past the ceiling.
        {0.999999, {150, 300, 600, 1000, 1000, 1000}},
    };
    for (const auto& c : cases) {
        CBackoff backoff(bounds, [&] { return c.drawn; });
        std::vector<UINT> waits;
        for (size_t i = 0; i < c.waits.size(); ++i) {
            waits.push_back(backoff.Next());
        }
        EXPECT_EQ(waits, c.waits) << "drawn " << c.drawn;
    }
}

TEST(BackoffTest, EveryDrawnWaitStaysInsideTheBounds) {
    const BackoffBounds bounds{40, 900, 3.0, 0.3};
    unsigned seed = 7;
    CBackoff backoff(bounds, [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) % 10000) / 10000.0;
    });
    double base = 40;
    for (int round = 0; round < 50; ++round) {
        const UINT wait = backoff.Next();
        EXPECT_GE(wait, static_cast<UINT>(base * 0.7)) << "round " << round;
        EXPECT_LE(wait, std::min<UINT>(900, static_cast<UINT>(base * 1.3 + 1)))
            << "round " << round;
        base = std::min(900.0, base * 3.0);
    }
}

TEST(BackoffTest, ResetStartsAgainFromTheFirstWait) {
    CBackoff backoff({100, 5000, 2.0, 0.0}, [] { return 0.3; });
    EXPECT_EQ(backoff.Next(), 100u);
    EXPECT_EQ(backoff.Next(), 200u);
    EXPECT_EQ(backoff.Base(), 400u);
    backoff.Reset();
    EXPECT_EQ(backoff.Next(), 100u);
}

TEST(BackoffTest, BoundsOutOfRangeAreBroughtIntoRange) {
    const struct {
        BackoffBounds given;
        std::vector<UINT> waits;
    } cases[] = {
        {{0, 0, 2.0, 0.0}, {1, 1, 1}},             // at least 1 ms, ceiling at least the first
        {{300, 100, 2.0, 0.0}, {300, 300, 300}},   // ceiling below the first wait: the first
        {{100, 1000, 0.5, 0.0}, {100, 100, 100}},  // a factor below 1 does not shrink the waits
        {{100, 1000, 2.0, 7.0}, {1, 1, 1}},        // jitter above 1 is 1: drawn 0 gives the floor
    };
    for (const auto& c : cases) {
        CBackoff backoff(c.given, [] { return 0.0; });
        std::vector<UINT> waits;
        for (size_t i = 0; i < c.waits.size(); ++i) {
            waits.push_back(backoff.Next());
        }
        EXPECT_EQ(waits, c.waits);
    }
}

}  // namespace
