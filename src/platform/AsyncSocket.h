// CAsyncSocket: a non-blocking TCP socket whose readiness is reported on the thread of its event
// loop (EventLoop.h), the stand-in for the GUI thread's socket window messages.
//
// Lifetime: a socket registers with CEventLoop::Current() of the thread that gives it a
// descriptor (Create, Attach, Accept) and unregisters when closed or destroyed. A socket may be
// destroyed from inside any of its own notifications (delete this as the last statement, as a
// caller socket does in OnClose): the loop never touches it afterwards.
//
// Error codes are POSIX errno values: the notifications receive them as their argument, and a
// failing operation leaves one as the thread's last error (Thread.h). Send, Receive and Accept
// make their system calls through the table in use (SocketCalls.h) and retry a call that EINTR
// interrupted, so none of them reports EINTR.
//
// TLS (Tls.h), optional: SetTls before Connect (or Attach) makes the socket a client that
// verifies its server; SetTlsServer before Accept (or Attach) makes it the server end. The
// handshake runs on the loop after the TCP connection is made, and OnConnect reports its outcome:
// 0 only once it succeeded, else the error of Tls.h. From then on Send and Receive carry
// application data through TLS with the same contracts (a close_notify is the end of the stream),
// and their system calls still go through the table in use. Without SetTls nothing changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/CString.h"
#include "platform/Tls.h"
#include "platform/Types.h"

constexpr int SOCKET_ERROR = -1;
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

class CEventLoop;

class CAsyncSocket {
public:
    CAsyncSocket();
    // Closes the descriptor, if any; no notification follows.
    virtual ~CAsyncSocket();
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // Creates a non-blocking IPv4 TCP socket, bound to address:port when either is given
    // (a null address is any address, port 0 an ephemeral port). FALSE when it has a descriptor
    // already or the system refuses.
    BOOL Create(UINT port = 0, const char* address = nullptr);
    // Starts connecting to host (dotted address or a name, resolved at once) and port. TRUE when
    // the attempt is under way or done; its outcome arrives as OnConnect(error). FALSE when it
    // could not start. REQUIRES: Create succeeded.
    BOOL Connect(const char* host, UINT port);
    // Adopts an already connected descriptor (one end of a socketpair, an accepted connection),
    // makes it non-blocking and reports OnConnect(0) before returning; under TLS it starts the
    // handshake instead, whose outcome OnConnect reports from the loop. The socket owns fd from
    // then on. FALSE when the socket has a descriptor already, fd is negative, or (EINVAL) a TLS
    // client has no server name to check (Attach knows no host: TlsClientOptions::serverName).
    BOOL Attach(int fd);
    // Gives up the descriptor without closing it; returns it (-1 when there was none). A TLS
    // session on it is dropped without a close_notify.
    int Detach();

    // Makes the socket a TLS client for the connections it makes from now on: the server's
    // certificate must be issued by an authority of options.caFile for the server name (Tls.h).
    // FALSE when the socket is connecting or connected (EISCONN), or when the CA file cannot be
    // loaded: the errno (ENOENT, EACCES, EINVAL) as last error and the reason in GetTlsError().
    // A socket whose last SetTls failed never connects in plain text: its connections end with
    // OnConnect(EINVAL).
    BOOL SetTls(const TlsClientOptions& options);
    // Makes the socket the server end of TLS for the connection that Accept (or Attach) gives it.
    // required: a peer that begins in plain text is refused (OnConnect(EPROTO)); otherwise such
    // a peer is served in plain text (a TLS client's first byte, 22, would open a plain frame of
    // at least 352 MiB, over any text limit). handshakeTimeoutMs (0: none): a peer that has not
    // finished the handshake by then is refused with OnConnect(ETIMEDOUT). FALSE (EISCONN) when
    // the socket has a descriptor already, or (EINVAL) without a context.
    BOOL SetTlsServer(std::shared_ptr<CTlsServerContext> context, bool required,
                      UINT handshakeTimeoutMs);
    // TRUE while the connection runs over TLS: from its successful handshake until it closes.
    BOOL IsTls() const;
    // Why the last TLS failure happened (the CA file that could not be loaded, OpenSSL's reason
    // for a rejected certificate, a failed handshake or record); empty when none did.
    std::string GetTlsError() const;

