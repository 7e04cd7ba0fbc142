// ScriptedPeer: the far end of a connection, played by a test: it writes framed texts (4-byte
// big-endian length, then the bytes) and reads the texts the library sent, with plain blocking
// system calls on its own descriptor, or, once AcceptTls succeeded, through OpenSSL as the server
// end of TLS (each SendBytes is then one write of records, so that a cut stays a cut).
#pragma once

#include <memory>
#include <string>

#include "varnet.h"

struct ssl_st;
struct ssl_ctx_st;

class ScriptedPeer {
public:
    // Takes over fd.
    explicit ScriptedPeer(int fd) : m_fd(fd) {}
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    // Writes text as one frame.
    void SendText(const CString& text);
    // Writes raw bytes (for cut frames and hostile prefixes).
    void SendBytes(const std::string& bytes);
    // Reads one whole frame, waiting up to timeoutMs; false when none arrived in time or the
    // stream ended.
    bool ReadText(CString& text, int timeoutMs = 1000);
    // Reads every frame that is already there (waiting up to timeoutMs for the first).
    std::vector<CString> ReadAll(int timeoutMs = 0);
    // True when the other end has closed (reads give end of stream; under TLS also a
    // close_notify, or the stream's end without it).
    bool SawEndOfStream(int timeoutMs = 1000);
    // Closes the connection (under TLS after a close_notify).
    void Close();
    // Resets the connection (RST, no close_notify).
    void Abort();
    int fd() const { return m_fd; }

    // Plays the server end of a TLS handshake with context, running the calling thread's event
    // loop meanwhile so that the library's end can answer. False when the handshake failed or
    // did not end within timeoutMs.
    bool AcceptTls(ssl_ctx_st* context, int timeoutMs = 3000);

private:
    bool Fill(size_t need, int timeoutMs);
    // One read of what is there, waiting up to timeoutMs: bytes appended (> 0), 0 at the end of
    // the stream, -1 when nothing came in time.
    int ReadSome(int timeoutMs);
    void WriteAll(const std::string& bytes);

    int m_fd;
    ssl_st* m_ssl = nullptr;
    std::string m_buffer;
};

enum class Transport { Plain, Tls };
const char* TransportName(Transport transport);

// Attaches socket to one end of a fresh connection (a socketpair; TCP over 127.0.0.1 when
// loopback) and returns the peer playing the other end. Over TLS the socket trusts
// TestPki::Shared() and the handshake is done (OnConnect(0) delivered) when this returns. Throws
// std::runtime_error when that cannot be.
std::unique_ptr<ScriptedPeer> LinkPeer(CAsyncSocket& socket, Transport transport,
                                       bool loopback = false);

// A connected pair of stream sockets (AF_UNIX); first goes to the library, second to the peer.
std::pair<int, int> MakeSocketPair();
// A connected pair of TCP sockets over 127.0.0.1 (an ephemeral port); first goes to the library,
// second to the peer.
std::pair<int, int> MakeLoopbackPair();
