/*
 * Puts calls in a line and lets one announcement at a time out of it, given the caller's clock.
 * Add numbers a call and appends it, Next moves the front one to the screen once the previous hold
 * has run out, and Hold then stretches that hold to the audio's length. The same call is copied
 * into the current, per-room and recent records, which therefore have to be kept in step.
 */
#include "CallSchedule.h"

#include <algorithm>
#include <cstdio>

namespace board {

namespace {

// Silence between the end of one announcement's audio and the next.
constexpr uint32_t kGapMs = 400;

}  // namespace

CallSchedule::CallSchedule(size_t lastN, uint32_t minDisplayMs, size_t maxPending)
    : m_lastN(lastN), m_minDisplayMs(minDisplayMs), m_maxPending(std::max<size_t>(1, maxPending)) {}

Call CallSchedule::Add(Call call) {
    call.seq = m_nextSeq++;
    auto shown = m_rooms.find(call.roomAddress);
    bool again = shown != m_rooms.end() && shown->second.ticket == call.ticket;
    // The queue runs from oldest to newest, so the last match decides. If a room shows A1 while A2
    // waits for it, a new call of A1 is not "again", because A2 comes in between.
    for (const Call& waiting : m_pending) {
        if (waiting.roomAddress == call.roomAddress) {
            again = waiting.ticket == call.ticket;  // the latest one waiting for that room counts
        }
    }
    call.again = again;
    if (m_pending.size() == m_maxPending) {
        std::fprintf(stderr,
                     "varnet-board: %zu calls wait to be announced; the call of %s dropped\n",
                     m_pending.size(), m_pending.front().ticket.c_str());
        // The queue holds at least one call here, since the constructor raises a maxPending of 0
        // to 1.
        m_pending.pop_front();
    }
    m_pending.push_back(std::move(call));
    return m_pending.back();
}

std::optional<Call> CallSchedule::Next(int64_t nowMs) {
    if (m_pending.empty()) {
        return std::nullopt;
    }
    // The end of the hold is exclusive: shown at 1000 with a hold of 5000, the call blocks the
    // next one at 5999 and no longer at 6000.
    if (m_current && nowMs < m_current->shownAtMs + static_cast<int64_t>(m_current->holdMs)) {
        return std::nullopt;
    }
    Call call = std::move(m_pending.front());
    m_pending.pop_front();
    call.shownAtMs = nowMs;
    // A provisional hold, until Hold learns the audio's length.
    call.holdMs = m_minDisplayMs;
    m_current = call;
    m_rooms[call.roomAddress] = call;
    m_recent.push_front(call);
    while (m_recent.size() > m_lastN) {
        m_recent.pop_back();
    }
    return call;
}

uint32_t CallSchedule::Hold(uint32_t audioMs) {
    if (!m_current) {
        return 0;
    }
    // With a minimum of 5000, audio of 3000 ms gives 3400 and so holds 5000, while audio of 6200
    // ms holds 6600.
    m_current->holdMs = std::max(m_minDisplayMs, audioMs + kGapMs);
    m_rooms[m_current->roomAddress].holdMs = m_current->holdMs;
    // The recent list may be empty when lastN is 0, and the sequence number confirms that its
    // front is the current call.
    if (!m_recent.empty() && m_recent.front().seq == m_current->seq) {
        m_recent.front().holdMs = m_current->holdMs;
    }
    return m_current->holdMs;
}

bool CallSchedule::CalledAnother(const std::string& roomAddress) const {
    auto shown = m_rooms.find(roomAddress);
    for (const Call& waiting : m_pending) {
        if (waiting.roomAddress == roomAddress &&
            (shown == m_rooms.end() || waiting.ticket != shown->second.ticket)) {
            return true;
        }
    }
    return false;
}

const Call* CallSchedule::Current(int64_t nowMs) const {
    if (m_current && nowMs < m_current->shownAtMs + static_cast<int64_t>(m_current->holdMs)) {
        return &*m_current;
    }
    return nullptr;
}

}  // namespace board
