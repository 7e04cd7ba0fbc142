// CEventLoop: the stand-in for the GUI thread's message pump. One per thread.
//
// Sockets register with the loop of their thread; timers and posted tasks run on it. A host that
// has its own loop (GLib, Qt, libuv) watches the one descriptor GetPollFd() returns for
// readability and calls RunOnce(0) whenever it is readable; a host without one calls Run().
//
// Everything runs on the loop's thread, one notification at a time. A socket or a timer may be
// destroyed or killed from inside its own callback; the loop never touches it afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/Types.h"

class CAsyncSocket;

class CEventLoop {
public:
    using Callback = std::function<void()>;

    CEventLoop();
    // REQUIRES: no socket is registered any more.
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // The calling thread's loop, created on first use.
    static CEventLoop& Current();

    // Waits up to timeoutMs (-1: without limit, 0: not at all) for something to be ready, then
    // delivers every socket notification, due timer and posted task that is ready. Returns the
    // number delivered.
    int RunOnce(int timeoutMs);
    // Runs until Quit is called (from a callback).
    void Run();
    void Quit();

    // Calls callback every periodMs milliseconds (at least 1) until KillTimer; returns the timer id
    // (never 0), or 0 when the system refuses a timer. A timer that fell behind fires once.
    UINT SetTimer(UINT periodMs, Callback callback);
    // Stops a timer; FALSE when the id is not a running timer. Safe inside that timer's callback.
    BOOL KillTimer(UINT id);
    // Runs task once on a later RunOnce, after the notifications of the current one: the way to
    // free an object whose own callback is still on the stack.
    void Post(Callback task);

    // Calls onReadable whenever fd is readable (level-triggered: again on every RunOnce while it
    // stays readable) until UnwatchDescriptor; returns the watch id (never 0), or 0 when the
    // system refuses. The descriptor stays the caller's: the loop never reads or closes it, and
    // the caller unwatches it before closing it. This is how a library with its own descriptor
    // (an embedded HTTP server's epoll set) runs on the loop.
    UINT WatchDescriptor(int fd, Callback onReadable);
    // Stops a watch; FALSE when the id is not a watch. Safe inside that watch's callback.
    BOOL UnwatchDescriptor(UINT id);

    // One descriptor that becomes readable whenever RunOnce has something to deliver.
    int GetPollFd() const { return m_epoll; }

private:
    friend class CAsyncSocket;
    struct Timer {
        int fd;
        // Shared with a run of the callback in progress, which may kill its own timer.
        std::shared_ptr<Callback> callback;
    };

    // Sockets with a descriptor are registered under a key that is never reused, so that an
    // event of a socket destroyed earlier in the same batch finds nothing.
    void Register(CAsyncSocket* socket);
    void Unregister(CAsyncSocket* socket);
    // Sets the epoll events the socket is watched for; 0 stops watching it.
    void Watch(CAsyncSocket* socket, uint32_t events);
    int RunTimer(UINT id);
    int RunWatch(UINT id);
    int RunPosted();

    int m_epoll = -1;
    int m_wake = -1;  // eventfd, readable while posted tasks wait
    bool m_quit = false;
    UINT m_nextTimer = 1;
    uint64_t m_nextSocket = 1;
    std::map<UINT, Timer> m_timers;
    UINT m_nextWatch = 1;
    // A watch shares its callback with a run in progress, like a timer.
    std::map<UINT, std::pair<int, std::shared_ptr<Callback>>> m_watches;
    std::map<uint64_t, CAsyncSocket*> m_sockets;  // by registration key
    std::vector<Callback> m_posted;
};
