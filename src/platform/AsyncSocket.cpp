// Readiness of a socket is turned into notifications by Dispatch, which the loop calls with the
// epoll events of the socket. Every notification may destroy the socket, so Dispatch checks the
// liveness token after each one and leaves without touching the object once it is cleared.
//
// Under TLS a connected descriptor first passes through Handshaking, where the socket watches for
// what the handshake waits on and reports OnConnect when it ends; in Connected, Send and Receive
// go through the session, and a read that TLS could only finish by writing (or the reverse) is
// retried on that readiness instead.
#include "platform/AsyncSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/EventLoop.h"
#include "platform/SocketCalls.h"
#include "platform/Thread.h"
#include "platform/TlsSession.h"

// The TLS set-up of a socket (kept across its connections) and the state of its current one.
struct CAsyncSocket::TlsState {
    // Set-up: a client's trusted authorities and name, or a server's certificate.
    TlsContextPtr clientContext;
    std::string serverName;  // from the options; empty: the host given to Connect
    std::shared_ptr<CTlsServerContext> serverContext;
    bool required = false;
    UINT handshakeTimeoutMs = 0;

    // The current connection.
    std::string peerName;  // the name checked on this connection (client)
    std::unique_ptr<CTlsSession> session;
    bool sniffing = false;        // a server waits for the first byte: TLS or plain text
    bool plain = false;           // a server found its peer plain (allowed: not required)
    uint32_t handshakeWants = 0;  // epoll events the handshake waits for
    bool readWantsWrite = false;  // a read can go on once the socket is writable
    bool writeWantsRead = false;  // a write can go on once the socket is readable
    bool redispatchPosted = false;
    UINT timer = 0;
    std::string errorText;

    bool IsServer() const { return serverContext != nullptr; }
    void EndConnection(CEventLoop* loop) {
        session.reset();
        sniffing = false;
        plain = false;
        handshakeWants = 0;
        readWantsWrite = writeWantsRead = false;
        if (timer != 0 && loop != nullptr) {
            loop->KillTimer(timer);
        }
        timer = 0;
    }
};

namespace {

// The first byte of every TLS connection: a handshake record.
constexpr unsigned char kTlsHandshakeRecord = 22;

// The pending error of the descriptor (cleared by reading it).
int TakeSocketError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return errno;
    }
    return error;
}

// Resolves host (a dotted address or a name; null: any address) to an IPv4 address with port.
bool Resolve(const char* host, UINT port, sockaddr_in& address) {
    if (port > 65535) {
        SetLastError(EINVAL);
        return false;
    }
    if (host == nullptr) {
        address = sockaddr_in{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host, nullptr, &hints, &found);
    if (result != 0 || found == nullptr) {
        SetLastError(result == EAI_SYSTEM ? errno : EHOSTUNREACH);
        return false;
    }
    address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address.sin_port = htons(static_cast<uint16_t>(port));
    ::freeaddrinfo(found);
    return true;
}

// Errors with which a connection attempt ends at once; they are its outcome, not a failure to
// start it, and arrive through OnConnect like a late refusal does.
bool IsConnectOutcome(int error) {
    return error == ECONNREFUSED || error == ETIMEDOUT || error == ENETUNREACH ||
           error == EHOSTUNREACH || error == ECONNRESET;
}

bool IsRetryable(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

BOOL NameOf(int fd, bool peer, CString& address, UINT& port) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    auto* raw = reinterpret_cast<sockaddr*>(&storage);
    if (fd < 0) {
        SetLastError(ENOTCONN);
        return FALSE;
    }
    if ((peer ? ::getpeername(fd, raw, &length) : ::getsockname(fd, raw, &length)) != 0) {
        SetLastError(errno);
        return FALSE;
    }
    char text[INET6_ADDRSTRLEN] = "";
    switch (storage.ss_family) {
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
            ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
            address = text;
            port = ntohs(in->sin_port);
            return TRUE;
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
            ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            address = text;
            port = ntohs(in6->sin6_port);
            return TRUE;
        }
        case AF_UNIX: {
            const auto* un = reinterpret_cast<const sockaddr_un*>(&storage);
            const size_t pathLength = length > offsetof(sockaddr_un, sun_path)
                                          ? length - offsetof(sockaddr_un, sun_path)
                                          : 0;
            address = CString(un->sun_path, static_cast<int>(::strnlen(un->sun_path, pathLength)));
            port = 0;
            return TRUE;
        }
        default:
            SetLastError(EAFNOSUPPORT);
            return FALSE;
    }
}

}  // namespace

