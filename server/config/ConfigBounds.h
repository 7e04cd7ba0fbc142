// The bounds and texts that reading a configuration (ConfigParse.cpp) and checking it
// (ConfigValidate.cpp) share. Internal to config/: no other folder includes it.
#pragma once

#include <cstddef>
#include <string>

#include "config/Config.h"

namespace qserver {
namespace config_bounds {

struct LimitRange {
    const char* name;
    size_t Limits::*field;
    size_t min;
    size_t max;
};

inline constexpr size_t kMiB = 1024 * 1024;
// The ranges of the limits. A text is at most what the library receives; the send queue holds
// at least one text with its length.
inline const LimitRange kLimitRanges[] = {
    {"connections", &Limits::connections, 1, 65536},
    {"callers", &Limits::callers, 1, 65536},
    {"callersPerConnection", &Limits::callersPerConnection, 1, 4096},
    {"clients", &Limits::clients, 1, 1000000},
    {"maxTextBytes", &Limits::maxTextBytes, 256, kMiB},
    {"maxSendQueueBytes", &Limits::maxSendQueueBytes, 256 + 4, 1024 * kMiB},
    {"ticketsPerQueuePerMinute", &Limits::ticketsPerQueuePerMinute, 1, kMaxRate},
    {"maxPendingBytes", &Limits::maxPendingBytes, 256 + 4, 64 * 1024 * kMiB},
};

inline constexpr size_t kWeekSeconds = 7 * 24 * 3600;
// Bounds: a day at most for the grace, ten years for a token (beyond them the clock's sums stop
// meaning anything).
inline constexpr size_t kMaxGraceSeconds = 86400;
inline constexpr size_t kMaxTokenTtlSeconds = 315360000;

// Priority classes and the queues' fairness rules.
inline constexpr int kMaxPriorityRank = 100;
inline constexpr size_t kMaxInterleave = 100;
inline constexpr size_t kMaxAgingMinutes = 1440;
inline constexpr size_t kMaxChosenWorkerMinutes = 1440;
inline constexpr size_t kMaxMissedReturnAfter = 100;
inline constexpr size_t kMaxCheckInMinutes = 1440;
inline constexpr size_t kMaxNextToPrepare = 20;
// The languages a priority class may be named in.
inline constexpr const char* kPriorityNameLanguages[] = {"zh-CN", "en"};

inline constexpr const char* kHashHint =
    "; make one with `varnet-qserver --hash-password` (the password itself is never kept)";

inline std::string Quoted(const std::string& text) {
    return "\"" + text + "\"";
}

}  // namespace config_bounds
}  // namespace qserver
