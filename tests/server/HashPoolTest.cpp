// The password pool: checks (and new hashes) run on its own threads, their answers come back on the
// loop that asked, in any order but each once, and a full queue refuses at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "CoreFixture.h"
#include "auth/HashPool.h"
#include "auth/Passwords.h"
#include "platform/EventLoop.h"

namespace qserver {
namespace {

TEST(HashPoolTest, ChecksRunOffTheLoopAndAnswerOnIt) {
    const std::string hash = SecretHash();
    HashPool pool(2, 8);
    const std::thread::id loop = std::this_thread::get_id();
    int right = 0;
    int wrong = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(pool.Verify(i % 2 ? "secret" : "guess", hash, [&, loop](bool verified) {
            EXPECT_EQ(std::this_thread::get_id(), loop);
            ++(verified ? right : wrong);
        }));
    }
    EXPECT_EQ(right + wrong, 0);  // nothing is answered inside Verify
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (right + wrong < 6 && std::chrono::steady_clock::now() < end) {
        CEventLoop::Current().RunOnce(50);
    }
    EXPECT_EQ(right, 3);
    EXPECT_EQ(wrong, 3);
}

TEST(HashPoolTest, ANewHashIsMadeOffTheLoopAndVerifiesItsPassword) {
    HashPool pool(1, 8);
    const std::thread::id loop = std::this_thread::get_id();
    std::vector<std::string> made;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pool.Hash("a new password", [&, loop](std::string hash) {
            EXPECT_EQ(std::this_thread::get_id(), loop);
            made.push_back(std::move(hash));
        }));
    }
    EXPECT_TRUE(made.empty());  // nothing is answered inside Hash
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (made.size() < 2 && std::chrono::steady_clock::now() < end) {
        CEventLoop::Current().RunOnce(50);
    }
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].rfind("$y$", 0), 0u) << made[0];
    EXPECT_NE(made[0], made[1]);  // each with its own salt
    EXPECT_TRUE(VerifyPassword("a new password", made[0]));
    EXPECT_FALSE(VerifyPassword("another", made[1]));
}

TEST(HashPoolTest, AFullQueueRefusesAndAPoolGoneNeverAnswers) {
    const std::string hash = SecretHash();
    int answers = 0;
    {
        HashPool pool(1, 2);
        int accepted = 0;
        for (int i = 0; i < 10; ++i) {
            accepted += pool.Verify("secret", hash, [&](bool) { ++answers; }) ? 1 : 0;
        }
        // One may be taken by the thread at once; the queue holds two more.
        EXPECT_GE(accepted, 2);
        EXPECT_LE(accepted, 3);
    }
    CEventLoop::Current().RunOnce(50);
    EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace qserver
