// The event loop: periodic timers, killing a timer from inside callbacks, posted tasks after the
// notifications, the poll descriptor for a host's own loop, and sockets destroyed inside their own
// notification while more of their events wait in the same batch.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"

namespace {

using Clock = std::chrono::steady_clock;

bool PollFdReadable(int waitMs) {
    pollfd p{CEventLoop::Current().GetPollFd(), POLLIN, 0};
    return ::poll(&p, 1, waitMs) == 1;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

TEST(EventLoopTimers, FirePeriodicallyAndInOrderOfTheirPeriods) {
    CEventLoop& loop = CEventLoop::Current();
    struct Run {
        int periodMs;
        Clock::time_point at;
    };
    std::vector<Run> runs;
    int slowRuns = 0;
    const Clock::time_point start = Clock::now();
    UINT fastId = loop.SetTimer(10, [&] { runs.push_back({10, Clock::now()}); });
    UINT slowId = loop.SetTimer(35, [&] {
        runs.push_back({35, Clock::now()});
        if (++slowRuns == 2) {
            loop.Quit();
        }
    });
    ASSERT_NE(fastId, 0u);
    ASSERT_NE(slowId, 0u);
    ASSERT_NE(fastId, slowId);
    loop.Run();
    EXPECT_TRUE(loop.KillTimer(fastId));
    EXPECT_TRUE(loop.KillTimer(slowId));

    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs.front().periodMs, 10);
    // A periodic timer keeps its schedule: its n-th run never comes before n periods passed.
    std::map<int, int> count;
    for (const Run& run : runs) {
        const int n = ++count[run.periodMs];
        EXPECT_GE(run.at - start, std::chrono::milliseconds(run.periodMs * n))
            << "run " << n << " of the " << run.periodMs << " ms timer";
    }
}

TEST(EventLoopTimers, KilledInsideItsOwnCallbackNeverFiresAgain) {
    CEventLoop& loop = CEventLoop::Current();
    std::vector<std::string> seen;
    BOOL killedInside = FALSE;
    UINT id = 0;
    // The captured text must survive the kill until the callback returns (ASan watches it).
    const std::string label(64, 'x');
    id = loop.SetTimer(2, [&, label] {
        if (seen.size() == 2) {
            killedInside = loop.KillTimer(id);
        }
        seen.push_back(label);
    });
    const auto deadline = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < deadline) {
        loop.RunOnce(5);
    }
    EXPECT_EQ(seen, std::vector<std::string>(3, label));
    EXPECT_TRUE(killedInside);
    EXPECT_FALSE(loop.KillTimer(id));
}

TEST(EventLoopTimers, KilledWhileAlreadyReadyInTheSameBatchDoesNotFire) {
    CEventLoop& loop = CEventLoop::Current();
    int fires = 0;
    UINT a = 0;
    UINT b = 0;
    a = loop.SetTimer(5, [&] {
        ++fires;
        loop.KillTimer(a);
        loop.KillTimer(b);
    });
    b = loop.SetTimer(5, [&] {
        ++fires;
        loop.KillTimer(a);
        loop.KillTimer(b);
    });
    SleepMs(30);  // both are due when the loop looks
    EXPECT_EQ(loop.RunOnce(0), 1);
    SleepMs(20);
    EXPECT_EQ(loop.RunOnce(0), 0);
    EXPECT_EQ(fires, 1);
}

TEST(EventLoopPost, TasksRunAfterTheNotificationsOfTheRoundAndTheirOwnPostsWait) {
    CEventLoop& loop = CEventLoop::Current();
    std::vector<std::string> record;
    std::vector<UINT> ids;
    for (const char* name : {"a", "b"}) {
        ids.push_back(loop.SetTimer(5, [&, name] {
            record.push_back(name);
            if (record.size() == 1) {
                loop.Post([&] {
                    record.push_back("task");
                    loop.Post([&] { record.push_back("task of task"); });
                });
            }
        }));
    }
    SleepMs(30);
    EXPECT_EQ(loop.RunOnce(0), 3);
    for (UINT id : ids) {
        loop.KillTimer(id);
    }
    ASSERT_EQ(record.size(), 3u);
    EXPECT_EQ(record[2], "task");
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(record.back(), "task of task");
}

