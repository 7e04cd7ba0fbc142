// board::CallSchedule: what a hall board shows, apart from any I/O. Calls heard from the server
// wait in order; one announcement runs at a time, and the next begins only when the one before
// has been on screen for its hold time (at least the minimum display time, and long enough for its
// audio), so that announcements never overlap and every call is seen even in a burst.
//
// Times are milliseconds of a monotonic clock given by the caller (tests give their own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace board {

struct LedPiece {
    std::string text;
    uint32_t color = 0xFFFFFFFF;  // 0xFFFFFFFF: the display's default colour
};

struct Call {
    uint64_t seq = 0;  // set by Add, growing
    std::string ticket;
    std::string name;  // as the board shows it (masked)
    std::string room;  // the calling desk's name
    std::string roomAddress;
    std::string queueId;
    std::string priority;       // the ticket's priority class as the server said; empty: none
    bool booked = false;        // a booked patient checked in (the server's /Booked)
    std::vector<LedPiece> led;  // the main LED text the library composed for the call
    bool again = false;         // the room calls the ticket it showed or announces already
    int64_t heardAtMs = 0;
    int64_t shownAtMs = 0;
    uint32_t holdMs = 0;
};

class CallSchedule {
public:
    // At most maxPending calls wait (the oldest is dropped past it, and logged); lastN calls are
    // kept as the recent ones.
    CallSchedule(size_t lastN, uint32_t minDisplayMs, size_t maxPending = 64);

    // Queues a call; returns it as queued, with its sequence number, and marked "again" when its
    // room shows or waits to announce the same ticket.
    Call Add(Call call);
    // The call whose announcement begins at nowMs, when the one before has had its hold time.
    // It becomes the room's current call and the newest recent one. REQUIRES: Hold is called for
    // it before the next Next.
    std::optional<Call> Next(int64_t nowMs);
    // Sets the hold time of the announcement that began last: audioMs plus a pause, and never
    // less than the minimum display time.
    uint32_t Hold(uint32_t audioMs);

    // The announcement on screen now (begun and within its hold time), if any.
    const Call* Current(int64_t nowMs) const;
    // Every room's latest call, by room address.
    const std::map<std::string, Call>& Rooms() const { return m_rooms; }
    // The last calls shown, newest first, at most lastN.
    const std::deque<Call>& Recent() const { return m_recent; }
    size_t Pending() const { return m_pending.size(); }
    // Whether a call of another ticket than the room's latest one waits to be announced for
    // the room: the room's latest patient is no longer the one it serves.
    bool CalledAnother(const std::string& roomAddress) const;
    uint32_t MinDisplayMs() const { return m_minDisplayMs; }

private:
    size_t m_lastN;
    uint32_t m_minDisplayMs;
    size_t m_maxPending;
    uint64_t m_nextSeq = 1;
    std::deque<Call> m_pending;
    std::map<std::string, Call> m_rooms;
    std::deque<Call> m_recent;
    std::optional<Call> m_current;
};

}  // namespace board
