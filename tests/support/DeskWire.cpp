/*
 * Lets a test act as a desk over a loopback TCP connection, exchanging texts through a scripted
 * peer. A question is sent with its routing field in front, then texts are read and dropped until
 * one has a wanted kind in its /Data field. One steady-clock budget covers the whole wait.
 */
#include "support/DeskWire.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "varnet.h"

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

std::unique_ptr<ScriptedPeer> ConnectToServer(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return nullptr;
    }
    return std::make_unique<ScriptedPeer>(fd);
}

std::string WireField(const std::string& text, const char* key) {
    return GetStrValue(CString(text), CString(key)).Str();
}

std::string AwaitKind(ScriptedPeer& peer, const std::set<std::string>& kinds, int timeoutMs) {
    const auto start = Clock::now();
    for (;;) {
        // Skipped texts use up the same budget: with 5000 ms, one read after 1200 ms leaves 3800
        // for the next.
        const int left = static_cast<int>(timeoutMs - MsSince(start));
        CString text;
        if (left <= 0 || !peer.ReadText(text, left)) {
            return {};
        }
        const std::string kind = WireField(text.Str(), "/Data");
        // An "Error" ends the wait even when not asked for, so callers must check which kind they
        // got.
        if (kind == "Error" || kinds.count(kind) != 0) {
            return text.Str();
        }
    }
}

std::string AskServer(ScriptedPeer& peer, const std::string& address, const std::string& text,
                      const std::set<std::string>& kinds) {
    peer.SendText(CString(("/CallerAddr " + address + " " + text).c_str()));
    return AwaitKind(peer, kinds);
}
