// The loop is one level-triggered epoll set holding the sockets, one timerfd per timer and an
// eventfd for posted tasks. Each epoll entry carries a tag and a key instead of a pointer: the key
// is looked up again for every event, so a socket or timer that went away earlier in the same
// batch is simply not found.
#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/AsyncSocket.h"

namespace {

// Events taken per wait: what one turn delivers (a server groups the commands of a turn).
constexpr int kBatch = 256;

enum class Tag : uint64_t { Wake = 0, Timer = 1, Socket = 2, Watch = 3 };
constexpr int kTagShift = 62;
constexpr uint64_t kKeyMask = (uint64_t(1) << kTagShift) - 1;

uint64_t Pack(Tag tag, uint64_t key) {
    return (static_cast<uint64_t>(tag) << kTagShift) | key;
}
Tag TagOf(uint64_t data) {
    return static_cast<Tag>(data >> kTagShift);
}

}  // namespace

CEventLoop::CEventLoop() {
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Pack(Tag::Wake, 0);
    if (m_epoll < 0 || m_wake < 0 || ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event) != 0) {
        throw std::runtime_error("the event loop cannot get its descriptors");
    }
}

CEventLoop::~CEventLoop() {
    // A socket that outlives its loop (a static object, a thread that ends first) must not reach
    // back into it.
    for (auto& [key, socket] : m_sockets) {
        socket->m_loop = nullptr;
        socket->m_key = 0;
        socket->m_watched = 0;
    }
    for (auto& [id, timer] : m_timers) {
        ::close(timer.fd);
    }
    ::close(m_wake);
    ::close(m_epoll);
}

CEventLoop& CEventLoop::Current() {
    thread_local CEventLoop loop;
    return loop;
}

int CEventLoop::RunOnce(int timeoutMs) {
    epoll_event events[kBatch];
    int count = ::epoll_wait(m_epoll, events, kBatch, m_posted.empty() ? timeoutMs : 0);
    int delivered = 0;
    for (int i = 0; i < count; ++i) {
        const uint64_t data = events[i].data.u64;
        const uint64_t key = data & kKeyMask;
        switch (TagOf(data)) {
            case Tag::Timer:
                delivered += RunTimer(static_cast<UINT>(key));
                break;
            case Tag::Socket: {
                auto it = m_sockets.find(key);
                if (it != m_sockets.end()) {
                    delivered += it->second->Dispatch(events[i].events);
                }
                break;
            }
            case Tag::Watch:
                delivered += RunWatch(static_cast<UINT>(key));
                break;
            case Tag::Wake:
                break;  // the posted tasks run below in any case
        }
    }
    return delivered + RunPosted();
}

void CEventLoop::Run() {
    m_quit = false;
    while (!m_quit) {
        RunOnce(-1);
    }
}

void CEventLoop::Quit() {
    m_quit = true;
}

UINT CEventLoop::SetTimer(UINT periodMs, Callback callback) {
    if (periodMs == 0) {
        periodMs = 1;
    }
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    itimerspec period{};
    period.it_interval.tv_sec = periodMs / 1000;
    period.it_interval.tv_nsec = static_cast<long>(periodMs % 1000) * 1000000L;
    period.it_value = period.it_interval;
    while (m_nextTimer == 0 || m_timers.count(m_nextTimer) != 0) {
        ++m_nextTimer;
    }
    const UINT id = m_nextTimer++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Pack(Tag::Timer, id);
    if (::timerfd_settime(fd, 0, &period, nullptr) != 0 ||
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(fd);
        return 0;
    }
    m_timers[id] = Timer{fd, std::make_shared<Callback>(std::move(callback))};
    return id;
}

BOOL CEventLoop::KillTimer(UINT id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return FALSE;
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
    ::close(it->second.fd);
    m_timers.erase(it);
    return TRUE;
}

void CEventLoop::Post(Callback task) {
    m_posted.push_back(std::move(task));
    const uint64_t one = 1;
    // A full counter is still readable, which is all the wake-up needs.
    [[maybe_unused]] ssize_t written = ::write(m_wake, &one, sizeof one);
}

UINT CEventLoop::WatchDescriptor(int fd, Callback onReadable) {
    if (fd < 0) {
        return 0;
    }
    while (m_nextWatch == 0 || m_watches.count(m_nextWatch) != 0) {
        ++m_nextWatch;
    }
    const UINT id = m_nextWatch++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = Pack(Tag::Watch, id);
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
        return 0;
    }
    m_watches[id] = {fd, std::make_shared<Callback>(std::move(onReadable))};
    return id;
}

BOOL CEventLoop::UnwatchDescriptor(UINT id) {
    auto it = m_watches.find(id);
    if (it == m_watches.end()) {
        return FALSE;
    }
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
    m_watches.erase(it);
    return TRUE;
}

int CEventLoop::RunWatch(UINT id) {
    auto it = m_watches.find(id);
    if (it == m_watches.end()) {
        return 0;
    }
    std::shared_ptr<Callback> callback = it->second.second;
    (*callback)();
    return 1;
}

int CEventLoop::RunTimer(UINT id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return 0;
    }
    uint64_t expirations = 0;
    if (::read(it->second.fd, &expirations, sizeof expirations) != sizeof expirations) {
        return 0;  // not due after all (EAGAIN): a nested loop ran it already
    }
    std::shared_ptr<Callback> callback = it->second.callback;
    (*callback)();
    return 1;
}

int CEventLoop::RunPosted() {
    if (m_posted.empty()) {
        return 0;
    }
    uint64_t counter = 0;
    [[maybe_unused]] ssize_t got = ::read(m_wake, &counter, sizeof counter);
    // Tasks posted by these tasks wait for the next round (the write in Post wakes it).
    std::vector<Callback> tasks;
    tasks.swap(m_posted);
    for (Callback& task : tasks) {
        task();
    }
    return static_cast<int>(tasks.size());
}

void CEventLoop::Register(CAsyncSocket* socket) {
    socket->m_key = m_nextSocket++;
    socket->m_watched = 0;
    m_sockets[socket->m_key] = socket;
}

void CEventLoop::Unregister(CAsyncSocket* socket) {
    Watch(socket, 0);
    m_sockets.erase(socket->m_key);
    socket->m_key = 0;
}

void CEventLoop::Watch(CAsyncSocket* socket, uint32_t events) {
    if (events == socket->m_watched) {
        return;
    }
    if (events == 0) {
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, socket->m_fd, nullptr);
        socket->m_watched = 0;
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = Pack(Tag::Socket, socket->m_key);
    const int op = socket->m_watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(m_epoll, op, socket->m_fd, &event) == 0) {
        socket->m_watched = events;
    }
}
