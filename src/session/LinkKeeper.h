// CLinkKeeper: keeps a host's desks connected to the queue server through a working day.
//
// The keeper sits beside the callers and their socket, whose behaviour stays as it is (callers
// still release themselves on the server errors 12004, 12010 and 12016 and when the connection
// closes); it makes them again. It holds:
// - a list of server addresses, tried in turn; a server that answers "Error" 12018 (standby) is
//   left for the next address at once;
// - reconnection after a failed attempt or a lost link, with waits that grow exponentially with
//   jitter between rounds of attempts (a round tries every address once), within settable bounds;
//   the attempt count and the next wait are visible (GetAttempt, GetNextDelayMs);
// - the desks the host registered (CKeptCaller: address, host window, virtual flag, main LED
//   list, a set-up hook). After every (re)connection each desk gets a fresh caller on the fresh
//   socket, and a desk whose worker was logged in is logged in again with its resume token: the
//   worker does not type the password again;
// - the texts for an address that is no caller (a kiosk's, sharing the link), which it hands to
//   the host's hook (LinkKeeperSettings::unroutedText).
//
// Passwords: the keeper never keeps one. A log-in (CLinkKeeper::Login or the caller's own Login)
// goes out once with the password; the keeper remembers from it only the worker id and the caller
// style, and from the server's "Login" answer the resume token (/ResumeToken). A reconnection
// sends "/Cmd Resume" with the token; when the server refuses it (12017), or answered the log-in
// without a token (an older server), the desk is told LINK_PASSWORD_NEEDED and the host asks the
// worker for the password again. A log-off and a takeover by another desk (12010) drop the token.
//
// Resync: a resumed caller is fresh, so nothing of the old picture survives on it. The caller's
// handling of the "Login" answer asks for the call message and the queue list (with clients for a
// virtual caller); the server then replays the clients the worker holds as "TransferItem"s
// (current first). That replay is not a call: the keeper keeps its announcements (NotifyMedia and
// CALLER_EVENT_CLIENT_ADDED) from the host and stops the call timer's repetition, so that a
// resumed desk neither announces its patient again nor calls the next one by itself; a current
// client in service gets its service record again (CCaller::ResumeService, begun at the resume),
// so that ending the service and the score carry on.
//
// Notifications (Notifications.h, NotifyLinkEvent): one per change of state, sent with
// SendMessageA after the notification in which the change was seen has returned. The link's
// (connecting, connected, lost, retrying, gave up) go to the keeper's host window; a desk's
// (logged in, password needed, taken over) to the desk's host window. Every notification of a
// kept caller goes to its desk's host window unchanged (the keeper's desk object is the caller's
// window and passes them on).
//
// Ownership and lifetimes:
// - The keeper owns the socket and every caller it makes, and the CKeptCaller desks. The host
//   never deletes or releases them; host windows and main LED displays are the host's and must
//   outlive the keeper.
// - CKeptCaller::Caller() is the desk's caller now, or null while the link is down. A caller
//   pointer is good until its code 8 (NotifyCallerEvent CALLER_EVENT_RELEASED) that comes from its
//   release: CCaller::IsReleasing() is true during that one. (A log-off sends code 8 first for the
//   log-off, while the caller lives; a caller without the virtual flag is released right after,
//   with a second code 8.) Read Caller() again after LINK_CONNECTED or LINK_LOGGED_IN.
// - The host may destroy the keeper inside a NotifyLinkEvent, or outside any notification; not
//   inside a notification of a caller (the rule of CCaller: a handler must not destroy its caller).
//   Destroying the keeper releases its callers (each sends its code 8) and closes the connection.
//
// Threads: everything runs on the thread of the event loop the keeper was made on.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "caller/Notifications.h"
#include "platform/CString.h"
#include "platform/PtrList.h"
#include "platform/Tls.h"
#include "platform/Wnd.h"
#include "session/Backoff.h"
#include "session/KeeperTimers.h"

class CCaller;
class CCallerSocket;
class CLinkKeeper;
class CKeptCaller;
class CMediaTextShow;

struct ServerAddress {
    CString host;  // a dotted address or a name
    UINT port = 0;
};

