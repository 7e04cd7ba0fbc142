// What the benchmarks share: a heap allocation counter, the event texts of a consulting room's
// day, a host window that does nothing, and callers logged in on one caller socket.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ProcessStats.h"
#include "ServerProcess.h"
#include "varnet.h"

// Heap allocations (operator new) made by the calling thread since it started.
uint64_t ThreadAllocations();

// A benchmark that cannot go on says why (naming itself) and ends the program.
[[noreturn]] void BenchFailed(const char* benchmark, const std::string& what);

// The queue server of this build on a loopback port (serverArgs after its --listen), and the
// board of this build on boardConfig beside it; the benchmark fails (BenchFailed) when either
// does not start.
void StartServerAndBoard(const char* benchmark, CServerProcess& server,
                         const std::vector<std::string>& serverArgs, CServerProcess& board,
                         const std::string& boardConfig);

// CPU seconds the calling thread has used so far.
double ThreadCpuSeconds();

// Pins the calling thread to the CPU it runs on for the object's life, then gives back the
// affinity it had: threads and processes it starts meanwhile inherit the pin, so that a
// request, its server and its answer take turns on one core instead of paying a wake-up across
// cores each way. A pin that cannot be set leaves everything as it was (Pinned false).
class ScopedPin {
public:
    ScopedPin();
    ~ScopedPin();
    ScopedPin(const ScopedPin&) = delete;
    ScopedPin& operator=(const ScopedPin&) = delete;
    bool Pinned() const { return m_pinned; }
    int Cpu() const { return m_cpu; }

private:
    bool m_pinned = false;
    int m_cpu = -1;
    std::vector<unsigned char> m_saved;  // the cpu_set_t given back
};

// Pins every thread of process pid to cpu; whether all of them were.
bool PinProcess(pid_t pid, int cpu);

// The host window of a desk that ignores every notification; it only counts the texts shown
// to it, so that a benchmark knows when a stream has been handled.
class SilentWindow : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM, LPARAM) override {
        texts += message == NotifyRawText ? 1 : 0;
        return 0;
    }
    long texts = 0;
};

// The physical address of caller index (0-based) of a room: "0001", "0002", ...
CString RoomAddress(int index);

// The worker of every caller: its id names the worker's own list in the events.
extern const char kWorkerId[];

// A "TransferItem" event of about 200 bytes with GBK names, between two queues of the caller
// (what every caller of a room sees when a client moves on).
CString TransferItemEvent();

// The mix of common events that the event cost is measured on, in the order they are applied;
// applied round after round the caller's state stays the same.
std::vector<CString> CommonEventMix();

// A caller socket whose caller lookup the benchmarks can time on its own.
class RoomSocket : public CCallerSocket {
public:
    using CCallerSocket::CCallerSocket;
    using CCallerSocket::GetCaller;
};

// count callers, each with a silent host window, logged in and holding three queues with
// clients and one client of its own, on one caller socket attached to a socketpair whose far
// end drains what the library sends.
class LoggedInRoom {
public:
    explicit LoggedInRoom(int count);
    ~LoggedInRoom();
    LoggedInRoom(const LoggedInRoom&) = delete;
    LoggedInRoom& operator=(const LoggedInRoom&) = delete;

    RoomSocket& socket() { return *m_socket; }
    SilentWindow& window() { return m_window; }
    CCaller& caller(int index);
    // The text the server sends to caller index: the routing field, then the event.
    static CString Routed(int index, const CString& event);

private:
    SilentWindow m_window;
    CPtrList m_callers;
    RoomSocket* m_socket;
    int m_peer;
};