CAsyncSocket::CAsyncSocket() : m_alive(std::make_shared<bool>(true)) {}

CAsyncSocket::~CAsyncSocket() {
    *m_alive = false;
    Close();
}

BOOL CAsyncSocket::Create(UINT port, const char* address) {
    if (m_fd >= 0) {
        SetLastError(EISCONN);
        return FALSE;
    }
    sockaddr_in local{};
    const bool bind = port != 0 || address != nullptr;
    if (bind && !Resolve(address, port, local)) {
        return FALSE;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetLastError(errno);
        return FALSE;
    }
    if (bind) {
        // A listener restarted on its port must not wait for the old connections to time out.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            SetLastError(errno);
            ::close(fd);
            return FALSE;
        }
    }
    m_fd = fd;
    m_state = State::Created;
    m_loop = &CEventLoop::Current();
    m_loop->Register(this);
    return TRUE;
}

BOOL CAsyncSocket::Connect(const char* host, UINT port) {
    if (m_state != State::Created) {
        SetLastError(m_fd < 0 ? ENOTSOCK : EISCONN);
        return FALSE;
    }
    sockaddr_in remote{};
    if (host == nullptr) {
        SetLastError(EINVAL);
        return FALSE;
    }
    if (!Resolve(host, port, remote)) {
        return FALSE;
    }
    if (m_tls) {
        m_tls->peerName = m_tls->serverName.empty() ? std::string(host) : m_tls->serverName;
    }
    if (::connect(m_fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
        const int error = errno;
        // EINTR: the attempt goes on in the background, as with EINPROGRESS.
        if (error != EINPROGRESS && error != EINTR && !IsConnectOutcome(error)) {
            SetLastError(error);
            return FALSE;
        }
        m_connectError = IsConnectOutcome(error) ? error : 0;
    }
    // Also an attempt that is already decided is reported from the loop: the socket, connected
    // or failed, is ready for writing or hung up at once.
    m_state = State::Connecting;
    UpdateInterest();
    return TRUE;
}

BOOL CAsyncSocket::Attach(int fd) {
    if (m_fd >= 0 || fd < 0) {
        SetLastError(m_fd >= 0 ? EISCONN : EBADF);
        return FALSE;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        SetLastError(errno);
        return FALSE;
    }
    if (m_tls && !m_tls->IsServer()) {
        m_tls->peerName = m_tls->serverName;
    }
    m_fd = fd;
    m_loop = &CEventLoop::Current();
    m_loop->Register(this);
    if (m_tls) {
        if (!BeginHandshake()) {
            const DWORD error = GetLastError();
            Detach();
            SetLastError(error);
            return FALSE;
        }
        return TRUE;
    }
    m_state = State::Connected;
    UpdateInterest();
    OnConnect(0);
    return TRUE;
}

BOOL CAsyncSocket::SetTls(const TlsClientOptions& options) {
    if (m_state != State::None && m_state != State::Created && m_state != State::Closed) {
        SetLastError(EISCONN);
        return FALSE;
    }
    if (!m_tls) {
        m_tls = std::make_unique<TlsState>();
    }
    int code = 0;
    TlsContextPtr context = CTlsSession::LoadClientContext(options, m_tls->errorText, code);
    // Also a failure replaces what an earlier call set: the socket is meant for TLS, so its
    // connections fail rather than run with a set-up the host no longer asked for.
    m_tls->clientContext = std::move(context);
    m_tls->serverContext.reset();
    if (!m_tls->clientContext) {
        SetLastError(static_cast<DWORD>(code));
        return FALSE;
    }
    m_tls->serverName = options.serverName;
    m_tls->errorText.clear();
    return TRUE;
}

BOOL CAsyncSocket::SetTlsServer(std::shared_ptr<CTlsServerContext> context, bool required,
                                UINT handshakeTimeoutMs) {
    if (m_fd >= 0 || !context) {
        SetLastError(m_fd >= 0 ? EISCONN : EINVAL);
        return FALSE;
    }
    if (!m_tls) {
        m_tls = std::make_unique<TlsState>();
    }
    m_tls->clientContext.reset();
    m_tls->serverName.clear();
    m_tls->serverContext = std::move(context);
    m_tls->required = required;
    m_tls->handshakeTimeoutMs = handshakeTimeoutMs;
    m_tls->errorText.clear();
    return TRUE;
}

BOOL CAsyncSocket::IsTls() const {
    return m_tls && m_tls->session && m_state == State::Connected;
}

std::string CAsyncSocket::GetTlsError() const {
    return m_tls ? m_tls->errorText : std::string();
}

bool CAsyncSocket::BeginHandshake() {
    TlsState& tls = *m_tls;
    tls.EndConnection(m_loop);
    if (!tls.IsServer() && !tls.clientContext) {
        SetLastError(EINVAL);  // SetTls failed: its reason stays in errorText
        return false;
    }
    tls.errorText.clear();
    tls.session = tls.IsServer()
                      ? CTlsSession::Server(tls.serverContext, m_fd, tls.errorText)
                      : CTlsSession::Client(tls.clientContext, tls.peerName, m_fd, tls.errorText);
    if (!tls.session) {
        SetLastError(EINVAL);
        return false;
    }
    m_state = State::Handshaking;
    // A server hears the client first; a client speaks first, as soon as the socket is writable.
    tls.sniffing = tls.IsServer();
    tls.handshakeWants = tls.IsServer() ? uint32_t{EPOLLIN} : uint32_t{EPOLLOUT};
    if (tls.handshakeTimeoutMs > 0) {
        std::weak_ptr<bool> alive = m_alive;
        tls.timer = m_loop->SetTimer(tls.handshakeTimeoutMs, [this, alive] {
            const std::shared_ptr<bool> living = alive.lock();
            if (living && *living) {
                OnHandshakeTimeout();
            }
        });
    }
    UpdateInterest();
    return true;
}

int CAsyncSocket::ContinueHandshake() {
    TlsState& tls = *m_tls;
    if (tls.sniffing) {
        unsigned char first = 0;
        ssize_t got;
        do {
            got = CSocketCalls::Current().Recv(m_fd, &first, 1, MSG_PEEK);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && IsRetryable(errno)) {
            return 0;
        }
        if (got <= 0) {
            return FinishHandshake(got == 0 ? ECONNRESET : errno,
                                   "the peer closed the connection before it sent anything");
        }
        tls.sniffing = false;
        if (first != kTlsHandshakeRecord) {
            if (tls.required) {
                return FinishHandshake(EPROTO,
                                       "the peer began in plain text where TLS is required");
            }
            tls.session.reset();  // a plain connection from here on
            tls.plain = true;
            return FinishHandshake(0, {});
        }
    }
    int error = 0;
    switch (tls.session->Handshake(error)) {
        case CTlsSession::Result::Done:
            return FinishHandshake(0, {});
        case CTlsSession::Result::WantRead:
            tls.handshakeWants = EPOLLIN;
            break;
        case CTlsSession::Result::WantWrite:
            tls.handshakeWants = EPOLLOUT;
            break;
        case CTlsSession::Result::Failed:
            return FinishHandshake(error, tls.session->ErrorText());
    }
    UpdateInterest();
    return 0;
}

int CAsyncSocket::FinishHandshake(int error, const std::string& reason) {
    TlsState& tls = *m_tls;
    if (tls.timer != 0) {
        m_loop->KillTimer(tls.timer);
        tls.timer = 0;
    }
    tls.handshakeWants = 0;
    if (error != 0) {
        tls.errorText = reason;
        tls.session.reset();
    }
    // As after a failed connection attempt, a failed handshake leaves a descriptor that is of no
    // further use but to be closed.
    m_state = error == 0 ? State::Connected : State::Closed;
    UpdateInterest();
    OnConnect(error);
    return 1;
}

void CAsyncSocket::OnHandshakeTimeout() {
    if (m_state != State::Handshaking) {
        return;
    }
    const UINT timer = m_tls->timer;
    m_tls->timer = 0;
    m_loop->KillTimer(timer);
    FinishHandshake(ETIMEDOUT, "the handshake did not finish within " +
                                   std::to_string(m_tls->handshakeTimeoutMs) + " ms");
}

void CAsyncSocket::RedispatchPending() {
    if (!m_tls || !m_tls->session || m_state != State::Connected || m_tls->redispatchPosted ||
        !m_tls->session->HasPending()) {
        return;
    }
    m_tls->redispatchPosted = true;
    std::weak_ptr<bool> alive = m_alive;
    m_loop->Post([this, alive] {
        const std::shared_ptr<bool> living = alive.lock();
        if (!living || !*living || !m_tls) {
            return;
        }
        m_tls->redispatchPosted = false;
        if (m_state == State::Connected && m_tls->session) {
            Dispatch(EPOLLIN);
        }
    });
}

int CAsyncSocket::Detach() {
    const int fd = m_fd;
    if (m_loop != nullptr && m_key != 0) {
        m_loop->Unregister(this);
    }
    m_fd = -1;
    Reset();
    return fd;
}

BOOL CAsyncSocket::Listen(int backlog) {
    if (m_state != State::Created) {
        SetLastError(m_fd < 0 ? ENOTSOCK : EISCONN);
        return FALSE;
    }
    if (::listen(m_fd, backlog) != 0) {
        SetLastError(errno);
        return FALSE;
    }
    m_state = State::Listening;
    UpdateInterest();
    return TRUE;
}

BOOL CAsyncSocket::Accept(CAsyncSocket& peer) {
    if (m_state != State::Listening || peer.m_fd >= 0) {
        SetLastError(m_state != State::Listening ? EINVAL : EISCONN);
        return FALSE;
    }
    int fd;
    do {
        fd = CSocketCalls::Current().Accept(m_fd, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(errno);
        return FALSE;
    }
    if (!peer.Attach(fd)) {
        ::close(fd);
        return FALSE;
    }
    return TRUE;
}

int CAsyncSocket::Send(const void* buffer, int length, int flags) {
    if (m_fd < 0) {
        SetLastError(ENOTCONN);
        return SOCKET_ERROR;
    }
    if (length < 0) {
        SetLastError(EINVAL);
        return SOCKET_ERROR;
    }
    // A TLS connection never falls back to plain text: only a server that found its peer plain
    // carries plain bytes.
    if (m_tls && !m_tls->plain) {
        if (m_state != State::Connected || !m_tls->session) {
            SetLastError(ENOTCONN);
            return SOCKET_ERROR;
        }
        CTlsSession::Result result;
        int error = 0;
        const int taken = m_tls->session->Write(buffer, length, result, error);
        if (result == CTlsSession::Result::WantWrite) {
            m_sendBlocked = true;
            UpdateInterest();
        } else if (result == CTlsSession::Result::WantRead) {
            m_tls->writeWantsRead = true;
        }
        if (taken > 0) {
            return taken;
        }
        if (result == CTlsSession::Result::Failed) {
            m_tls->errorText = m_tls->session->ErrorText();
        }
        SetLastError(result == CTlsSession::Result::Failed ? static_cast<DWORD>(error) : EAGAIN);
        return SOCKET_ERROR;
    }
    ssize_t sent;
    do {
        sent = CSocketCalls::Current().Send(m_fd, buffer, static_cast<size_t>(length),
                                            flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int error = errno;
        if (IsRetryable(error) && m_state == State::Connected) {
            m_sendBlocked = true;
            UpdateInterest();
        }
        SetLastError(error);
        return SOCKET_ERROR;
    }
    return static_cast<int>(sent);
}

int CAsyncSocket::Receive(void* buffer, int length, int flags) {
    if (m_fd < 0) {
        SetLastError(ENOTCONN);
        return SOCKET_ERROR;
    }
    if (length <= 0) {
        SetLastError(length < 0 ? EINVAL : 0);
        return length < 0 ? SOCKET_ERROR : 0;
    }
    // A TLS connection never falls back to plain text: only a server that found its peer plain
    // carries plain bytes.
    if (m_tls && !m_tls->plain) {
        if (m_state != State::Connected || !m_tls->session) {
            SetLastError(ENOTCONN);
            return SOCKET_ERROR;
        }
        CTlsSession::Result result;
        int error = 0;
        const int got = m_tls->session->Read(buffer, length, result, error);
        const bool wantsWrite = result == CTlsSession::Result::WantWrite;
        if (wantsWrite != m_tls->readWantsWrite) {
            m_tls->readWantsWrite = wantsWrite;
            UpdateInterest();
        }
        if (got > 0) {
            return got;
        }
        switch (result) {
            case CTlsSession::Result::Done:
                SchedulePendingClose(0);
                return 0;
            case CTlsSession::Result::Failed:
                m_tls->errorText = m_tls->session->ErrorText();
                SchedulePendingClose(error);
                SetLastError(static_cast<DWORD>(error));
                return SOCKET_ERROR;
            case CTlsSession::Result::WantRead:
            case CTlsSession::Result::WantWrite:
                break;
        }
        SetLastError(EAGAIN);
        return SOCKET_ERROR;
    }
    ssize_t got;
    do {
        got = CSocketCalls::Current().Recv(m_fd, buffer, static_cast<size_t>(length), flags);
    } while (got < 0 && errno == EINTR);
    if (got == 0) {
        SchedulePendingClose(0);
        return 0;
    }
    if (got < 0) {
        const int error = errno;
        if (!IsRetryable(error)) {
            SchedulePendingClose(error);
        }
        SetLastError(error);
        return SOCKET_ERROR;
    }
    return static_cast<int>(got);
}

BOOL CAsyncSocket::ShutDown(int how) {
    if (how != SD_RECEIVE && m_state == State::Connected && m_tls && m_tls->session) {
        m_tls->session->SendCloseNotify();
    }
    const int mode = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (m_fd < 0 || ::shutdown(m_fd, mode) != 0) {
        SetLastError(m_fd < 0 ? ENOTCONN : errno);
        return FALSE;
    }
    return TRUE;
}

void CAsyncSocket::Close() {
    if (m_state == State::Connected && m_pendingClose < 0 && m_tls && m_tls->session) {
        m_tls->session->SendCloseNotify();
    }
    const int fd = Detach();
    if (fd >= 0) {
        ::close(fd);
    }
}

BOOL CAsyncSocket::GetSockName(CString& address, UINT& port) const {
    return NameOf(m_fd, false, address, port);
}

BOOL CAsyncSocket::GetPeerName(CString& address, UINT& port) const {
    return NameOf(m_fd, true, address, port);
}

void CAsyncSocket::OnConnect(int) {}
void CAsyncSocket::OnReceive(int) {}
void CAsyncSocket::OnSend(int) {}
void CAsyncSocket::OnClose(int) {}
void CAsyncSocket::OnAccept(int) {}

void CAsyncSocket::WatchWritable(bool on) {
    m_wantWrite = on;
    UpdateInterest();
}

void CAsyncSocket::AbortConnection(int error) {
    if (m_state != State::Connected || m_pendingClose >= 0) {
        return;
    }
    m_pendingClose = error;
    // Also wakes the loop: a socket shut down both ways is reported hung up.
    ::shutdown(m_fd, SHUT_RDWR);
}

uint32_t CAsyncSocket::WantedEvents() const {
    switch (m_state) {
        case State::Connecting:
            return EPOLLOUT;
        case State::Handshaking:
            return m_tls->handshakeWants;
        case State::Connected: {
            const bool readWantsWrite = m_tls && m_tls->readWantsWrite;
            return EPOLLIN |
                   (m_wantWrite || m_sendBlocked || readWantsWrite ? uint32_t{EPOLLOUT} : 0u);
        }
        case State::Listening:
            return EPOLLIN;
        case State::None:
        case State::Created:
        case State::Closed:
            break;
    }
    // An unconnected socket would be reported hung up at once: it is not watched.
    return 0;
}

void CAsyncSocket::UpdateInterest() {
    if (m_loop != nullptr && m_key != 0) {
        m_loop->Watch(this, WantedEvents());
    }
}

int CAsyncSocket::Dispatch(uint32_t events) {
    // A close that became due outside a notification (a Receive or an abort from a timer's
    // callback) comes first; nothing follows it.
    if (ReportPendingClose()) {
        return 1;
    }
    const std::shared_ptr<bool> alive = m_alive;
    switch (m_state) {
        case State::Connecting: {
            const int error = m_connectError != 0 ? m_connectError : TakeSocketError(m_fd);
            m_connectError = 0;
            if (error == 0 && m_tls) {
                // TLS first: OnConnect reports the handshake's outcome.
                if (!BeginHandshake()) {
                    m_state = State::Handshaking;
                    return FinishHandshake(EINVAL, m_tls->errorText);
                }
                return ContinueHandshake();
            }
            // A failed attempt leaves a descriptor that is of no further use but to be closed.
            m_state = error == 0 ? State::Connected : State::Closed;
            UpdateInterest();
            OnConnect(error);
            return 1;
        }
        case State::Handshaking:
            return ContinueHandshake();
        case State::Listening:
            OnAccept((events & EPOLLERR) != 0 ? TakeSocketError(m_fd) : 0);
            return 1;
        case State::Connected:
            break;
        case State::None:
        case State::Created:
        case State::Closed:
            return 0;
    }

    int delivered = 0;
    // Delivers one notification; false when the socket is gone or closed since (its close, if
    // due, is reported): then nothing more follows.
    const auto deliver = [&](void (CAsyncSocket::*notify)(int)) {
        (this->*notify)(0);
        ++delivered;
        if (!*alive) {
            return false;
        }
        if (ReportPendingClose()) {
            ++delivered;
            return false;
        }
        return true;
    };
    const bool tls = m_tls && m_tls->session;
    if ((events & EPOLLIN) != 0) {
        if (!deliver(&CAsyncSocket::OnReceive)) {
            return delivered;
        }
        // A TLS write that waited for the peer's bytes can go on now.
        if (tls && m_tls->writeWantsRead && m_state == State::Connected) {
            m_tls->writeWantsRead = false;
            if (!deliver(&CAsyncSocket::OnSend)) {
                return delivered;
            }
        }
    } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
        const int error = TakeSocketError(m_fd);
        SchedulePendingClose(error != 0 ? error : ECONNRESET);
        ReportPendingClose();
        return 1;
    }
    // A TLS read that had to write first can go on now.
    if ((events & EPOLLOUT) != 0 && m_state == State::Connected && tls && m_tls->readWantsWrite) {
        m_tls->readWantsWrite = false;
        UpdateInterest();
        if (!deliver(&CAsyncSocket::OnReceive)) {
            return delivered;
        }
    }
    if ((events & EPOLLOUT) != 0 && m_state == State::Connected && (m_wantWrite || m_sendBlocked)) {
        m_sendBlocked = false;
        UpdateInterest();
        if (!deliver(&CAsyncSocket::OnSend)) {
            return delivered;
        }
    }
    RedispatchPending();
    return delivered;
}

bool CAsyncSocket::ReportPendingClose() {
    if (m_pendingClose < 0 || m_state != State::Connected) {
        return false;
    }
    const int error = m_pendingClose;
    m_pendingClose = -1;
    m_state = State::Closed;
    UpdateInterest();
    OnClose(error);
    return true;
}

void CAsyncSocket::SchedulePendingClose(int error) {
    if (m_state == State::Connected && m_pendingClose < 0) {
        m_pendingClose = error;
    }
}

void CAsyncSocket::Reset() {
    if (m_tls) {
        m_tls->EndConnection(m_loop);
    }
    m_state = State::None;
    m_wantWrite = false;
    m_sendBlocked = false;
    m_connectError = 0;
    m_pendingClose = -1;
    m_loop = nullptr;
    m_key = 0;
    m_watched = 0;
}
