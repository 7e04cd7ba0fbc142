// ServerCore's daily reset (ServerCore.h, Config.h's DailyResetConfig): once a day, at the
// configured hour, the waiting tickets of the day before expire and the ticket numbers begin
// again.
#include <vector>

#include "base/Log.h"
#include "core/ServerCore.h"
#include "platform/Time.h"

namespace qserver {

namespace {

// The key of the store's counters that holds the day of the last daily reset (yyyymmdd); never a
// queue id (those are digits only).
constexpr const char* kResetDayCounter = "day";

// yyyymmdd of a local time.
int DayNumber(const CTime& time) {
    return time.GetYear() * 10000 + time.GetMonth() * 100 + time.GetDay();
}

}  // namespace

CTime ServerCore::HourBoundary(const CTime& now, size_t hour) {
    CTime boundary(now.GetYear(), now.GetMonth(), now.GetDay(), static_cast<int>(hour), 0, 0);
    if (boundary > now) {
        // The hour has not come today: the day of service began at it yesterday.
        boundary =
            CTime(now.GetYear(), now.GetMonth(), now.GetDay() - 1, static_cast<int>(hour), 0, 0);
    }
    return boundary;
}

void ServerCore::DailyReset() {
    const DailyResetConfig& reset = m_config->dailyReset;
    if (!reset.enabled) {
        return;
    }
    const CTime now = CTime::GetCurrentTime();
    const CTime boundary = HourBoundary(now, reset.hour);
    const int day = DayNumber(boundary);
    auto last = m_counters.find(kResetDayCounter);
    if (last != m_counters.end() && last->second >= day) {
        return;
    }
    BeginCommand();
    std::vector<Ticket*> expired;
    for (auto& [id, ticket] : m_tickets) {
        if (!ticket.held && ticket.arrivedAt < boundary.GetTime()) {
            expired.push_back(&ticket);
        }
    }
    for (Ticket* ticket : expired) {
        Take(*ticket);
        Log(*ticket, "expired", ticket->place, "");
        Close(*ticket);
    }
    size_t counters = 0;
    for (auto& [queueId, counter] : m_counters) {
        if (queueId != kResetDayCounter && counter != 0) {
            m_journal.KeepValue(counter);
            counter = 0;
            Write().SetCounter(queueId, 0);
            ++counters;
        }
    }
    m_journal.KeepEntry(m_counters, kResetDayCounter);
    m_counters[kResetDayCounter] = day;
    Write().SetCounter(kResetDayCounter, day);
    const bool applied = EndCommand(-1, "");
    m_metrics.lastDailyResetAt = static_cast<int64_t>(now.GetTime());
    m_metrics.lastDailyResetApplied = applied;
    if (applied) {
        qserver::Log(LogLevel::Info, "daily_reset")
            .Add("day", day)
            .Add("hour", reset.hour)
            .Add("expired", expired.size())
            .Add("counters", counters);
    }
}

}  // namespace qserver
