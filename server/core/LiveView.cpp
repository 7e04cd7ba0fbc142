// ServerCore's live view of the floor for the supervisor (ServerCore.h, LiveFloor) and the
// console's alerts.
//
// The waits of the calls and the services ended are counted from the events the commands write,
// with the report's rules (store/DaySummary.h, TicketVisits), so that the live view and the
// report of the same hour agree. An event is counted once its group committed: a command taken
// back takes its events out of m_liveEvents with it. At the start the events of the day of
// service (and of the last hour, when the day began less than an hour ago) are read back from
// the store, so that a restart keeps the figures.
//
// Each queue keeps the calls of the last hour by minute of the clock (at most 60 entries,
// whatever the rate), so the view costs the same in a busy hour as in a quiet one.
#include <algorithm>
#include <string>
#include <vector>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "store/DaySummary.h"

namespace qserver {

namespace {

constexpr time_t kHourSeconds = 3600;
constexpr time_t kMinuteSeconds = 60;

// The first minute (as a multiple of 60 s) still within the hour before now.
time_t FirstMinuteOfHour(time_t now) {
    return now / kMinuteSeconds * kMinuteSeconds - kHourSeconds + kMinuteSeconds;
}

}  // namespace

time_t ServerCore::ServiceDayStart(time_t now) const {
    const DailyResetConfig& reset = m_config->dailyReset;
    return reset.enabled ? HourBoundary(CTime(now), reset.hour).GetTime() : LocalDayStart(now);
}

void ServerCore::RollServiceDay(time_t now) {
    const time_t day = ServiceDayStart(now);
    if (day == m_serviceDay) {
        return;
    }
    m_serviceDay = day;
    for (auto& [queueId, counts] : m_live) {
        counts.servedToday = 0;
    }
}

void ServerCore::NoteLiveEvent(const TicketEvent& event) {
    m_liveEvents.push_back(event);
    m_journal.OnUndo([this] { m_liveEvents.pop_back(); });
}

void ServerCore::FoldLive() {
    if (m_groupOpen) {
        return;  // what the open group wrote may still be taken back
    }
    const time_t now = Now();
    RollServiceDay(now);
    const time_t firstMinute = FirstMinuteOfHour(now);
    for (const TicketEvent& event : m_liveEvents) {
        const EventFigure figure = m_liveVisits.Add(event);
        LiveCounts& counts = m_live[event.queueId];
        if (figure.kind == EventFigure::Kind::Call && event.at >= firstMinute) {
            const time_t minute = event.at / kMinuteSeconds * kMinuteSeconds;
            if (counts.lastHour.empty() || counts.lastHour.back().minute < minute) {
                counts.lastHour.push_back({minute, 0, 0});
            }
            CallMinute& bucket = counts.lastHour.back();
            ++bucket.calls;
            bucket.waitSeconds += std::max<long long>(figure.seconds, 0);
        } else if (figure.kind == EventFigure::Kind::Served && event.at >= m_serviceDay) {
            ++counts.servedToday;
        }
    }
    m_liveEvents.clear();
    for (auto& [queueId, counts] : m_live) {
        while (!counts.lastHour.empty() && counts.lastHour.front().minute < firstMinute) {
            counts.lastHour.pop_front();
        }
    }
}

void ServerCore::RestoreLive() {
    const time_t now = Now();
    m_serviceDay = ServiceDayStart(now);
    m_live.clear();
    m_liveEvents.clear();
    m_liveVisits = TicketVisits();
    // The open tickets' visits as far as the model knows them (since their issue); the store's
    // events of the range then tell the later arrivals (transfers, returns).
    for (const auto& [id, ticket] : m_tickets) {
        m_liveVisits.Add({ticket.uid, "arrived", ticket.lastQueueId, "", ticket.arrivedAt});
    }
    const time_t from = std::min(m_serviceDay, FirstMinuteOfHour(now));
    m_liveEvents = m_store.EventsOfTicketsBetween(from, 0);
    if (!m_store.Error().empty() && m_liveEvents.empty()) {
        qserver::Log(LogLevel::Warn, "live_restore_failed")
            .Add("error", m_store.Error())
            .Add("effect", "the live view counts from now");
    }
    // Events before the range only set the visits up (FoldLive counts by each event's time).
    FoldLive();
}

ServerCore::LiveFloor ServerCore::Live() {
    FoldLive();
    LiveFloor floor;
    floor.at = Now();
    const time_t firstMinute = FirstMinuteOfHour(floor.at);
    for (const QueueConfig& config : m_config->queues) {
        LiveQueue& queue = floor.queues.emplace_back();
        queue.id = config.id;
        queue.name = config.name;
        const auto runtime = m_queues.find(config.id);
        queue.waiting = runtime == m_queues.end() ? 0 : runtime->second.waiting.size();
        queue.oldestWaitSeconds = OldestWait(config.id);
        const auto counts = m_live.find(config.id);
        if (counts == m_live.end()) {
            continue;
        }
        long long waits = 0;
        for (const CallMinute& minute : counts->second.lastHour) {
            if (minute.minute >= firstMinute) {
                queue.callsLastHour += minute.calls;
                waits += minute.waitSeconds;
            }
        }
        if (queue.callsLastHour > 0) {
            queue.meanWaitSeconds = waits / static_cast<long long>(queue.callsLastHour);
        }
        queue.servedToday = counts->second.servedToday;
    }
    std::map<std::string, const Session*> atDesk;
    for (const auto& [workerId, keys] : m_sessionsOfWorker) {
        const Session& session = m_sessions.at(*keys.begin());
        atDesk[session.address] = &session;
    }
    for (const DeskConfig& config : m_config->desks) {
        LiveDesk& desk = floor.desks.emplace_back();
        desk.address = config.address;
        desk.name = config.name;
        const auto at = atDesk.find(config.address);
        const Session* session = at == atDesk.end() ? nullptr : at->second;
        desk.state = session && session->withClients ? "display" : DeskStateOf(session);
        const auto told = m_deskTold.find(config.address);
        desk.since = told != m_deskTold.end() && told->second.state == DeskStateOf(session)
                         ? told->second.since
                         : m_startedAt;
        if (!session) {
            continue;
        }
        desk.workerId = session->worker->id;
        desk.workerName = session->worker->name;
        desk.detached = session->connection == kDetached;
        const auto held = m_held.find(session->worker->id);
        if (!session->withClients && held != m_held.end() && !held->second.empty()) {
            const Ticket& ticket = m_tickets.at(held->second.front());
            desk.ticketId = ticket.id;
            desk.ticketName = ticket.name;
            desk.inService = (ticket.state & kClientInService) != 0;
        }
    }
    floor.alerts = m_alerts;
    return floor;
}

void ServerCore::EvaluateAlerts() {
    const time_t now = Now();
    std::vector<LiveAlert> raised;
    const auto find = [this](const std::string& queueId, const std::string& kind) {
        return std::find_if(m_alerts.begin(), m_alerts.end(), [&](const LiveAlert& alert) {
            return alert.queueId == queueId && alert.kind == kind;
        });
    };
    for (const QueueConfig& queue : m_config->queues) {
        const AlertThresholds thresholds = m_config->console.alerts.For(queue.id);
        const auto runtime = m_queues.find(queue.id);
        const struct {
            const char* kind;
            int64_t threshold;
            int64_t value;
        } checks[] = {
            {"oldest_wait", static_cast<int64_t>(thresholds.oldestWaitMinutes) * kMinuteSeconds,
             OldestWait(queue.id)},
            {"waiting", static_cast<int64_t>(thresholds.waiting),
             runtime == m_queues.end() ? 0 : static_cast<int64_t>(runtime->second.waiting.size())},
        };
        for (const auto& check : checks) {
            const auto was = find(queue.id, check.kind);
            if (check.threshold > 0 && check.value >= check.threshold) {
                const bool raisedNow = was == m_alerts.end();
                raised.push_back({queue.id, check.kind, check.value, check.threshold,
                                  raisedNow ? now : was->since});
                if (raisedNow) {
                    qserver::Log(LogLevel::Warn, "alert_raised")
                        .Add("queue", queue.id)
                        .Add("kind", check.kind)
                        .Add("value", static_cast<long long>(check.value))
                        .Add("threshold", static_cast<long long>(check.threshold));
                }
            } else if (was != m_alerts.end()) {
                qserver::Log(LogLevel::Info, "alert_cleared")
                    .Add("queue", queue.id)
                    .Add("kind", check.kind)
                    .Add("value", static_cast<long long>(check.value))
                    .Add("threshold", static_cast<long long>(check.threshold))
                    .Add("seconds", static_cast<long long>(now - was->since));
            }
        }
    }
    for (const LiveAlert& alert : m_alerts) {
        if (!m_config->FindQueue(alert.queueId)) {
            qserver::Log(LogLevel::Info, "alert_cleared")
                .Add("queue", alert.queueId)
                .Add("kind", alert.kind)
                .Add("reason", "the queue was removed")
                .Add("seconds", static_cast<long long>(now - alert.since));
        }
    }
    m_alerts = std::move(raised);
}

}  // namespace qserver
