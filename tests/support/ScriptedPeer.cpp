/*
 * Drives the far end of a connection on the same thread as the library under test. Outgoing text
 * is framed and sent raw or through OpenSSL, depending on whether m_ssl is set; incoming bytes
 * gather in m_buffer, from which whole frames are cut. LinkPeer builds a socket pair, gives one
 * descriptor to the library's socket and the other to a peer. Because both ends share a thread,
 * the TLS handshake and TLS writes run the event loop between attempts, so that the library's end
 * can answer.
 */
#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

#include "platform/EventLoop.h"
#include "support/TestPki.h"

namespace {

// Waits up to timeoutMs for the descriptor to be ready for events; false when it was not.
bool WaitFor(int fd, short events, int timeoutMs) {
    // An interrupted poll starts again with the full timeout. A hang-up or socket error also makes
    // poll return above zero, so the caller goes on to its read or write and learns the outcome
    // there.
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r > 0;
    }
}

}  // namespace

ScriptedPeer::~ScriptedPeer() {
    Close();
}

// Can be called twice, as the destructor does after an explicit Close: both members are reset once
// released. SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and
// the second block must. Clearing the error queue keeps a failed shutdown from colouring later
// OpenSSL calls on this thread.
void ScriptedPeer::Close() {
    if (m_ssl != nullptr) {
        SSL_shutdown(m_ssl);
        SSL_free(m_ssl);
        m_ssl = nullptr;
        ERR_clear_error();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void ScriptedPeer::Abort() {
    // Lingering switched on with a time of zero makes close on a TCP socket send RST instead of
    // the orderly FIN.
    const linger abort{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // Freed and nulled before Close, which would otherwise call SSL_shutdown and send a
    // close_notify ahead of the reset. Without TLS the pointer is null, which SSL_free accepts.
    SSL_free(m_ssl);
    m_ssl = nullptr;
    Close();
}

bool ScriptedPeer::AcceptTls(ssl_ctx_st* context, int timeoutMs) {
    // OpenSSL's socket BIO writes without MSG_NOSIGNAL: a close_notify to a library end that
    // closed first must fail with EPIPE, not end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    // A blocking SSL_accept would hold the thread that the library's end needs for its own half of
    // the handshake. The descriptor stays non-blocking afterwards, which the TLS branches of
    // WriteAll and ReadSome rely on.
    const int flags = ::fcntl(m_fd, F_GETFL);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
    m_ssl = SSL_new(context);
    SSL_set_fd(m_ssl, m_fd);
    // Partial writes let SSL_write_ex report success after some of the records, so WriteAll
    // advances by the count it gets back.
    SSL_set_mode(m_ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier
        // call could turn a plain "want read" into a failure.
        ERR_clear_error();
        const int r = SSL_accept(m_ssl);
        if (r == 1) {
            return true;
        }
        const int error = SSL_get_error(m_ssl, r);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
            std::chrono::steady_clock::now() > deadline) {
            ERR_clear_error();
            return false;
        }
        CEventLoop::Current().RunOnce(5);
    }
}

// Loops until OpenSSL has taken every byte. On a failed attempt done stays put, so the retry
// passes the same bytes again, as OpenSSL requires.
void ScriptedPeer::WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ERR_clear_error();
        size_t n = 0;
        if (SSL_write_ex(m_ssl, bytes.data() + done, bytes.size() - done, &n) == 1) {
            done += n;
            continue;
        }
        const int error = SSL_get_error(m_ssl, 0);
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) {
            throw std::runtime_error("peer TLS write failed");
        }
        // The library's end reads on its loop: let it, or a large write would never drain.
        if (!WaitFor(m_fd, POLLOUT, 5)) {
            CEventLoop::Current().RunOnce(5);
        }
    }
}

// Both branches append to m_buffer and report alike, so Fill and SawEndOfStream need not know the
// transport. timeoutMs bounds each wait, and a retry waits afresh.
int ScriptedPeer::ReadSome(int timeoutMs) {
    char chunk[65536];
    for (;;) {
        if (m_ssl == nullptr) {
            if (!WaitFor(m_fd, POLLIN, timeoutMs)) {
                return -1;
            }
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                // A reset counts as the end of the stream, just like an orderly close, where recv
                // gives 0 and the lines below append nothing and return 0.
                return errno == ECONNRESET ? 0 : -1;
            }
            m_buffer.append(chunk, static_cast<size_t>(n));
            return static_cast<int>(n);
        }
        ERR_clear_error();
        size_t n = 0;
        // Reading comes before polling because OpenSSL may already hold decrypted bytes while the
        // socket itself shows nothing to read.
        if (SSL_read_ex(m_ssl, chunk, sizeof chunk, &n) == 1) {
            m_buffer.append(chunk, n);
            return static_cast<int>(n);
        }
        const int error = SSL_get_error(m_ssl, 0);
        ERR_clear_error();
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The direction to wait for comes from OpenSSL: a TLS read can need to write first.
            if (!WaitFor(m_fd, error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeoutMs)) {
                return -1;
            }
            continue;
        }
        // close_notify, the stream's end without it, or a reset: the end of the stream.
        return 0;
    }
}

