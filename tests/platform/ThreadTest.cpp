// The thread's last error and the replaceable Sleep.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/CallerHarness.h"

namespace {

// Checks that each thread has its own last error, and that Sleep hands its pauses to a
// ScopedSleeper while one exists and really waits once it is gone.
TEST(LastError, BelongsToTheThreadThatSetIt) {
    SetLastError(1234);
    // 99 is neither 0 nor 1234, so the 0 seen below is the new thread's own starting value.
    DWORD seenByOther = 99;
    std::thread other([&seenByOther] {
        seenByOther = GetLastError();
        SetLastError(5);
    });
    other.join();
    EXPECT_EQ(seenByOther, 0u);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST(SleepTest, ReplacedSleeperGetsThePausesInsteadOfSleeping) {
    const auto start = std::chrono::steady_clock::now();
    {
        ScopedSleeper sleeper;
        Sleep(20);
        Sleep(60000);
        EXPECT_EQ(sleeper.pauses(), (std::vector<DWORD>{20, 60000}));
    }
    // The pauses add up to 60.02 seconds, so ending within 10 shows that the long one was not
    // slept.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    const auto realStart = std::chrono::steady_clock::now();
    Sleep(30);
    EXPECT_GE(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(30));
}

}  // namespace
