// What the files of the core share and nothing outside core/ includes: its clocks (the wall
// clock here; the monotonic one, SteadyMs, the default of the log-in throttling and of a group's
// age, from base/SteadyClock.h).
#pragma once

#include <cstdint>
#include <ctime>

#include "base/SteadyClock.h"
#include "platform/Time.h"

namespace qserver {

// The wall clock (CTime::GetCurrentTime, which the tests move) in seconds: the times of tickets,
// events, sessions and tokens.
inline time_t Now() {
    return CTime::GetCurrentTime().GetTime();
}

}  // namespace qserver
