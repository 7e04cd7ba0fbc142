// CTlsSession: one TLS connection over a non-blocking descriptor, as CAsyncSocket drives it on
// its loop's readiness. The record bytes move through the socket-call table in use (a BIO whose
// reads and writes are CSocketCalls::Current().Recv and Send), so that a table that fails calls
// fails them under TLS as well.
//
// Every operation tells what it waits for when it cannot go on now (the descriptor readable or
// writable); the socket retries it on that readiness. Failures are errno values (Tls.h) with a
// sentence in ErrorText.
//
// Lifetime: owned by the socket; the descriptor must outlive the session (the session never
// closes it). Not thread-safe; used on the socket's loop only.
#pragma once

#include <memory>
#include <string>

#include "platform/Tls.h"

struct ssl_st;
// The descriptor a session's BIO reads and writes, with what the last call met (TlsSession.cpp).
struct CTlsLink;

// A client's trusted authorities, loaded by CTlsSession::LoadClientContext.
using TlsContextPtr = std::shared_ptr<ssl_ctx_st>;

class CTlsSession {
public:
    enum class Result { Done, WantRead, WantWrite, Failed };

    // The context of a client that trusts the authorities of options.caFile. Null with a
    // sentence in error and an errno in code (ENOENT: no such file; EINVAL: no certificate in it)
    // when the file cannot be loaded.
    static TlsContextPtr LoadClientContext(const TlsClientOptions& options, std::string& error,
                                           int& code);

    // A client session that checks the certificate against serverName (a DNS name or an IP
    // address); null with a sentence in error when serverName is empty or OpenSSL refuses.
    static std::unique_ptr<CTlsSession> Client(const TlsContextPtr& context,
                                               const std::string& serverName, int fd,
                                               std::string& error);
    // A server session presenting the context's certificate.
    static std::unique_ptr<CTlsSession> Server(const std::shared_ptr<CTlsServerContext>& context,
                                               int fd, std::string& error);
    ~CTlsSession();
    CTlsSession(const CTlsSession&) = delete;
    CTlsSession& operator=(const CTlsSession&) = delete;

    // Takes the handshake as far as it goes now. Failed: error holds the errno (Tls.h).
    Result Handshake(int& error);
    // Reads up to length bytes of application data, as many records as are there. Bytes read
    // (> 0) with result Done, or with the Want that stopped the reading; 0 with result Done at
    // the end of the stream (close_notify); 0 with WantRead or WantWrite when nothing can be read
    // now; 0 with Failed and error set. The end or a failure met after some bytes were read is
    // given by the next call, and by every call after it.
    int Read(void* buffer, int length, Result& result, int& error);
    // Writes up to length bytes. Bytes taken (> 0), possibly fewer than length, with result Done,
    // or WantWrite/WantRead when the rest must wait; 0 with Failed and error set. After a Want
    // the next Write must begin with the same bytes (at least as many), as CStrSocket's send
    // queue does; the buffer may have moved.
    int Write(const void* buffer, int length, Result& result, int& error);
    // Sends close_notify once, without waiting for the peer's (best effort on a full socket).
    void SendCloseNotify();
    // Application data decrypted and not yet read.
    bool HasPending() const;
    // Why the last operation failed, empty when none did.
    const std::string& ErrorText() const { return m_errorText; }

private:
    CTlsSession(ssl_st* ssl, std::unique_ptr<CTlsLink> link);
    static std::unique_ptr<CTlsSession> Make(ssl_st* ssl, int fd, std::string& error);
    // Maps the outcome of an SSL call (its return value ret) to a Result, recording a failure.
    Result Outcome(int ret, int& error);

    ssl_st* m_ssl;
    std::unique_ptr<CTlsLink> m_link;
    bool m_closeNotifySent = false;
    int m_readEnd = -1;    // the end (0) or failure Read met, given to every later Read; -1: none
    int m_writeError = 0;  // the failure Write met, given to every later Write; 0: none
    std::string m_errorText;
};
