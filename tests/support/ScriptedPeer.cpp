#include "support/ScriptedPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

ScriptedPeer::~ScriptedPeer() {
    Close();
}

void ScriptedPeer::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void ScriptedPeer::SendBytes(const std::string& bytes) {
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

bool ScriptedPeer::Fill(size_t need, int timeoutMs) {
    while (m_buffer.size() < need) {
        pollfd p{m_fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

bool ScriptedPeer::ReadText(CString& text, int timeoutMs) {
    if (!Fill(4, timeoutMs)) {
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(m_buffer.data());
    size_t n = (size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | size_t(b[3]);
    if (!Fill(4 + n, timeoutMs)) {
        return false;
    }
    text = CString(m_buffer.substr(4, n));
    m_buffer.erase(0, 4 + n);
    return true;
}

std::vector<CString> ScriptedPeer::ReadAll(int timeoutMs) {
    std::vector<CString> texts;
    CString text;
    while (ReadText(text, texts.empty() ? timeoutMs : 0)) {
        texts.push_back(text);
    }
    return texts;
}

bool ScriptedPeer::SawEndOfStream(int timeoutMs) {
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) {
            return false;
        }
        char chunk[4096];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
    }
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
