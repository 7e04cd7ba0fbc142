// TLS on a CAsyncSocket connection (OpenSSL 3): what a client checks of its server, what a server
// presents, and how a failed handshake is reported. Whatever the socket carries (CStrSocket's
// framed texts) runs unchanged above it; the socket's system calls still go through the table in
// use (SocketCalls.h), so that injected faults reach a TLS connection too.
//
// Versions: TLS 1.2 and 1.3 only. Certificate verification on the client is always on.
//
// Error codes of TLS, in OnConnect (the handshake's outcome), OnClose and as last error:
//   EKEYREJECTED  the server's certificate was not accepted: not issued by a trusted authority,
//                 expired, or for another name. GetTlsError() gives OpenSSL's reason
//                 ("certificate verify failed: Hostname mismatch", ...), for a host to show.
//   EPROTO        the peer does not speak TLS, or the handshake failed otherwise (no common
//                 version or cipher, an alert from the peer, a corrupt record); on a server that
//                 requires TLS also a peer that began in plain text.
//   ETIMEDOUT     the handshake did not finish within the server's handshake timeout.
//   ECONNRESET    the peer reset the connection, or ended the stream without TLS's close_notify
//                 (the stream may have been cut); a close_notify is the end of the stream (0).
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;

// What a client checks of the server. Certificate verification is always on.
struct TlsClientOptions {
    // PEM file of the certificate authorities trusted to sign the server's certificate.
    std::string caFile;
    // The name the certificate must be issued for (a DNS name, or an IP address that must be in
    // the certificate's addresses), also sent as SNI when it is a name. Empty: the host name given
    // to Connect (Attach has none: it then needs a name here).
    std::string serverName;
};

// What a server presents.
struct TlsServerOptions {
    std::string certFile;  // PEM: the server's certificate, then any intermediate certificates
    std::string keyFile;   // PEM: its private key (not encrypted)
};

// A server's certificate and key, loaded once and shared by every connection it accepts.
// Lifetime: shared by the sockets that use it; used on the thread of their loop only.
class CTlsServerContext {
public:
    // Null with a sentence naming the file and the reason in error when a file cannot be read, is
    // not PEM, or the key does not belong to the certificate.
    static std::shared_ptr<CTlsServerContext> Load(const TlsServerOptions& options,
                                                   std::string& error);
    ~CTlsServerContext();
    CTlsServerContext(const CTlsServerContext&) = delete;
    CTlsServerContext& operator=(const CTlsServerContext&) = delete;

    ssl_ctx_st* Handle() const { return m_context; }

private:
    explicit CTlsServerContext(ssl_ctx_st* context) : m_context(context) {}
    ssl_ctx_st* m_context;
};