struct LinkKeeperSettings {
    // Tried in this order, starting again from the first after the last; at least one.
    std::vector<ServerAddress> servers;
    BackoffBounds backoff;
    // Consecutive failed attempts (since the link last worked) after which the keeper gives up
    // (LINK_GAVE_UP); 0: it never does.
    int maxAttempts = 0;
    // An attempt that has not connected after this long fails.
    UINT connectTimeoutMs = 5000;
    // A resume, or a probe of a silent link, that has no answer after this long ends the link.
    UINT answerTimeoutMs = 5000;
    // After this long without a text from the server, the link is probed with the call message
    // request of a logged-in caller; 0: never.
    UINT keepAliveMs = 15000;
    // Drives CCaller::Timer of every kept caller this often; 0: the host drives it.
    UINT callTimerMs = 0;
    // TLS for every connection (platform/Tls.h): the server's certificate is verified; a refused
    // one fails the attempt with EKEYREJECTED and OpenSSL's reason as the event's message.
    std::optional<TlsClientOptions> tls;
    // Called for every new socket after Create and before Connect: the place to set other
    // transport options. false fails the attempt.
    std::function<bool(CCallerSocket& socket, const ServerAddress& server)> prepareSocket;
    // Texts for an address that is no caller of the keeper (a kiosk's, whose "/Cmd KioskLogin"
    // and "/Cmd AddClient" the host sends on GetSocket() with that address): called with the
    // routed address and the text as a caller would get it (without the routing field), while
    // the text is processed, after the keeper read it. The hook may send on the socket; it must
    // not destroy the keeper nor call Stop or Reconnect (the socket is inside its own read).
    // Null: such texts are dropped, as by every caller socket.
    std::function<void(const CString& phyAddr, const CString& text)> unroutedText;
    // The clock and timers; null: the calling thread's event loop.
    std::shared_ptr<KeeperTimers> timers;
    // The jitter's random numbers in [0, 1); null: a generator seeded by the system.
    std::function<double()> random;
};

// What a NotifyLinkEvent tells, as it was when the change happened.
struct LinkEvent {
    CLinkKeeper* keeper = nullptr;
    CKeptCaller* desk = nullptr;  // a desk's codes: the desk; else null
    int attempt = 0;              // the attempt (1, 2 ...) since the link last worked
    UINT delayMs = 0;             // LINK_RETRYING: the wait before the next attempt
    ServerAddress server;         // the server of the attempt (LINK_RETRYING: of the next one)
    int error = 0;         // LINK_LOST: the errno (0: closed by the peer); else a server code
    CString message;       // the server's sentence, when there was one
    bool resumed = false;  // LINK_LOGGED_IN: by the resume token, not the password
};

// What a desk's caller is made with, every time.
struct KeptCallerOptions {
    CString phyAddr;
    HWND window = nullptr;  // the host window of the desk's callers (may be null)
    bool isVirtual = false;
    std::vector<CMediaTextShow*> mainLeds;  // the main LED list (not owned)
    // Called for every new caller of the desk before it is used (pause text, lengths ...).
    std::function<void(CCaller&)> setUp;
};

// One desk of the keeper: its options, its caller now, and what the keeper knows of its worker.
// It is also the window of its callers, which passes every notification on to the host window.
class CKeptCaller : public CWnd {
public:
    enum class Session {
        None,       // no worker: the host logs one in
        LoggingIn,  // a log-in with the password is on its way
        Resuming,   // a resume is on its way, or its replay (until the next call message)
        LoggedIn,   // logged in; after a resume: its replay is over, the lists are the server's
        PasswordNeeded,  // the worker must log in with the password again
        TakenOver,       // another desk took the worker over
    };

    // The caller now; null while the link is down.
    CCaller* Caller() const { return m_caller; }
    const KeptCallerOptions& Options() const { return m_options; }
    const CString& PhyAddr() const { return m_options.phyAddr; }
    // The worker the keeper logs in again; empty when none.
    const CString& UserId() const { return m_userId; }
    Session GetSession() const { return m_session; }
    // Whether the keeper holds a resume token for the worker.
    bool CanResume() const { return !m_token.IsEmpty(); }
    // The last sentence the server sent the desk with an error that ended its session.
    const CString& LastMessage() const { return m_message; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    friend class CLinkKeeper;
    CKeptCaller(CLinkKeeper& keeper, KeptCallerOptions options);
    ~CKeptCaller() override;
    // Overwrites the token before it is dropped.
    void DropToken();

    CLinkKeeper& m_keeper;
    KeptCallerOptions m_options;
    CCaller* m_caller = nullptr;
    CString m_userId;
    CString m_style;
    CString m_token;
    CString m_message;
    Session m_session = Session::None;
    bool m_replaying = false;  // between a resume's "Login" and the next "CallMsg"
};

class CLinkKeeper {
public:
    enum class State { Idle, Connecting, Connected, Retrying, GaveUp };

    // hostWindow receives the link's notifications (may be null). REQUIRES: settings.servers
    // is not empty.
    CLinkKeeper(HWND hostWindow, LinkKeeperSettings settings);
    // Releases every caller (each sends its code 8), closes the connection, cancels every timer.
    ~CLinkKeeper();
    CLinkKeeper(const CLinkKeeper&) = delete;
    CLinkKeeper& operator=(const CLinkKeeper&) = delete;