    // Server side. Accept attaches the next pending connection to peer (which reports
    // OnConnect(0)); FALSE with EAGAIN when none is pending. REQUIRES: peer has no descriptor.
    BOOL Listen(int backlog = 64);
    BOOL Accept(CAsyncSocket& peer);

    // Bytes written, or SOCKET_ERROR with the errno as last error. After EAGAIN the socket
    // receives OnSend once it is writable again. Never raises SIGPIPE. Under TLS: ENOTCONN
    // before the handshake finished; flags are not used; after EAGAIN or a short count the next
    // Send must begin with the bytes not yet taken (at least as many), as a send queue does.
    int Send(const void* buffer, int length, int flags = 0);
    // Bytes read; 0 at the end of the stream; SOCKET_ERROR with the errno as last error (EAGAIN:
    // nothing to read now). Reading the end of the stream or a connection error makes the loop
    // report OnClose once the current notification returns. Under TLS flags are not used.
    int Receive(void* buffer, int length, int flags = 0);

    // Under TLS a shutdown for sending first sends close_notify.
    BOOL ShutDown(int how = SD_SEND);
    // Closes the descriptor and stops all notifications. Safe to call twice. A TLS connection
    // that is still up is ended with close_notify first.
    void Close();

    // The descriptor, -1 when there is none.
    int GetSocketHandle() const { return m_fd; }
    BOOL GetSockName(CString& address, UINT& port) const;
    BOOL GetPeerName(CString& address, UINT& port) const;

    // Notifications, on the loop's thread. The base versions do nothing.
    // The connection attempt ended: 0 on success, else the errno (ECONNREFUSED ...).
    virtual void OnConnect(int error);
    // Data (or the end of the stream) can be read. Repeats while unread data remains.
    virtual void OnReceive(int error);
    // The socket can take more data after a Send that returned EAGAIN.
    virtual void OnSend(int error);
    // The connection ended: 0 when the peer closed it, else the errno (ECONNRESET ...). Sent once;
    // no notification follows it.
    virtual void OnClose(int error);
    // A connection is waiting for Accept.
    virtual void OnAccept(int error);

protected:
    // Asks for (or stops asking for) OnSend whenever the socket is writable.
    void WatchWritable(bool on);
    // Ends the connection from this side (a hostile peer, a failed write): shuts it down in both
    // directions and has the loop report OnClose(error) once, right after the current
    // notification returns (or on its next round when called outside one). Does nothing when the
    // socket is not connected or a close is already on its way.
    void AbortConnection(int error);

private:
    friend class CEventLoop;
    // Handshaking: TCP is connected, TLS is not yet (or a server waits for the first byte).
    enum class State { None, Created, Connecting, Handshaking, Connected, Listening, Closed };
    struct TlsState;

    // The epoll events the socket wants in its current state.
    uint32_t WantedEvents() const;
    void UpdateInterest();
    // Called by the loop with the epoll events of this socket; returns the notifications
    // delivered. The socket may be destroyed by the time it returns.
    int Dispatch(uint32_t events);
    // Reports the pending close, if any; false when none was pending.
    bool ReportPendingClose();
    void SchedulePendingClose(int error);
    void Reset();
    // Enters the handshake on a connected descriptor; false with last error when no session can
    // be made.
    bool BeginHandshake();
    // Takes the handshake (or a server's wait for the first byte) as far as it goes; returns the
    // notifications delivered.
    int ContinueHandshake();
    // Ends the handshake with its outcome and reports it through OnConnect.
    int FinishHandshake(int error, const std::string& reason);
    void OnHandshakeTimeout();
    // Has the loop dispatch a read again when TLS holds decrypted data that no read took.
    void RedispatchPending();

    int m_fd = -1;
    State m_state = State::None;
    bool m_wantWrite = false;    // OnSend whenever writable (WatchWritable)
    bool m_sendBlocked = false;  // one OnSend owed after a Send that met EAGAIN
    int m_connectError = 0;      // outcome of a connection attempt that failed at once
    int m_pendingClose = -1;     // errno to report through OnClose after the notification, -1: none
    CEventLoop* m_loop = nullptr;
    uint64_t m_key = 0;               // registration key with m_loop, 0: not registered
    uint32_t m_watched = 0;           // epoll events currently asked of the loop
    std::unique_ptr<TlsState> m_tls;  // null: plain TCP
    // Cleared by the destructor, so that a dispatch in progress can tell the socket was destroyed.
    std::shared_ptr<bool> m_alive;
};
