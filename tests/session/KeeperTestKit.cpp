/*
 * Runs timers on a clock that moves only when told to, and plays the accepting end of a TCP link
 * on loopback. Started tasks wait in a map and run inside the call that advances the clock, on the
 * caller's thread. The listener polls for a connection and calls the given pump between polls, so
 * one thread can drive both ends.
 */
#include "session/KeeperTestKit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

UINT ManualTimers::Start(UINT ms, Task task) {
    const UINT id = m_next++;
    m_tasks[id] = Entry{m_now + ms, m_order++, std::move(task)};
    m_started.push_back(ms);
    return id;
}

void ManualTimers::Stop(UINT id) {
    m_tasks.erase(id);
}

// Among due timers the earliest started runs first, whatever their due times: after Start(100) and
// Start(50), Advance(100) runs the 100 ms task first.
void ManualTimers::RunDue() {
    for (;;) {
        auto first = m_tasks.end();
        for (auto it = m_tasks.begin(); it != m_tasks.end(); ++it) {
            if (it->second.due <= m_now &&
                (first == m_tasks.end() || it->second.order < first->second.order)) {
                first = it;
            }
        }
        if (first == m_tasks.end()) {
            return;
        }
        // The task is moved out and its entry erased before the call, since it may start or stop
        // timers and so change the map. The search then begins afresh, so a 0 ms timer it starts
        // runs in this same call.
        Task task = std::move(first->second.task);
        m_tasks.erase(first);
        task();
    }
}

bool ManualTimers::AdvanceToNext() {
    if (m_tasks.empty()) {
        return false;
    }
    uint64_t due = UINT64_MAX;
    for (const auto& entry : m_tasks) {
        due = std::min(due, entry.second.due);
    }
    m_now = std::max(m_now, due);
    RunDue();
    return true;
}

void ManualTimers::Advance(uint64_t ms) {
    m_now += ms;
    RunDue();
}

namespace {

sockaddr_in Loopback(UINT port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

TestListener::TestListener() {
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname reads back.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        listen(m_fd, 16) == 0 &&
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_port = ntohs(address.sin_port);
    }
}

TestListener::~TestListener() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

std::unique_ptr<ScriptedPeer> TestListener::Accept(const std::function<void()>& pump,
                                                   int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd watch{m_fd, POLLIN, 0};
        // A zero timeout keeps poll from blocking, so pump gets its turn.
        if (poll(&watch, 1, 0) > 0) {
            const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                return std::make_unique<ScriptedPeer>(fd);
            }
        }
        pump();
    }
    return nullptr;
}

UINT ClosedPort() {
    TestListener listener;
    return listener.Port();  // closed when the listener goes
}

CString LoginAnswer(const char* address, const char* userId, const char* token) {
    std::string text = std::string("/CallerAddr ") + address + " /Data Login/UserId " + userId;
    // An empty token leaves out both resume fields.
    if (*token != '\0') {
        text += std::string("/ResumeToken ") + token + "/ResumeTtl 600";
    }
    text +=
        std::string("/`login`/Name Room/CallName Room one/LcdAddr 11/ScoreAddr 21/QueueIds 01") +
        "`login`/Id " + userId + "/Name Dr. Wang/QueueIds 01";
    return CString(text);
}
