// OpenSSL is driven in memory-less non-blocking style: its BIO is ours, a source/sink whose reads
// and writes are the socket-call table's Recv and Send on the socket's descriptor. A call that
// would block sets the BIO's retry flag, which OpenSSL turns into WANT_READ / WANT_WRITE; any
// other failure is kept in the link, so that the socket reports the system's errno (ECONNRESET,
// EPIPE) rather than a generic TLS failure.
#include "platform/TlsSession.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "platform/SocketCalls.h"

// The state shared by the BIO callbacks, which fill it in, and the session, which reads it in
// Outcome to explain a failure. One link serves one descriptor, and neither error nor eof is reset
// once set.
struct CTlsLink {
    int fd;
    int error = 0;     // errno of the last call that failed for good; 0: none
    bool eof = false;  // a read met the end of the stream
};

namespace {

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// Follows the BIO read contract: a positive count is data, 0 is the end of the stream, and -1 is
// either "try again" with the retry flag set or a lasting failure with its errno kept in the link.
int LinkRead(BIO* bio, char* buffer, int length) {
    auto* link = static_cast<CTlsLink*>(BIO_get_data(bio));
    // A flag left from an earlier call would make a lasting failure look like one worth retrying.
    BIO_clear_retry_flags(bio);
    if (length <= 0) {
        return 0;
    }
    ssize_t got;
    do {
        got = CSocketCalls::Current().Recv(link->fd, buffer, static_cast<size_t>(length), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        if (WouldBlock(errno)) {
            BIO_set_retry_read(bio);
        } else {
            link->error = errno;
        }
        return -1;
    }
    if (got == 0) {
        link->eof = true;
    }
    return static_cast<int>(got);
}

// The mirror of LinkRead. A short count is passed on as it is, and OpenSSL offers the rest of the
// record again.
int LinkWrite(BIO* bio, const char* buffer, int length) {
    auto* link = static_cast<CTlsLink*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (length <= 0) {
        return 0;
    }
    ssize_t sent;
    do {
        sent = CSocketCalls::Current().Send(link->fd, buffer, static_cast<size_t>(length),
                                            MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (WouldBlock(errno)) {
            BIO_set_retry_write(bio);
        } else {
            link->error = errno;
        }
        return -1;
    }
    return static_cast<int>(sent);
}

long LinkControl(BIO* bio, int command, long, void*) {
    switch (command) {
        // OpenSSL flushes after sending handshake messages and takes a result of 0 or less as a
        // failure, so this must report success.
        case BIO_CTRL_FLUSH:
            return 1;  // nothing is buffered here
        case BIO_CTRL_EOF:
            // Lets OpenSSL tell a stream cut short from one that was closed with close_notify.
            return static_cast<CTlsLink*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

int LinkCreate(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked initialized. The link
    // itself is attached later, in Make, before any data moves.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* LinkMethod() {
    // Built once, on first use, and shared by every session for the life of the process. If
    // building fails, the null stays and each Make reports the error.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "varnet socket calls");
        if (made != nullptr) {
            BIO_meth_set_read(made, LinkRead);
            BIO_meth_set_write(made, LinkWrite);
            BIO_meth_set_ctrl(made, LinkControl);
            BIO_meth_set_create(made, LinkCreate);
        }
        return made;
    }();
    return method;
}

// The reason of the newest error OpenSSL queued (and empties the queue).
std::string TakeOpenSslReason() {
    // The newest entry is only peeked at, because the whole queue is cleared below once its text
    // has been copied.
    const unsigned long code = ERR_peek_last_error();
    std::string reason;
    if (code != 0) {
        const char* text = ERR_reason_error_string(code);
        if (text != nullptr) {
            reason = text;
        } else {
            // Some codes have no reason string; they are reported in OpenSSL's generic numeric
            // form.
            char buffer[256];
            ERR_error_string_n(code, buffer, sizeof buffer);
            reason = buffer;
        }
    }
    ERR_clear_error();
    return reason.empty() ? "unknown reason" : reason;
}

// Empty when path names a readable file; otherwise why not, as a sentence.
std::string FileProblem(const char* what, const std::string& path, int& code) {
    // Checked ahead of OpenSSL so that the message can name the file and its role. The code is
    // written only when there is a problem.
    if (path.empty()) {
        code = EINVAL;
        return std::string("no ") + what + " file was given";
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        code = errno;
        return std::string("cannot read the ") + what + " file " + path + ": " +
               std::strerror(code);
    }
    // A directory passes stat too, so the type is checked separately.
    if (!S_ISREG(status.st_mode)) {
        code = EINVAL;
        return std::string("the ") + what + " file " + path + " is not a file";
    }
    return {};
}

void CommonSettings(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // Adds to the options already set. Renegotiation exists only up to TLS 1.2; refusing it keeps
    // the peer from starting a new handshake on an established connection.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
}

}  // namespace

TlsContextPtr CTlsSession::LoadClientContext(const TlsClientOptions& options, std::string& error,
                                             int& code) {
    error = FileProblem("CA", options.caFile, code);
    if (!error.empty()) {
        return nullptr;
    }
    ERR_clear_error();
    TlsContextPtr context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) {
        code = ENOMEM;
        error = "OpenSSL cannot make a client context: " + TakeOpenSslReason();
        return nullptr;
    }
    CommonSettings(context.get());
    // On a client this makes the handshake itself fail when the certificate does not verify; the
    // null callback keeps OpenSSL's own verdict.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Only the authorities in this file are trusted, since the system's default store is never
    // loaded.
    if (SSL_CTX_load_verify_locations(context.get(), options.caFile.c_str(), nullptr) != 1) {
        code = EINVAL;
        error = "the CA file " + options.caFile +
                " holds no usable certificate: " + TakeOpenSslReason();
        return nullptr;
    }
    return context;
}

std::shared_ptr<CTlsServerContext> CTlsServerContext::Load(const TlsServerOptions& options,
                                                           std::string& error) {
    // FileProblem needs somewhere to put its code, but this caller reports only the sentence.
    int code = 0;
    error = FileProblem("certificate", options.certFile, code);
    if (error.empty()) {
        error = FileProblem("key", options.keyFile, code);
    }
    if (!error.empty()) {
        return nullptr;
    }
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr) {
        error = "OpenSSL cannot make a server context: " + TakeOpenSslReason();
        return nullptr;
    }
    // Takes ownership at once, so that each early return below frees the context.
    std::shared_ptr<CTlsServerContext> loaded(new CTlsServerContext(context));
    CommonSettings(context);
    // A desk keeps one long connection: session tickets and a session cache would only cost.
    SSL_CTX_set_num_tickets(context, 0);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // The certificate goes in before the key, so that OpenSSL can already compare the two when the
    // key is loaded.
    if (SSL_CTX_use_certificate_chain_file(context, options.certFile.c_str()) != 1) {
        error = "cannot load the certificate " + options.certFile + ": " + TakeOpenSslReason();
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(context, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "cannot use the key " + options.keyFile + " with the certificate " +
                options.certFile + ": " + TakeOpenSslReason();
        return nullptr;
    }
    if (SSL_CTX_check_private_key(context) != 1) {
        error = "the key " + options.keyFile + " does not belong to the certificate " +
                options.certFile + ": " + TakeOpenSslReason();
        return nullptr;
    }
    return loaded;
}

CTlsServerContext::~CTlsServerContext() {
    SSL_CTX_free(m_context);
}

CTlsSession::CTlsSession(ssl_st* ssl, std::unique_ptr<CTlsLink> link)
    : m_ssl(ssl), m_link(std::move(link)) {}

CTlsSession::~CTlsSession() {
    SSL_free(m_ssl);  // frees the BIO with it; the link is freed after
}

// Takes ownership of ssl, even on failure, and accepts null so that Client and Server can leave a
// failed SSL_new to be reported here. The descriptor is only borrowed: nothing in the session
// closes it.
std::unique_ptr<CTlsSession> CTlsSession::Make(ssl_st* ssl, int fd, std::string& error) {
    BIO_METHOD* method = LinkMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (ssl == nullptr || bio == nullptr) {
        error = "OpenSSL cannot make a session: " + TakeOpenSslReason();
        // Either pointer may be null here; both free functions accept that.
        BIO_free(bio);
        SSL_free(ssl);
        return nullptr;
    }
    auto link = std::make_unique<CTlsLink>();
    link->fd = fd;
    // The BIO keeps a raw pointer. It stays good when the unique_ptr moves into the session,
    // because the link itself does not move on the heap.
    BIO_set_data(bio, link.get());
    // Passing the same BIO for reading and writing hands over a single reference, so SSL_free
    // releases it and it must not be freed separately.
    SSL_set_bio(ssl, bio, bio);
    // CStrSocket's send queue takes partial writes and may move while a write waits.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::unique_ptr<CTlsSession>(new CTlsSession(ssl, std::move(link)));
}

std::unique_ptr<CTlsSession> CTlsSession::Client(const TlsContextPtr& context,
                                                 const std::string& serverName, int fd,
                                                 std::string& error) {
    // Without a name the chain alone would be checked, and any certificate from a trusted
    // authority would pass.
    if (serverName.empty()) {
        error = "no server name to check the certificate against";
        return nullptr;
    }
    ERR_clear_error();
    SSL* ssl = SSL_new(context.get());
    if (ssl != nullptr) {
        // Only tells an address from a name; the parsed bytes are not used. The buffer is sized
        // for IPv6, the larger of the two.
        unsigned char address[sizeof(in6_addr)];
        const bool literal = ::inet_pton(AF_INET, serverName.c_str(), address) == 1 ||
                             ::inet_pton(AF_INET6, serverName.c_str(), address) == 1;
        // Allows a wildcard only as a whole label: *.example.com can match, w*.example.com cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address is checked against the certificate's IP addresses and is never sent as SNI,
        // which names hosts only.
        const bool named =
            literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), serverName.c_str()) == 1
                    : SSL_set_tlsext_host_name(ssl, serverName.c_str()) == 1 &&
                          SSL_set1_host(ssl, serverName.c_str()) == 1;
        if (!named) {
            SSL_free(ssl);
            error =
                "the server name \"" + serverName + "\" cannot be checked: " + TakeOpenSslReason();
            return nullptr;
        }
        // Chooses the client role, which SSL_do_handshake needs to know before it starts.
        SSL_set_connect_state(ssl);
    }
    return Make(ssl, fd, error);
}

