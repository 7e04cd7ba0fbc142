// The link keeper: attempts, waits, the fresh socket and callers of every connection, resumes,
// and the notifications of each change.
#include "session/LinkKeeper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "caller/Caller.h"
#include "caller/CallerSocket.h"
#include "platform/HostPort.h"
#include "platform/Thread.h"
#include "siblings/marquee/MediaMsg.h"
#include "siblings/tessera/QClient.h"
#include "text/MessageText.h"

namespace {

// The watch looks at the link this often at most (and at least every few milliseconds when the
// timeouts are that short, as in tests).
constexpr UINT kWatchMaxTickMs = 250;
constexpr UINT kWatchMinTickMs = 5;

// The routing field's key, with the space that follows it, in front of every text.
constexpr char kRoutingPrefix[] = "/CallerAddr ";
constexpr size_t kRoutingPrefixLength = sizeof kRoutingPrefix - 1;

// The state bit of a client whose service has begun.
constexpr DWORD kClientInService = 0x2;

std::function<double()> SystemRandom() {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

// The keeper's socket: the caller socket, with the keeper told of the connection's outcome, of
// every text before and after it is routed, and of the end.
class CLinkKeeper::Socket : public CCallerSocket {
public:
    Socket(CLinkKeeper& keeper) : CCallerSocket(&keeper.m_callers), m_keeper(keeper) {}

    void OnConnect(int error) override {
        CCallerSocket::OnConnect(error);
        m_keeper.OnSocketConnect(error);  // may delete the socket
    }

    DWORD OnProcess(const CString& text) override {
        CLinkKeeper& keeper = m_keeper;
        const std::shared_ptr<bool> alive = keeper.m_alive;
        keeper.OnSocketText(text);
        const DWORD result = CCallerSocket::OnProcess(text);
        if (*alive) {
            keeper.OnSocketRouted(text, result);
        }
        return result;
    }

    // The callers are told first (as by every caller socket), then the keeper.
    void OnClose(int error) override {
        CLinkKeeper& keeper = m_keeper;
        const std::shared_ptr<bool> alive = keeper.m_alive;
        keeper.m_socket = nullptr;
        keeper.m_connected = false;
        CCallerSocket::OnClose(error);  // deletes the socket
        if (*alive) {
            keeper.OnSocketClosed(error);
        }
    }

    // Ends the connection from this side; OnClose follows from the loop.
    void End(int error) { AbortConnection(error); }

private:
    CLinkKeeper& m_keeper;
};

// ---- CKeptCaller ----

CKeptCaller::CKeptCaller(CLinkKeeper& keeper, KeptCallerOptions options)
    : m_keeper(keeper), m_options(std::move(options)) {}

CKeptCaller::~CKeptCaller() {
    DropToken();
}

void CKeptCaller::DropToken() {
    std::string& bytes = m_token.Str();
    std::fill(bytes.begin(), bytes.end(), '\0');
    m_token.Empty();
}

// Every notification of the desk's caller passes here on its way to the host window.
LRESULT CKeptCaller::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    const HWND host = m_options.window;
    if (m_replaying && message == NotifyMedia) {
        // The replay of a held client after a resume is not a call: nothing is announced.
        delete reinterpret_cast<CMediaMsg*>(lParam);
        return 0;
    }
    if (m_replaying && message == NotifyCallerEvent && wParam == CALLER_EVENT_CLIENT_ADDED) {
        return 0;
    }
    if (message == NotifyRawText) {
        // The commands a caller sends are shown to its window first, the password left out.
        const char* text = reinterpret_cast<const char*>(lParam);
        if (std::strncmp(text, "/Cmd Log", 8) == 0) {
            m_keeper.OnDeskCommand(*this, CString(text));
        }
    }
    if (message == NotifyCallerEvent && wParam == CALLER_EVENT_RELEASED &&
        reinterpret_cast<CCaller*>(lParam) == m_caller && m_caller->IsReleasing()) {
        // The host hears of it first, while the pointer is still good, then the keeper lets go.
        const LRESULT result = host != nullptr ? SendMessageA(host, message, wParam, lParam) : 0;
        m_keeper.OnCallerReleased(*this);
        return result;
    }
    if (host == nullptr) {
        if (message == NotifyMedia) {
            delete reinterpret_cast<CMediaMsg*>(lParam);
        }
        return 0;
    }
    return SendMessageA(host, message, wParam, lParam);
}

// ---- CLinkKeeper ----

CLinkKeeper::CLinkKeeper(HWND hostWindow, LinkKeeperSettings settings)
    : m_hostWindow(hostWindow),
      m_settings(std::move(settings)),
      m_timers(m_settings.timers ? m_settings.timers : MakeEventLoopTimers()),
      m_backoff(m_settings.backoff, m_settings.random ? m_settings.random : SystemRandom()),
      m_alive(std::make_shared<bool>(true)) {
    if (m_settings.servers.empty()) {
        m_settings.servers.push_back(ServerAddress{"127.0.0.1", 7700});
    }
}

CLinkKeeper::~CLinkKeeper() {
    *m_alive = false;
    m_connected = false;
    m_timers->Stop(m_retryTimer);
    m_timers->Stop(m_watchTimer);
    m_timers->Stop(m_callTimer);
    m_timers->Stop(m_deliveryTask);
    m_state = State::Idle;
    ReleaseCallers();
    DropSocket();
    for (CKeptCaller* desk : m_desks) {
        delete desk;
    }
}

CKeptCaller* CLinkKeeper::AddCaller(KeptCallerOptions options) {
    auto* desk = new CKeptCaller(*this, std::move(options));
    m_desks.push_back(desk);
    if (m_connected) {
        MakeCaller(*desk);
    }
    return desk;
}

void CLinkKeeper::Start() {
    if (m_state != State::Idle && m_state != State::GaveUp) {
        return;
    }
    Reconnect();
}

void CLinkKeeper::Stop() {
    m_timers->Stop(m_retryTimer);
    m_timers->Stop(m_watchTimer);
    m_timers->Stop(m_callTimer);
    m_retryTimer = m_watchTimer = m_callTimer = 0;
    m_state = State::Idle;
    m_connected = false;
    ReleaseCallers();
    DropSocket();
}

void CLinkKeeper::Reconnect() {
    Stop();
    m_attempt = 0;
    m_failedInRound = 0;
    m_backoff.Reset();
    BeginAttempt();
}

DWORD CLinkKeeper::Login(CKeptCaller* desk, const CString& userId, const CString& password,
                         const CString& callerStyle) {
    if (desk == nullptr || desk->m_caller == nullptr) {
        return RESULT_NOT_CONNECTED;
    }
    return desk->m_caller->Login(userId, password, callerStyle);
}

DWORD CLinkKeeper::LogOff(CKeptCaller* desk) {
    if (desk == nullptr || desk->m_caller == nullptr) {
        return RESULT_NOT_CONNECTED;
    }
    return desk->m_caller->LogOff();
}

CCallerSocket* CLinkKeeper::GetSocket() const {
    return m_socket;
}

void CLinkKeeper::BeginAttempt() {
    m_retryTimer = 0;
    ++m_attempt;
    m_state = State::Connecting;
    m_shuttingDown = false;
    m_standby = false;
    m_probeSentMs = 0;
    m_resumeSentMs = 0;
    const ServerAddress& server = GetServer();
    Notify(LINK_CONNECTING, nullptr);
    m_socket = new Socket(*this);
    m_attemptStartedMs = m_timers->NowMs();
    if (m_settings.tls && !m_socket->SetTls(*m_settings.tls)) {
        AttemptFailed(static_cast<int>(GetLastError()), m_socket->GetTlsError().c_str());
        return;
    }
    if (!m_socket->Create()) {
        AttemptFailed(static_cast<int>(GetLastError()));
        return;
    }
    if (m_settings.prepareSocket && !m_settings.prepareSocket(*m_socket, server)) {
        AttemptFailed(EPROTO);
        return;
    }
    if (!m_socket->Connect(server.host.GetString(), server.port)) {
        // A name that does not resolve is said in the resolver's words, not as the errno left.
        AttemptFailed(static_cast<int>(GetLastError()),
                      ResolveError(server.host.GetString()).c_str());
        return;
    }
    ArmWatch();
}

// Every address of a round is tried right after the one before; a round that found no server
// waits for the backoff.
void CLinkKeeper::AttemptFailed(int error, const CString& message) {
    DropSocket();
    m_timers->Stop(m_watchTimer);
    m_watchTimer = 0;
    if (m_settings.maxAttempts > 0 && m_attempt >= m_settings.maxAttempts) {
        m_state = State::GaveUp;
        Notify(LINK_GAVE_UP, nullptr, error, message);
        return;
    }
    m_server = (m_server + 1) % m_settings.servers.size();
    ++m_failedInRound;
    UINT delay = 0;
    if (m_failedInRound >= static_cast<int>(m_settings.servers.size())) {
        m_failedInRound = 0;
        delay = m_backoff.Next();
    }
    ScheduleRetry(delay, error, message);
}

void CLinkKeeper::ScheduleRetry(UINT delayMs, int error, const CString& message) {
    m_state = State::Retrying;
    m_nextDelayMs = delayMs;
    Notify(LINK_RETRYING, nullptr, error, message);
    const std::shared_ptr<bool> alive = m_alive;
    m_retryTimer = m_timers->Start(delayMs, [this, alive] {
        if (*alive) {
            BeginAttempt();
        }
    });
}

void CLinkKeeper::DropSocket() {
    if (m_socket != nullptr) {
        Socket* socket = m_socket;
        m_socket = nullptr;
        delete socket;  // clears the socket pointer of the callers still on it
    }
    m_connected = false;
}

// Virtual callers outlive their connection; every caller of the keeper goes with it, so that the
// next connection starts fresh. A caller whose code 8 the host handles is out of the list by then.
void CLinkKeeper::ReleaseCallers() {
    for (CKeptCaller* desk : m_desks) {
        desk->m_replaying = false;
        if (CCaller* caller = desk->m_caller) {
            POSITION pos = m_callers.Find(caller);
            if (pos != nullptr) {
                m_callers.RemoveAt(pos);
            }
            caller->SetSocket(nullptr);
            caller->Release();  // its code 8 clears desk->m_caller
            desk->m_caller = nullptr;
        }
        // The next caller of the desk resumes, or asks for the password (MakeCaller).
        if (desk->m_session == CKeptCaller::Session::LoggedIn ||
            desk->m_session == CKeptCaller::Session::Resuming ||
            desk->m_session == CKeptCaller::Session::LoggingIn) {
            desk->m_session = CKeptCaller::Session::None;
        }
    }
    m_callers.RemoveAll();
}

void CLinkKeeper::MakeCaller(CKeptCaller& desk) {
    const KeptCallerOptions& options = desk.m_options;
    auto* caller = new CCaller(&desk, options.phyAddr);
    caller->SetVirtual(options.isVirtual ? TRUE : FALSE);
    for (CMediaTextShow* display : options.mainLeds) {
        caller->GetMainLeds().AddTail(display);
    }
    if (options.setUp) {
        options.setUp(*caller);
    }
    desk.m_caller = caller;
    m_callers.AddTail(caller);
    caller->SetSocket(m_socket);
    if (desk.CanResume() && !desk.m_userId.IsEmpty()) {
        Resume(desk);
    } else if (!desk.m_userId.IsEmpty() && desk.m_session != CKeptCaller::Session::PasswordNeeded) {
        desk.m_session = CKeptCaller::Session::PasswordNeeded;
        Notify(LINK_PASSWORD_NEEDED, &desk);
    }
}

// The resume goes straight to the socket: the text holds the token, which the host is not shown,
// and the caller's auto-login gate does not apply to it.
void CLinkKeeper::Resume(CKeptCaller& desk) {
    desk.m_session = CKeptCaller::Session::Resuming;
    m_resumeSentMs = m_timers->NowMs();
    m_socket->SendString(
        FormatString("/Cmd Resume /UserId %s /Token %s /CallerStyle %s /end",
                     EscapeValue(desk.m_userId).GetString(), EscapeValue(desk.m_token).GetString(),
                     EscapeValue(desk.m_style).GetString()),
        desk.PhyAddr());
}

void CLinkKeeper::LinkWorks() {
    m_attempt = 0;
    m_failedInRound = 0;
    m_backoff.Reset();
}

void CLinkKeeper::ArmWatch() {
    UINT tick = kWatchMaxTickMs;
    for (UINT limit :
         {m_settings.connectTimeoutMs, m_settings.answerTimeoutMs, m_settings.keepAliveMs}) {
        if (limit > 0) {
            tick = std::min(tick, std::max(kWatchMinTickMs, limit / 4));
        }
    }
    const std::shared_ptr<bool> alive = m_alive;
    m_watchTimer = m_timers->Start(tick, [this, alive] {
        if (*alive) {
            m_watchTimer = 0;
            Watch();
        }
    });
}

// The timeouts of the attempt and of the link: an attempt that does not connect fails; a resume
// or a probe without an answer ends the link; a silent link is probed.
void CLinkKeeper::Watch() {
    if (m_socket == nullptr) {
        return;
    }
    const uint64_t now = m_timers->NowMs();
    if (!m_connected) {
        if (now - m_attemptStartedMs >= m_settings.connectTimeoutMs) {
            AttemptFailed(ETIMEDOUT);
            return;
        }
        ArmWatch();
        return;
    }
    const bool resuming = std::any_of(m_desks.begin(), m_desks.end(), [](CKeptCaller* desk) {
        return desk->m_session == CKeptCaller::Session::Resuming && desk->m_caller != nullptr;
    });
    const bool resumeLate = resuming && now - m_resumeSentMs >= m_settings.answerTimeoutMs;
    const bool probeLate = m_probeSentMs != 0 && now - m_probeSentMs >= m_settings.answerTimeoutMs;
    if (resumeLate || probeLate) {
        m_socket->End(ETIMEDOUT);
        return;  // OnClose follows
    }
    if (m_settings.keepAliveMs > 0 && m_probeSentMs == 0 &&
        now - m_lastReceivedMs >= m_settings.keepAliveMs) {
        for (CKeptCaller* desk : m_desks) {
            if (desk->m_caller != nullptr && desk->m_caller->IsLogin()) {
                m_probeSentMs = now;
                m_socket->SendString("/Cmd GetMessage /Style CallMsg", desk->PhyAddr());
                break;
            }
        }
    }
    ArmWatch();
}

void CLinkKeeper::ArmCallTimer() {
    if (m_settings.callTimerMs == 0 || m_callTimer != 0) {
        return;
    }
    const std::shared_ptr<bool> alive = m_alive;
    m_callTimer = m_timers->Start(m_settings.callTimerMs, [this, alive] {
        if (!*alive) {
            return;
        }
        m_callTimer = 0;
        // A desk's caller may change while another's timer runs: each is read when its turn comes.
        const std::vector<CKeptCaller*> desks = m_desks;
        for (CKeptCaller* desk : desks) {
            if (desk->m_caller != nullptr && m_connected) {
                desk->m_caller->Timer(0);
            }
        }
        if (m_connected) {
            ArmCallTimer();
        }
    });
}

void CLinkKeeper::OnSocketConnect(int error) {
    if (error != 0) {
        AttemptFailed(error, m_socket->GetTlsError().c_str());  // deletes the socket
        return;
    }
    m_connected = true;
    m_state = State::Connected;
    m_lastReceivedMs = m_timers->NowMs();
    Notify(LINK_CONNECTED, nullptr);
    bool resuming = false;
    for (CKeptCaller* desk : m_desks) {
        MakeCaller(*desk);
        resuming = resuming || desk->m_session == CKeptCaller::Session::Resuming;
    }
    if (!resuming) {
        LinkWorks();
    }
    ArmCallTimer();
}

// Before the text is routed: the keeper reads what it needs of the log-in answers and of the
// errors that end a session, and ends a replay at the call message that follows it.
void CLinkKeeper::OnSocketText(const CString& text) {
    m_lastReceivedMs = m_timers->NowMs();
    m_probeSentMs = 0;
    // The kind as the callers' dispatch reads it: the whole "/Data" value.
    const CString kind = GetStrValue(text, "/Data");
    if (kind != "Login" && kind != "Error" && kind != "CallMsg") {
        return;
    }
    CKeptCaller* desk = DeskOf(GetStrValue(text, "/CallerAddr"));
    if (kind == "Error") {
        const int code = GetIntValue(text, "/ErrorCode");
        if (code == SERVER_ERROR_SHUTDOWN) {
            m_shuttingDown = true;
        } else if (code == SERVER_ERROR_STANDBY) {
            m_standby = true;
        }
        if (desk == nullptr) {
            return;
        }
        const CString message = GetStrValue(text, "/String");
        if (code == SERVER_ERROR_LOGGED_IN_ELSEWHERE) {
            desk->DropToken();
            desk->m_userId.Empty();
            desk->m_message = message;
            desk->m_session = CKeptCaller::Session::TakenOver;
            Notify(LINK_TAKEN_OVER, desk, code, message);
        } else if (desk->m_session == CKeptCaller::Session::Resuming &&
                   code != SERVER_ERROR_SHUTDOWN && code != SERVER_ERROR_STANDBY) {
            // Any other answer to a resume refuses it: 12017, 12004, or the "unknown command" of
            // a server that does not resume.
            desk->DropToken();
            desk->m_message = message;
            desk->m_session = CKeptCaller::Session::PasswordNeeded;
            Notify(LINK_PASSWORD_NEEDED, desk, code, message);
        } else if (desk->m_session == CKeptCaller::Session::LoggingIn) {
            desk->m_session = CKeptCaller::Session::None;
            desk->m_message = message;
        }
        return;
    }
    if (desk == nullptr) {
        return;
    }
    if (kind == "CallMsg") {
        if (desk->m_replaying && desk->m_caller != nullptr) {
            CCaller& caller = *desk->m_caller;
            caller.StopCallRepeat();
            // A client in service goes on being served: its service begins again at the resume
            // (the server keeps when it began).
            CQClient* current = caller.GetCurClient();
            if (current != nullptr && (current->GetState() & kClientInService) != 0) {
                caller.ResumeService(CTime::GetCurrentTime());
            }
            // The replay is over: the desk has the server's picture and may act on it.
            desk->m_replaying = false;
            desk->m_session = CKeptCaller::Session::LoggedIn;
            Notify(LINK_LOGGED_IN, desk, 0, CString(), true);
        }
        desk->m_replaying = false;
        return;
    }
    // "Login": the answer to a log-in or a resume, with the token of the next resume. A resume
    // is done when its replay is (at the next "CallMsg"): until then the desk's lists are not
    // yet the server's, and a command would act on a picture that is not complete.
    const bool resumed = desk->m_session == CKeptCaller::Session::Resuming;
    const CString token = GetStrValue(text, "/ResumeToken");
    if (!token.IsEmpty()) {
        desk->DropToken();
        desk->m_token = token;
    }
    const CString userId = GetStrValue(text, "/UserId");
    if (!userId.IsEmpty()) {
        desk->m_userId = userId;
    }
    LinkWorks();
    if (resumed) {
        desk->m_replaying = true;
        return;
    }
    if (desk->m_session != CKeptCaller::Session::LoggedIn) {
        desk->m_session = CKeptCaller::Session::LoggedIn;
        desk->m_message.Empty();
        Notify(LINK_LOGGED_IN, desk);
    }
}

// After the text was routed: a text for no caller goes to the host's hook; a standby server is
// left for the next address.
void CLinkKeeper::OnSocketRouted(const CString& text, DWORD result) {
    if (result == RESULT_NO_CALLER && m_settings.unroutedText) {
        // The payload starts after the routing prefix and the escaped address, as a caller's.
        const CString address = GetStrValue(text, kRoutingPrefix);
        const size_t start = kRoutingPrefixLength + static_cast<size_t>(EscapedLength(address));
        const std::string& bytes = text.Str();
        const bool routed =
            bytes.compare(0, kRoutingPrefixLength, kRoutingPrefix) == 0 && bytes.size() >= start;
        m_settings.unroutedText(address, routed ? CString(bytes.substr(start)) : text);
    }
    if (m_standby && m_socket != nullptr && m_connected) {
        m_socket->End(ECONNREFUSED);
    }
}

// The keeper learns of every log-in and log-off a caller sends, whoever asked for it, from the
// text its window is shown (without the password): the worker id and the style are kept for a
// later resume.
void CLinkKeeper::OnDeskCommand(CKeptCaller& desk, const CString& text) {
    const CString command = GetStrValue(text, "/Cmd");
    if (command == "LogOff") {
        desk.DropToken();
        desk.m_userId.Empty();
        desk.m_replaying = false;
        desk.m_session = CKeptCaller::Session::None;
        return;
    }
    if (command != "Login") {
        return;
    }
    desk.m_userId = GetStrValue(text, "/UserId");
    desk.m_style = GetStrValue(text, "/CallerStyle");
    if (desk.m_session != CKeptCaller::Session::LoggedIn) {
        desk.m_session = CKeptCaller::Session::LoggingIn;
    }
}

void CLinkKeeper::OnSocketClosed(int error) {
    m_timers->Stop(m_watchTimer);
    m_timers->Stop(m_callTimer);
    m_watchTimer = m_callTimer = 0;
    const bool standby = m_standby;
    const bool worked = m_attempt == 0;
    ReleaseCallers();
    ++m_linksLost;
    m_state = State::Retrying;
    Notify(LINK_LOST, nullptr, error);
    if (standby) {
        AttemptFailed(ECONNREFUSED);
        return;
    }
    if (!worked) {
        // Connected, but no resume was answered: as a failed attempt.
        AttemptFailed(error);
        return;
    }
    // The first attempt after a loss goes to the server that worked, after the first wait.
    m_failedInRound = 0;
    ScheduleRetry(m_backoff.Next(), 0, CString());
}

void CLinkKeeper::OnCallerReleased(CKeptCaller& desk) {
    POSITION pos = m_callers.Find(desk.m_caller);
    if (pos != nullptr) {
        m_callers.RemoveAt(pos);
    }
    desk.m_caller = nullptr;
    desk.m_replaying = false;
    if (!m_connected || m_shuttingDown || m_socket == nullptr) {
        return;  // the next connection makes it again
    }
    // Released by the server's word (12004, 12010) or a log-off: the desk gets a fresh caller on
    // the link that is still up, once the release is over.
    const std::shared_ptr<bool> alive = m_alive;
    CKeptCaller* which = &desk;
    m_timers->Start(0, [this, alive, which] {
        if (*alive && m_connected && !m_shuttingDown && m_socket != nullptr &&
            which->m_caller == nullptr) {
            MakeCaller(*which);
        }
    });
}

CKeptCaller* CLinkKeeper::DeskOf(const CString& phyAddr) const {
    for (CKeptCaller* desk : m_desks) {
        if (desk->PhyAddr() == phyAddr) {
            return desk;
        }
    }
    return nullptr;
}

void CLinkKeeper::Notify(WPARAM code, CKeptCaller* desk, int error, const CString& message,
                         bool resumed) {
    Pending pending;
    pending.window = desk != nullptr ? desk->m_options.window : m_hostWindow;
    pending.code = code;
    pending.event.keeper = this;
    pending.event.desk = desk;
    pending.event.attempt = m_attempt;
    pending.event.delayMs = code == LINK_RETRYING ? m_nextDelayMs : 0;
    pending.event.server = GetServer();
    pending.event.error = error;
    pending.event.message = message;
    pending.event.resumed = resumed;
    m_pending.push_back(std::move(pending));
    if (m_deliveryTask == 0) {
        const std::shared_ptr<bool> alive = m_alive;
        m_deliveryTask = m_timers->Start(0, [this, alive] {
            if (*alive) {
                m_deliveryTask = 0;
                Deliver();
            }
        });
    }
}

void CLinkKeeper::Deliver() {
    const std::shared_ptr<bool> alive = m_alive;
    while (!m_pending.empty()) {
        const Pending pending = std::move(m_pending.front());
        m_pending.pop_front();
        if (pending.window != nullptr) {
            SendMessageA(pending.window, NotifyLinkEvent, pending.code,
                         reinterpret_cast<LPARAM>(&pending.event));
        }
        if (!*alive) {
            return;
        }
    }
}
