// FuzzWorld: a desk as the fuzz targets drive it. Two callers share one caller socket attached to
// a socketpair whose far end the target plays as the server. The first caller is logged in, holds
// the queues A01, A02 and A03 with waiting clients, attached queues with list controls, and two
// clients of its own; the second is logged in without queues. The host window deletes the media
// messages it receives, forgets released callers, and may react to a notification by calling the
// library (a reaction chosen by the target).
//
// Everything the world made is given back when it is destroyed, whatever the target did to it:
// callers that released themselves and a socket that deleted itself are not touched again.
//
// With VARNET_FUZZ_TLS=1 in the environment the connection runs over TLS: the library's socket
// verifies a server certificate of an authority made at start (once per process), the far end is
// OpenSSL's server end, and the bytes a target feeds are that end's application data, so the
// same inputs reach the framing through TLS records.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "varnet.h"

class FuzzWorld {
public:
    static constexpr int kCallers = 2;

    FuzzWorld();
    ~FuzzWorld();
    FuzzWorld(const FuzzWorld&) = delete;
    FuzzWorld& operator=(const FuzzWorld&) = delete;

    // The caller at index, or null once it released itself (or the world released it).
    CCaller* caller(int index) { return m_live[index] ? m_callers[index] : nullptr; }
    static const char* Address(int index);
    // The socket, or null once it deleted itself.
    CCallerSocket* socket();

    // Writes raw bytes from the server's end and runs the loop until the library has read them
    // (or the connection is gone). Whatever the library sent meanwhile is read and dropped.
    void FeedBytes(const char* bytes, size_t length);
    // Sends one framed text routed to caller index.
    void FeedEvent(int index, const std::string& event);
    // Hands one text routed to caller index straight to the socket's OnProcess, as the framing
    // layer does (faster than through the connection), then runs the loop.
    void Deliver(int index, const std::string& event);
    // The server's end closes the connection; the loop runs until the socket handled it.
    void CloseFromServer();
    // Runs the loop until nothing more is ready.
    void Pump();

    // Called inside every notification to a caller's host window (after the world's own
    // bookkeeping), with the caller's index; may call the library. Not called for the release
    // notification, after which the caller must not be used.
    std::function<void(int index, UINT message, WPARAM wParam)> reaction;

private:
    class Window;
    class Socket;
    void DrainPeer();
    // The far end's writes and reads, through TLS when it is on: bytes moved, or -1 (nothing now
    // or the end).
    long PeerWrite(const char* bytes, size_t length);
    long PeerRead(char* buffer, size_t length);
    // Runs the TLS handshake of the two ends to its end; aborts when it fails.
    void HandshakeOverTls();

    std::vector<Window*> m_windows;
    CPtrList m_list;
    CCaller* m_callers[kCallers] = {};
    bool m_live[kCallers] = {};
    Socket* m_socket = nullptr;
    bool m_socketGone = false;
    int m_peer = -1;
    int m_libraryFd = -1;
    struct ssl_st* m_peerTls = nullptr;  // the far end's TLS session; null: plain
};

// True when the fuzz targets run their connection over TLS (VARNET_FUZZ_TLS=1).
bool FuzzOverTls();

// The 4-byte big-endian length prefix followed by text.
std::string Frame(const std::string& text);