std::unique_ptr<CTlsSession> CTlsSession::Server(const std::shared_ptr<CTlsServerContext>& context,
                                                 int fd, std::string& error) {
    ERR_clear_error();
    SSL* ssl = SSL_new(context->Handle());
    if (ssl != nullptr) {
        SSL_set_accept_state(ssl);
    }
    return Make(ssl, fd, error);
}

// Translates the result of a failed SSL call. It must run directly after that call on the same
// thread, and the error queue must have been empty before the call, because SSL_get_error also
// looks at the queue. The error is left untouched for WantRead and WantWrite, and is 0 for Done,
// the peer's close_notify.
CTlsSession::Result CTlsSession::Outcome(int ret, int& error) {
    const int kind = SSL_get_error(m_ssl, ret);
    Result result = Result::Failed;
    switch (kind) {
        case SSL_ERROR_WANT_READ:
            result = Result::WantRead;
            break;
        case SSL_ERROR_WANT_WRITE:
            result = Result::WantWrite;
            break;
        case SSL_ERROR_ZERO_RETURN:
            error = 0;
            result = Result::Done;
            break;
        case SSL_ERROR_SYSCALL:
            // Uses the errno saved by the callbacks, since the global one may have changed since.
            // A Recv failing with ECONNRESET is thus reported as exactly that.
            error = m_link->error != 0 ? m_link->error : ECONNRESET;
            m_errorText = m_link->error != 0 ? std::string(std::strerror(m_link->error))
                                             : "the peer ended the stream inside TLS";
            break;
        case SSL_ERROR_SSL: {
            // Asked first, so that a rejected certificate is reported as such and not as a general
            // protocol failure.
            const long verified = SSL_get_verify_result(m_ssl);
            if (verified != X509_V_OK) {
                error = EKEYREJECTED;
                m_errorText = std::string("certificate verify failed: ") +
                              X509_verify_cert_error_string(verified);
            } else if (m_link->eof) {
                error = ECONNRESET;
                m_errorText = "the peer ended the stream without TLS's close_notify";
            } else {
                error = EPROTO;
                m_errorText = "TLS failed: " + TakeOpenSslReason();
            }
            break;
        }
        default:
            error = EPROTO;
            m_errorText = "TLS failed: " + TakeOpenSslReason();
            break;
    }
    ERR_clear_error();
    return result;
}

