/*
 * Plays both ends of a caller connection on one thread: the socket under test holds one end of a
 * connected pair, a scripted peer the other. What the peer sends is handled while the event loop
 * runs, so delivering means sending first and pumping after. The scoped classes replace the clock,
 * time zone and sleeper for as long as they live.
 */
#include "support/CallerHarness.h"

#include "support/LoopDriver.h"

#include <cstdlib>
#include <ctime>

namespace {

// Tells the harness when the socket deleted itself.
class TrackedCallerSocket : public CCallerSocket {
public:
    TrackedCallerSocket(CPtrList* callers, bool* gone) : CCallerSocket(callers), m_gone(gone) {}
    // Writes through a pointer into the harness, so the flag must outlive the socket, also when
    // the socket deletes itself.
    ~TrackedCallerSocket() override { *m_gone = true; }

private:
    bool* m_gone;
};

}  // namespace

CString LoginEvent(const CString& deskRecord, const CString& workerRecord) {
    return "/Data Login/`login`" + deskRecord + "`login`" + workerRecord;
}

CallerHarness::CallerHarness(Transport transport) {
    auto [mine, theirs] = transport == Transport::Loopback ? MakeLoopbackPair() : MakeSocketPair();
    m_socket = new TrackedCallerSocket(&m_callers, &m_socketGone);
    m_socket->Attach(mine);
    m_peer = std::make_unique<ScriptedPeer>(theirs);
}

CallerHarness::~CallerHarness() {
    // Callers are released before the socket they were given is deleted; their windows are
    // members, destroyed only after this body.
    while (!m_callers.IsEmpty()) {
        static_cast<CCaller*>(m_callers.RemoveHead())->Release();
    }
    if (!m_socketGone) {
        delete m_socket;
    }
}

CCaller* CallerHarness::AddCaller(const CString& phyAddr, RecordingWindow** window) {
    HWND hwnd = nullptr;
    if (window != nullptr) {
        m_windows.push_back(std::make_unique<RecordingWindow>());
        *window = m_windows.back().get();
        hwnd = m_windows.back().get();
    }
    auto* caller = new CCaller(hwnd, phyAddr);
    m_callers.AddTail(caller);
    caller->SetSocket(m_socket);
    return caller;
}

void CallerHarness::Pump(int firstWaitMs) {
    CEventLoop::Current().RunOnce(firstWaitMs);
    DrainLoop(0);
}

void CallerHarness::DeliverRaw(const CString& text) {
    m_peer->SendText(text);
    Pump();
}

void CallerHarness::Deliver(const CString& phyAddr, const CString& event) {
    DeliverRaw("/CallerAddr " + phyAddr + " " + event);
}

CString CallerHarness::NextCommand(int timeoutMs) {
    CString text;
    if (!m_peer->ReadText(text, timeoutMs)) {
        return CString();
    }
    return text;
}

std::vector<CString> CallerHarness::Commands() {
    return m_peer->ReadAll(0);
}

void CallerHarness::LogIn(const CString& phyAddr, const CString& deskRecord,
                          const CString& workerRecord) {
    Deliver(phyAddr, LoginEvent(deskRecord, workerRecord));
    // Emptied here so that a later NextCommand does not return a log-in request.
    m_peer->ReadAll(200);
}

void CallerHarness::CloseFromServer() {
    m_peer->Close();
    // Gives up after 50 rounds without reporting it, so a test has to check socketGone().
    for (int i = 0; i < 50 && !m_socketGone; ++i) {
        Pump(20);
    }
}

ScopedClock::ScopedClock(time_t now) : m_now(std::make_shared<time_t>(now)) {
    // The lambda shares ownership of the value, so it sees Set and Advance and never refers to a
    // destroyed member.
    std::shared_ptr<time_t> clock = m_now;
    CTime::SetClock([clock] { return *clock; });
}

ScopedClock::~ScopedClock() {
    CTime::SetClock(nullptr);
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    m_had = old != nullptr;
    // Copied because setenv may invalidate getenv's pointer; m_had keeps an unset TZ apart from an
    // empty one.
    if (m_had) {
        m_old = old;
    }
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (m_had) {
        ::setenv("TZ", m_old.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

ScopedSleeper::ScopedSleeper() : m_pauses(std::make_shared<std::vector<DWORD>>()) {
    std::shared_ptr<std::vector<DWORD>> pauses = m_pauses;
    SetSleeper([pauses](DWORD ms) { pauses->push_back(ms); });
}

ScopedSleeper::~ScopedSleeper() {
    // No earlier sleeper is saved, so leaving a nested scope does not bring the outer one back.
    SetSleeper(nullptr);
}
