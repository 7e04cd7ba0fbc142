// ScriptedPeer: the far end of a connection, played by a test: it writes framed texts (4-byte
// big-endian length, then the bytes) and reads the texts the library sent, with plain blocking
// system calls on its own descriptor.
#pragma once

#include <string>

#include "varnet.h"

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
    // True when the other end has closed (reads give end of stream).
    bool SawEndOfStream(int timeoutMs = 1000);
    void Close();
    int fd() const { return m_fd; }

private:
    bool Fill(size_t need, int timeoutMs);

    int m_fd;
    std::string m_buffer;
};

// A connected pair of stream sockets (AF_UNIX); first goes to the library, second to the peer.
std::pair<int, int> MakeSocketPair();
// A connected pair of TCP sockets over 127.0.0.1 (an ephemeral port); first goes to the library,
// second to the peer.
std::pair<int, int> MakeLoopbackPair();