class ReceivingSocket : public CAsyncSocket {
public:
    void OnReceive(int) override {
        char buffer[256];
        while (Receive(buffer, sizeof buffer) > 0) {
            ++receives;
        }
    }
    int receives = 0;
};

TEST(EventLoopWatch, ADescriptorIsReportedWhileReadableAndNotAfterItsUnwatch) {
    CEventLoop loop;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int calls = 0;
    UINT id = 0;
    id = loop.WatchDescriptor(fds[0], [&] {
        ++calls;
        char byte;
        if (calls == 2) {
            EXPECT_TRUE(loop.UnwatchDescriptor(id));  // from inside its own callback
        } else {
            ASSERT_EQ(::read(fds[0], &byte, 1), 1);
        }
    });
    ASSERT_NE(id, 0u);
    EXPECT_EQ(loop.RunOnce(0), 0);  // nothing to read yet
    ASSERT_EQ(::write(fds[1], "ab", 2), 2);
    EXPECT_EQ(loop.RunOnce(0), 1);  // read one byte: still readable
    EXPECT_EQ(loop.RunOnce(0), 1);  // unwatched with a byte left
    EXPECT_EQ(loop.RunOnce(0), 0);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(loop.UnwatchDescriptor(id));
    EXPECT_EQ(loop.WatchDescriptor(-1, [] {}), 0u);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(EventLoopPollFd, BecomesReadableWhenATimerIsDueDataArrivesOrATaskIsPosted) {
    CEventLoop& loop = CEventLoop::Current();
    ASSERT_EQ(loop.RunOnce(0), 0);
    ASSERT_FALSE(PollFdReadable(0));

    int fires = 0;
    UINT id = loop.SetTimer(300, [&] { ++fires; });
    EXPECT_FALSE(PollFdReadable(0));
    EXPECT_TRUE(PollFdReadable(2000));
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(fires, 1);
    loop.KillTimer(id);
    EXPECT_FALSE(PollFdReadable(0));

    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ReceivingSocket socket;
    ASSERT_TRUE(socket.Attach(fds[0]));
    EXPECT_FALSE(PollFdReadable(0));
    ASSERT_EQ(::write(fds[1], "data", 4), 4);
    EXPECT_TRUE(PollFdReadable(500));
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_EQ(socket.receives, 1);
    EXPECT_FALSE(PollFdReadable(0));

    bool ran = false;
    loop.Post([&] { ran = true; });
    EXPECT_TRUE(PollFdReadable(0));
    EXPECT_EQ(loop.RunOnce(0), 1);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(PollFdReadable(0));
    ::close(fds[1]);
}

// Each of two sockets, readable and writable at once, destroys the other and itself in
// OnReceive: whichever comes first, nothing more of either may be delivered in that round.
class SelfDestroyingSocket : public CAsyncSocket {
public:
    explicit SelfDestroyingSocket(int* notifications) : m_notifications(notifications) {}
    void OnReceive(int) override {
        ++*m_notifications;
        delete other;
        delete this;
    }
    void OnSend(int) override { ++*m_notifications; }
    void OnClose(int) override { ++*m_notifications; }
    void Want() { WatchWritable(true); }
    SelfDestroyingSocket* other = nullptr;

private:
    int* m_notifications;
};

TEST(EventLoopSockets, SocketsDestroyedInsideANotificationGetNothingMoreOfTheBatch) {
    CEventLoop& loop = CEventLoop::Current();
    int notifications = 0;
    int first[2];
    int second[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    auto* a = new SelfDestroyingSocket(&notifications);
    auto* b = new SelfDestroyingSocket(&notifications);
    a->other = b;
    b->other = a;
    a->Attach(first[0]);
    b->Attach(second[0]);
    a->Want();
    b->Want();
    // Data and the end of the stream: each socket has input, output and a close pending.
    ASSERT_EQ(::write(first[1], "x", 1), 1);
    ASSERT_EQ(::write(second[1], "y", 1), 1);
    ::close(first[1]);
    ::close(second[1]);

    EXPECT_EQ(loop.RunOnce(100), 1);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(loop.RunOnce(20), 0);
}

}  // namespace
