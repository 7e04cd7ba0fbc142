// The monotonic clock of the server, in milliseconds: what time-outs, ages and durations are
// measured on (never the wall clock, which an operator or NTP may move). Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace qserver {

inline int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace qserver
