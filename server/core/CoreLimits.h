// The bounds and tuning constants of the core (ServerCore.h): what a caller may send and keep,
// group commit, store failures, slow commands, the removal of old history.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace qserver {

// A client name, and a caller's physical address (the routing field), in bytes.
constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxAddressBytes = 64;
// Clients on one caller's wait list, and served clients one session keeps for their scores.
constexpr size_t kMaxWaitList = 256;
constexpr size_t kMaxFinished = 32;
// Texts of a caller that may wait while its log-in is checked.
constexpr size_t kMaxHeldTexts = 64;
// Failed kiosk log-ins allowed in a row; after them each attempt waits (unchecked) twice as long
// as the one before, from 2 s up to kMaxKioskDelay, counted from the last failure.
constexpr int kKioskFailuresAllowed = 5;
constexpr time_t kMaxKioskDelay = 300;

// Store failures in a row (commands whose writes failed, groups whose commit failed) after which
// the core is read-only.
constexpr int kStoreFailuresBeforeReadOnly = 3;
// A command that takes longer than this (its text to its commit) is logged as slow, by default.
constexpr int64_t kDefaultSlowCommandMs = 250;
// The bounds of a group: its first command waits for the commit of the last, so a turn that read
// many commands (a burst of pipelined texts) is committed in parts.
constexpr size_t kMaxGroupCommands = 256;
constexpr int64_t kMaxGroupMs = 2;
// The events and scores one tick removes at most from the history past its retention: a batch is
// a short transaction that holds the commands back for one small batch only, and at one a second
// a year's backlog of a busy site (43 million rows a day) still goes within a day.
constexpr size_t kPruneBatchRows = 500;
// The booked appointments the core keeps (those not checked in, up to a day past their slot);
// a booking past it is refused as a limit.
constexpr size_t kMaxBookedAppointments = 100000;
// A booking code is good until this long after its slot (a patient later is not expected).
constexpr time_t kBookingCodeSeconds = 24 * 3600;

}  // namespace qserver
