// A long run of the library against the real varnet-qserver process over loopback TCP: a million
// server events into one logged-in caller, the connection dropped and the worker logged in again
// on a new one every tenth of the run. Nothing may be lost, and nothing may pile up: resident
// memory and open descriptors at the end equal what they were after the first (warm-up) session.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/LoopDriver.h"
#include "support/RunningServer.h"
#include "varnet.h"

// ASan's quarantine holds freed memory back for reuse on purpose, which would make the resident
// memory of a run of a million events grow by its whole size; this program measures the
// library's own retention, so it reuses freed memory at once.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=0";
}

namespace {

constexpr long kDefaultEvents = 1000000;
// Under valgrind a million events would take most of an hour.
constexpr long kValgrindEvents = 20000;
constexpr int kSessions = 10;
// Requests sent before the loop runs until all their events arrived.
constexpr long kBatch = 2000;
constexpr long kMiB = 1024 * 1024;

// The host window of the soak: counts the notifications the run is judged by, keeps nothing.
class CountingWindow : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM) override {
        if (message == NotifyCallerEvent) {
            waiting += wParam == CALLER_EVENT_WAITING ? 1 : 0;
            logins += wParam == CALLER_EVENT_LOGIN ? 1 : 0;
            queueLists += wParam == CALLER_EVENT_QUEUES ? 1 : 0;
            errors += wParam == CALLER_EVENT_ERROR ? 1 : 0;
        }
        return 0;
    }
    long waiting = 0;
    long logins = 0;
    long queueLists = 0;
    long errors = 0;
};

bool UnderValgrind() {
    const char* preload = std::getenv("LD_PRELOAD");
    if (preload != nullptr && std::strstr(preload, "vgpreload") != nullptr) {
        return true;
    }
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("vgpreload") != std::string::npos) {
            return true;
        }
    }
    return false;
}

long EventsToRun() {
    const char* setting = std::getenv("VARNET_SOAK_EVENTS");
    if (setting != nullptr && std::atol(setting) > 0) {
        return std::atol(setting);
    }
    return UnderValgrind() ? kValgrindEvents : kDefaultEvents;
}

long ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

int OpenDescriptors() {
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return -1;
    }
    int count = 0;
    while (readdir(fds) != nullptr) {
        ++count;
    }
    closedir(fds);
    return count;
}

// The two desks and workers that take turns, so that a log-in never races the server's handling
// of the previous connection's close at the same desk.
struct Desk {
    const char* address;
    const char* userId;
};
constexpr Desk kDesks[] = {{"0101", "1001"}, {"0102", "1002"}};

class EventSoakTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty())
            << "the server is not built (configure with VARNET_BUILD_SERVER=ON)";
        std::string error;
        ASSERT_TRUE(server.Start(QServerBinary(), {"--listen", "127.0.0.1:0"}, 10000, error))
            << error;
    }

    // One session: a new connection, the desk's worker logged in, `events` requests pipelined
    // through it, then the connection dropped by the host.
    void RunSession(const Desk& desk, long events) {
        CPtrList callers;
        auto* caller = new CCaller(&window, desk.address);
        callers.AddTail(caller);
        auto* socket = new CCallerSocket(&callers);
        ASSERT_TRUE(socket->Create());
        ASSERT_TRUE(socket->Connect("127.0.0.1", static_cast<UINT>(server.Port())));
        ASSERT_TRUE(RunLoopUntil([&] { return socket->IsConnect() != 0; }));
        const long lists = window.queueLists;
        caller->Login(desk.userId, CString("demo") + desk.userId, "Doctor");
        ASSERT_TRUE(RunLoopUntil([&] { return window.queueLists > lists; }, 10000))
            << "worker " << desk.userId << " was not logged in at " << desk.address;
        for (long sent = 0; sent < events;) {
            const long batch = std::min(kBatch, events - sent);
            const long target = window.waiting + batch;
            for (long i = 0; i < batch; ++i) {
                ASSERT_EQ(caller->SendString("/Cmd GetMessage /Style CallMsg"), RESULT_OK);
            }
            sent += batch;
            ASSERT_TRUE(RunLoopUntil([&] { return window.waiting >= target; }, 10000))
                << (target - window.waiting) << " of a batch's events did not arrive";
        }
        // The caller leaves the socket's list and is released; the socket is then the host's to
        // delete, which closes the connection.
        caller->Disconnect();
        EXPECT_TRUE(callers.IsEmpty());
        delete socket;
        DrainLoop(20);
    }

    CServerProcess server;
    CountingWindow window;
};

TEST_F(EventSoakTest, MillionEventsWithReloginsKeepMemoryAndDescriptorsFlat) {
    const long perSession = EventsToRun() / kSessions;
    ASSERT_GT(perSession, 0);

    RunSession(kDesks[0], perSession);
    ASSERT_FALSE(HasFatalFailure());
    const long residentAfterWarmUp = ResidentBytes();
    const int descriptorsAfterWarmUp = OpenDescriptors();

    for (int session = 1; session < kSessions; ++session) {
        RunSession(kDesks[session % 2], perSession);
        ASSERT_FALSE(HasFatalFailure()) << "in session " << session + 1;
    }

    // Every log-in asks for the waiting count once by itself.
    EXPECT_EQ(window.waiting, perSession * kSessions + kSessions);
    EXPECT_EQ(window.logins, kSessions);
    EXPECT_EQ(window.queueLists, kSessions);
    EXPECT_EQ(window.errors, 0);
    EXPECT_EQ(OpenDescriptors(), descriptorsAfterWarmUp);
    const long growth = ResidentBytes() - residentAfterWarmUp;
    if (UnderValgrind()) {
        // Valgrind holds freed blocks back (20 MB of them by default) to catch late uses, and
        // checks for leaks itself.
        std::printf("soak: resident memory not judged under valgrind\n");
    } else {
        EXPECT_LE(growth, kMiB) << "resident memory grew by " << growth << " bytes after warm-up";
    }
    std::printf("soak: %ld events in %d sessions, resident memory %+ld bytes after warm-up\n",
                window.waiting, kSessions, growth);
}

}  // namespace
