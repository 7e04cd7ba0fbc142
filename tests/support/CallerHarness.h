// CallerHarness: callers sharing one CCallerSocket whose far end a test plays as the queue server
// (ScriptedPeer over a socketpair), driven by the calling thread's event loop.
//
//   CallerHarness h;
//   RecordingWindow* window;
//   CCaller* caller = h.AddCaller("0101", &window);  // the harness owns the window
//   h.Deliver("0101", "/Data Beep");                 // the server's event reaches the caller
//   EXPECT_EQ(h.NextCommand(), "/CallerAddr 0101 /Cmd ...");
//
// The harness releases the callers still in its list and deletes the socket unless it already
// deleted itself (OnClose).
#pragma once

#include <memory>

#include "support/HostWindow.h"
#include "support/ScriptedPeer.h"

// The texts of a log-in answer: a desk and a worker record after the "`login`" markers.
CString LoginEvent(const CString& deskRecord, const CString& workerRecord);

class CallerHarness {
public:
    enum class Transport { SocketPair, Loopback };
    explicit CallerHarness(Transport transport = Transport::SocketPair);
    ~CallerHarness();
    CallerHarness(const CallerHarness&) = delete;
    CallerHarness& operator=(const CallerHarness&) = delete;

    // Constructs a caller, appends it to the socket's caller list and gives it the socket. With
    // window given, the caller gets a recording host window that the harness owns (it outlives
    // the callers); without, the caller has no host window.
    CCaller* AddCaller(const CString& phyAddr, RecordingWindow** window = nullptr);

    // Sends one event from the server, routed to phyAddr, and runs the loop until it is handled.
    void Deliver(const CString& phyAddr, const CString& event);
    // Sends a raw text (no routing field added) and runs the loop until it is handled.
    void DeliverRaw(const CString& text);
    // Runs the event loop until nothing more is ready.
    void Pump(int firstWaitMs = 200);

    // The next text the library sent, as on the wire (routing field included); empty when none
    // arrived in time.
    CString NextCommand(int timeoutMs = 1000);
    // Every text the library sent that is waiting now.
    std::vector<CString> Commands();

    // Logs a caller in with the server's answer (NotifyRawText etc. reach its window) and
    // discards the requests it sends.
    void LogIn(const CString& phyAddr, const CString& deskRecord, const CString& workerRecord);

    // The peer closes the connection; the loop runs until the socket handled it.
    void CloseFromServer();

    CCallerSocket* socket() { return m_socketGone ? nullptr : m_socket; }
    bool socketGone() const { return m_socketGone; }
    CPtrList& callers() { return m_callers; }
    ScriptedPeer& peer() { return *m_peer; }

private:
    std::vector<std::unique_ptr<RecordingWindow>> m_windows;
    CPtrList m_callers;
    CCallerSocket* m_socket;
    bool m_socketGone = false;
    std::unique_ptr<ScriptedPeer> m_peer;
};

// Test settings that are restored when the scope ends.
class ScopedClock {
public:
    explicit ScopedClock(time_t now);
    ~ScopedClock();
    void Set(time_t now) { *m_now = now; }
    void Advance(time_t seconds) { *m_now += seconds; }

private:
    std::shared_ptr<time_t> m_now;
};

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();

private:
    std::string m_old;
    bool m_had;
};

class ScopedCodePage {
public:
    explicit ScopedCodePage(int codePage) : m_old(_getmbcp()) { _setmbcp(codePage); }
    ~ScopedCodePage() { _setmbcp(m_old); }

private:
    int m_old;
};

// Records the pauses instead of sleeping.
class ScopedSleeper {
public:
    ScopedSleeper();
    ~ScopedSleeper();
    std::vector<DWORD>& pauses() { return *m_pauses; }

private:
    std::shared_ptr<std::vector<DWORD>> m_pauses;
};