// Call again after WantRead or WantWrite, once the descriptor is ready that way; OpenSSL resumes
// where it stopped.
CTlsSession::Result CTlsSession::Handshake(int& error) {
    ERR_clear_error();
    const int ret = SSL_do_handshake(m_ssl);
    if (ret == 1) {
        return Result::Done;
    }
    Result result = Outcome(ret, error);
    if (result == Result::Done) {
        // A close_notify before the handshake finished: the peer gave up.
        error = ECONNRESET;
        m_errorText = "the peer ended the TLS session during the handshake";
        result = Result::Failed;
    }
    return result;
}

// Reads until the buffer is full, the socket would block or the stream ends. Bytes already read
// are always returned first: if 60 bytes and then a close_notify arrive for a 100-byte buffer,
// this call gives 60 with Done, and the next gives 0 with Done and error 0.
int CTlsSession::Read(void* buffer, int length, Result& result, int& error) {
    // Negative while the stream is open; afterwards 0 for a clean end or the error code, repeated
    // on each later call without touching OpenSSL.
    if (m_readEnd >= 0) {
        error = m_readEnd;
        result = m_readEnd == 0 ? Result::Done : Result::Failed;
        return 0;
    }
    auto* bytes = static_cast<char*>(buffer);
    size_t total = 0;
    result = Result::Done;
    while (length > 0 && total < static_cast<size_t>(length)) {
        ERR_clear_error();
        size_t got = 0;
        const int ret =
            SSL_read_ex(m_ssl, bytes + total, static_cast<size_t>(length) - total, &got);
        if (ret == 1) {
            total += got;
            continue;
        }
        int code = 0;
        const Result outcome = Outcome(ret, code);
        // A read may also have to wait for writing, because TLS can need to send messages of its
        // own.
        if (outcome == Result::WantRead || outcome == Result::WantWrite) {
            result = outcome;
            break;
        }
        m_readEnd = code;  // the end of the stream (0) or a failure, from now on
        if (total == 0) {
            error = code;
            result = outcome;
        }
        break;
    }
    return static_cast<int>(total);
}

