// The password pool: checks (and new hashes) run on its own threads, their answers come back on the
// loop that asked, in any order but each once, and a full queue refuses at once; the threads run
// below the loop's, and the loop's thread has the scheduler's shortest slice.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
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

// The time slice /proc gives for a thread of this process (ns); -1 when it says none.
long long SliceOf(const std::string& task) {
    std::ifstream sched("/proc/self/task/" + task + "/sched");
    std::string line;
    while (std::getline(sched, line)) {
        if (line.rfind("se.slice", 0) == 0) {
            return std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

TEST(HashPoolTest, ItsThreadsRunBelowTheLoopWhichTakesTheCpuBackAtOnce) {
    auto idleThreads = [] {
        int idle = 0;
        DIR* tasks = opendir("/proc/self/task");
        while (const dirent* task = tasks ? readdir(tasks) : nullptr) {
            if (task->d_name[0] != '.' &&
                sched_getscheduler(std::stoi(task->d_name)) == SCHED_IDLE) {
                ++idle;
            }
        }
        if (tasks) {
            closedir(tasks);
        }
        return idle;
    };
    const int before = idleThreads();
    HashPool pool(3, 8);
    // The threads set their policy as they start.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (idleThreads() < before + 3 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(idleThreads(), before + 3);
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER) << "the loop's thread keeps its policy";
    EXPECT_EQ(SliceOf(std::to_string(gettid())), 100000) << "the loop's thread's slice (ns)";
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
