#include "platform/Thread.h"

#include <errno.h>
#include <time.h>

#include <utility>

namespace {

thread_local DWORD t_lastError = 0;

std::function<void(DWORD)>& Sleeper() {
    static std::function<void(DWORD)> sleeper;
    return sleeper;
}

}  // namespace

void SetLastError(DWORD error) {
    t_lastError = error;
}

DWORD GetLastError() {
    return t_lastError;
}

void Sleep(DWORD milliseconds) {
    if (Sleeper()) {
        Sleeper()(milliseconds);
        return;
    }
    struct timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // A signal cuts the pause short; nanosleep has left the time still to sleep in remaining.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

void SetSleeper(std::function<void(DWORD)> sleeper) {
    Sleeper() = std::move(sleeper);
}
