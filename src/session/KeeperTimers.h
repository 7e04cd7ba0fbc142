// KeeperTimers: the clock and the one-shot timers a link keeper runs on. The keeper's own
// implementation runs on the calling thread's CEventLoop; tests give one whose time they move.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/Types.h"

class KeeperTimers {
public:
    using Task = std::function<void()>;

    virtual ~KeeperTimers() = default;
    // Runs task once, ms milliseconds from now; 0 runs it as soon as the current notification
    // (of a socket, a timer, a posted task) has returned. Returns an id, never 0.
    virtual UINT Start(UINT ms, Task task) = 0;
    // Cancels a task that has not run; nothing for an id that ran or is unknown. Safe inside the
    // task itself.
    virtual void Stop(UINT id) = 0;
    // Milliseconds of a monotonic clock.
    virtual uint64_t NowMs() = 0;
};

// Timers on CEventLoop::Current() of the calling thread (SetTimer, Post) and the steady clock.
// Tasks still pending when the object is destroyed never run.
std::shared_ptr<KeeperTimers> MakeEventLoopTimers();