// Returns how many bytes OpenSSL accepted, which may be fewer than asked. If 16384 of 40000 bytes
// go out and the socket then blocks, the result is 16384 with WantWrite, and the caller must offer
// the same remaining bytes again, though they may lie at another address.
int CTlsSession::Write(const void* buffer, int length, Result& result, int& error) {
    if (m_writeError != 0) {
        error = m_writeError;
        result = Result::Failed;
        return 0;
    }
    const auto* bytes = static_cast<const char*>(buffer);
    size_t total = 0;
    result = Result::Done;
    while (length > 0 && total < static_cast<size_t>(length)) {
        ERR_clear_error();
        size_t put = 0;
        const int ret =
            SSL_write_ex(m_ssl, bytes + total, static_cast<size_t>(length) - total, &put);
        if (ret == 1) {
            total += put;
            continue;
        }
        int code = 0;
        const Result outcome = Outcome(ret, code);
        if (outcome == Result::WantRead || outcome == Result::WantWrite) {
            result = outcome;
            break;
        }
        // Writing after the peer's close_notify is writing to a closed connection.
        m_writeError = code != 0 ? code : EPIPE;
        // When some bytes were accepted, their count is returned with Done and the failure waits
        // in m_writeError for the next call.
        if (total == 0) {
            error = m_writeError;
            result = Result::Failed;
        }
        break;
    }
    return static_cast<int>(total);
}

void CTlsSession::SendCloseNotify() {
    if (m_closeNotifySent) {
        return;
    }
    // Set before the attempt, so that the notice is tried once at most. It closes only this side's
    // direction and does not wait for the peer's answer.
    m_closeNotifySent = true;
    ERR_clear_error();
    SSL_shutdown(m_ssl);
    ERR_clear_error();
}

// Tells of decrypted bytes held inside OpenSSL, which polling the descriptor cannot show. After
// reading 100 bytes of a 300-byte record, 200 wait here even if the socket itself has nothing more
// to read.
bool CTlsSession::HasPending() const {
    return SSL_pending(m_ssl) > 0;
}