    // Registers a desk; it gets a caller at once when the link is up, else at the next
    // connection. The keeper owns the desk.
    CKeptCaller* AddCaller(KeptCallerOptions options);
    const std::vector<CKeptCaller*>& Desks() const { return m_desks; }

    // Begins connecting (the first attempt now). Nothing when already started.
    void Start();
    // Closes the link and stops trying: the callers are released; the desks and their resume
    // tokens stay, so that a later Start logs the workers in again.
    void Stop();
    // After LINK_GAVE_UP (or at any time): a fresh count of attempts, the first one now.
    void Reconnect();

    // Logs the worker in at the desk with the password, which is sent once and not kept.
    // RESULT_NOT_CONNECTED while the desk has no caller; else the caller's result.
    DWORD Login(CKeptCaller* desk, const CString& userId, const CString& password,
                const CString& callerStyle);
    // Logs the worker off (the token is dropped); a caller without the virtual flag is released
    // by it and the desk gets a fresh caller. RESULT_NOT_CONNECTED while the desk has no caller.
    DWORD LogOff(CKeptCaller* desk);

    State GetState() const { return m_state; }
    // The attempts since the link last worked (the current one included); 0 while it works.
    int GetAttempt() const { return m_attempt; }
    // The wait before the coming attempt while retrying; 0 otherwise.
    UINT GetNextDelayMs() const { return m_state == State::Retrying ? m_nextDelayMs : 0; }
    // The server of the current (or coming) attempt.
    const ServerAddress& GetServer() const { return m_settings.servers[m_server]; }
    // The socket while a connection is up or under way; null otherwise. The keeper's: never
    // deleted or closed by the host.
    CCallerSocket* GetSocket() const;
    const LinkKeeperSettings& Settings() const { return m_settings; }
    // Connections that were up and closed since the keeper was made.
    int GetLinksLost() const { return m_linksLost; }

private:
    class Socket;
    friend class CKeptCaller;
    friend class Socket;
    struct Pending {
        HWND window;
        WPARAM code;
        LinkEvent event;
    };

    void BeginAttempt();
    // message: what the transport said (a TLS reason), when it said something.
    void AttemptFailed(int error, const CString& message = CString());
    void ScheduleRetry(UINT delayMs, int error, const CString& message);
    // Ends the socket without notifications (not connected yet, or the keeper stops).
    void DropSocket();
    void ReleaseCallers();
    void MakeCaller(CKeptCaller& desk);
    void Resume(CKeptCaller& desk);
    void LinkWorks();
    void ArmWatch();
    void Watch();
    void ArmCallTimer();

    // From the socket.
    void OnSocketConnect(int error);
    void OnSocketText(const CString& text);
    // result: what routing the text gave (RESULT_NO_CALLER: no caller has its address).
    void OnSocketRouted(const CString& text, DWORD result);
    void OnSocketClosed(int error);
    // From a desk: its caller sent a command (as shown to the window), or is being released.
    void OnDeskCommand(CKeptCaller& desk, const CString& text);
    void OnCallerReleased(CKeptCaller& desk);

    CKeptCaller* DeskOf(const CString& phyAddr) const;
    void Notify(WPARAM code, CKeptCaller* desk, int error = 0, const CString& message = CString(),
                bool resumed = false);
    void Deliver();

    HWND m_hostWindow;
    LinkKeeperSettings m_settings;
    std::shared_ptr<KeeperTimers> m_timers;
    CBackoff m_backoff;
    std::vector<CKeptCaller*> m_desks;
    CPtrList m_callers;  // the socket's caller list: the desks' callers now
    Socket* m_socket = nullptr;
    State m_state = State::Idle;
    bool m_connected = false;
    bool m_shuttingDown = false;  // the server said 12016 on this link
    bool m_standby = false;       // the server said 12018 on this link
    size_t m_server = 0;
    int m_attempt = 0;
    int m_failedInRound = 0;
    UINT m_nextDelayMs = 0;
    int m_linksLost = 0;
    uint64_t m_attemptStartedMs = 0;
    uint64_t m_lastReceivedMs = 0;
    uint64_t m_resumeSentMs = 0;
    uint64_t m_probeSentMs = 0;  // 0: no probe outstanding
    UINT m_retryTimer = 0;
    UINT m_watchTimer = 0;
    UINT m_callTimer = 0;
    UINT m_deliveryTask = 0;
    std::deque<Pending> m_pending;
    // Cleared by the destructor: code that called out to the host checks it before going on.
    std::shared_ptr<bool> m_alive;
};