void ScriptedPeer::SendBytes(const std::string& bytes) {
    if (m_ssl != nullptr) {
        WriteAll(bytes);
        return;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw std::runtime_error("peer write failed");
        }
        done += static_cast<size_t>(n);
    }
}

// The length goes out high byte first: a body of 258 bytes gets the prefix 0, 0, 1, 2. Prefix and
// body are joined so that they leave in one SendBytes call.
void ScriptedPeer::SendText(const CString& text) {
    const std::string& body = text.Str();
    uint32_t n = static_cast<uint32_t>(body.size());
    std::string frame;
    frame.push_back(static_cast<char>(n >> 24));
    frame.push_back(static_cast<char>(n >> 16));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n));
    frame += body;
    SendBytes(frame);
}

// need is the total wanted in m_buffer, not the number of bytes to add. On failure the bytes that
// did arrive stay there, so a later call carries on from them.
bool ScriptedPeer::Fill(size_t need, int timeoutMs) {
    while (m_buffer.size() < need) {
        if (ReadSome(timeoutMs) <= 0) {
            return false;
        }
    }
    return true;
}

bool ScriptedPeer::ReadText(CString& text, int timeoutMs) {
    if (!Fill(4, timeoutMs)) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(m_buffer.data());
    // Going through unsigned char keeps bytes above 127 from being sign-extended. n is worked out
    // before the second Fill, which may reallocate m_buffer and leave b dangling.
    size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
    if (!Fill(4 + n, timeoutMs)) {
        return false;
    }
    text = CString(m_buffer.substr(4, n));
    // Prefix and body are removed together, only once both are complete; bytes of a following
    // frame stay for the next call.
    m_buffer.erase(0, 4 + n);
    return true;
}

std::vector<CString> ScriptedPeer::ReadAll(int timeoutMs) {
    std::vector<CString> texts;
    CString text;
    // Once one frame is in, the timeout drops to 0, so later frames are taken only if their bytes
    // are already there.
    while (ReadText(text, texts.empty() ? timeoutMs : 0)) {
        texts.push_back(text);
    }
    return texts;
}

// Data still in flight is read past and kept in m_buffer, where ReadText can find it later.
bool ScriptedPeer::SawEndOfStream(int timeoutMs) {
    for (;;) {
        const int n = ReadSome(timeoutMs);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

const char* TransportName(Transport transport) {
    return transport == Transport::Tls ? "Tls" : "Plain";
}

std::unique_ptr<ScriptedPeer> LinkPeer(CAsyncSocket& socket, Transport transport, bool loopback) {
    auto [mine, theirs] = loopback ? MakeLoopbackPair() : MakeSocketPair();
    if (transport == Transport::Tls && !socket.SetTls(TestPki::Shared().ClientOptions())) {
        throw std::runtime_error("the test authority is not accepted: " + socket.GetTlsError());
    }
    // TLS options are set before attaching, and attaching comes before AcceptTls, whose event loop
    // runs need the library's end to be on the connection.
    if (!socket.Attach(mine)) {
        throw std::runtime_error("cannot attach the socket");
    }
    auto peer = std::make_unique<ScriptedPeer>(theirs);
    if (transport == Transport::Tls &&
        !peer->AcceptTls(TestPki::Shared().ServerContext()->Handle())) {
        throw std::runtime_error("the TLS handshake failed: " + socket.GetTlsError());
    }
    return peer;
}

std::pair<int, int> MakeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        throw std::runtime_error("socketpair failed");
    }
    return {fds[0], fds[1]};
}

std::pair<int, int> MakeLoopbackPair() {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("loopback listener failed");
    }
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the connection into the listen backlog, so connect returns before
    // accept is called and one thread can do both. The port was left 0 for bind to choose, and
    // getsockname wrote the chosen one into addr.
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        throw std::runtime_error("loopback connect failed");
    }
    int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (server < 0) {
        throw std::runtime_error("loopback accept failed");
    }
    return {client, server};
}
