// What the files of the core share and nothing outside core/ includes: its clocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

#include "platform/Time.h"

namespace qserver {

// The wall clock (CTime::GetCurrentTime, which the tests move) in seconds: the times of tickets,
// events, sessions and tokens.
inline time_t Now() {
    return CTime::GetCurrentTime().GetTime();
}

// The monotonic clock in milliseconds: the default clock of the log-in throttling and of a
// group's age (ServerCore::SetClock).
inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qserver
