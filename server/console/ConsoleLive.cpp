/*
 * Serves a page and an event stream showing the floor's queues, desks and alerts as JSON. Opening
 * a stream sends the whole view at once, adds a watcher and, for the first watcher, starts a
 * repeating timer. A tick first sweeps out watchers whose stream or session has ended, then builds
 * the view without its time stamp and compares it with the last one sent; a difference goes to the
 * remaining watchers as one stamped event. The timer runs only while there are watchers, and a
 * timer id of 0 means that it is stopped.
 */
#include "console/ConsoleLive.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "base/Log.h"
#include "console/ConsoleHttp.h"
#include "core/ServerCore.h"
#include "http/EventStream.h"
#include "platform/EventLoop.h"

namespace qserver {

namespace {

// A time, or null for none (0).
nlohmann::json Time(time_t at) {
    return at == 0 ? nlohmann::json(nullptr) : nlohmann::json(static_cast<long long>(at));
}

}  // namespace

ConsoleLive::ConsoleLive(CEventLoop& loop, ConsoleHttp& console)
    : m_loop(loop), m_console(console) {
    m_console.Route("GET", "/console/live", ConsoleRole::Supervisor,
                    [this](const http::Request&, const ConsoleSessions::Session&) {
                        return http::Response::Html(200, m_console.File("live.html"));
                    });
    m_console.StreamRoute(
        "/console/live/events", ConsoleRole::Supervisor,
        [this](const http::Request& request, const ConsoleSessions::Session& session,
               const std::shared_ptr<http::EventStream>& stream) -> std::optional<http::Response> {
            stream->Send("floor", FloorJson(true));
            // The request is kept with the stream because its cookie is what Sweep uses to find
            // the session again.
            m_watchers.push_back({stream, session.account.name, request});
            // The baseline is set only when the timer starts. A page that joins later has just had
            // the whole view, and may get the same one again at the next tick if the floor changed
            // since the last, which does no harm.
            if (m_timer == 0) {
                m_sent = FloorJson(false);
                m_timer = m_loop.SetTimer(kRefreshMs, [this] { Refresh(); });
            }
            return std::nullopt;
        });
}

ConsoleLive::~ConsoleLive() {
    // The timer's callback holds this, so it must not fire after the destruction.
    if (m_timer != 0) {
        m_loop.KillTimer(m_timer);
    }
}

std::string ConsoleLive::FloorJson(bool stamped) {
    ServerCore& core = m_console.Core();
    const ServerCore::LiveFloor floor = core.Live();
    nlohmann::json view;
    if (stamped) {
        view["at"] = static_cast<long long>(floor.at);
    }
    view["language"] = m_console.Language();
    view["queues"] = nlohmann::json::array();
    for (const ServerCore::LiveQueue& queue : floor.queues) {
        // The wait is turned into a fixed start: at 1000 with a wait of 40 seconds it is 960, and
        // a second later 1001 - 41 is 960 again, so a growing wait leaves the text unchanged. An
        // empty queue's start and a negative mean are sent as null.
        view["queues"].push_back(
            {{"id", queue.id},
             {"name", queue.name},
             {"waiting", queue.waiting},
             {"oldestSince", queue.waiting == 0 ? nlohmann::json(nullptr)
                                                : Time(floor.at - queue.oldestWaitSeconds)},
             {"callsLastHour", queue.callsLastHour},
             {"meanWaitSeconds", queue.meanWaitSeconds < 0 ? nlohmann::json(nullptr)
                                                           : nlohmann::json(queue.meanWaitSeconds)},
             {"servedToday", queue.servedToday}});
    }
    view["desks"] = nlohmann::json::array();
    for (const ServerCore::LiveDesk& desk : floor.desks) {
        view["desks"].push_back({{"address", desk.address},
                                 {"name", desk.name},
                                 {"state", desk.state},
                                 {"since", Time(desk.since)},
                                 {"worker", desk.workerId},
                                 {"workerName", desk.workerName},
                                 {"detached", desk.detached},
                                 {"ticket", desk.ticketId},
                                 {"ticketName", desk.ticketName},
                                 {"inService", desk.inService}});
    }
    view["alerts"] = nlohmann::json::array();
    for (const ServerCore::LiveAlert& alert : floor.alerts) {
        // Its value is the queue's (its waiting count, or the wait since its oldest ticket).
        view["alerts"].push_back({{"queue", alert.queueId},
                                  {"kind", alert.kind},
                                  {"threshold", alert.threshold},
                                  {"since", Time(alert.since)}});
    }
    // nlohmann's default object keeps its keys sorted, so equal values give equal text, which the
    // comparison in Refresh relies on.
    return view.dump();
}

void ConsoleLive::Refresh() {
    // Sweeping first keeps the new view from a page whose session has ended, and may stop this
    // very timer.
    Sweep();
    if (m_watchers.empty()) {
        return;
    }
    std::string now = FloorJson(false);
    if (now == m_sent) {
        return;
    }
    m_sent = std::move(now);
    // Built anew for the stamp; the unstamped text stays in m_sent, as a text with "at" would
    // differ at nearly every tick.
    const std::string event = FloorJson(true);
    for (const Watcher& watcher : m_watchers) {
        watcher.stream->Send("floor", event);
    }
    // A stream that Send found too far behind is forgotten now and not at the next tick.
    Sweep();
}

void ConsoleLive::Sweep() {
    for (const Watcher& w : m_watchers) {
        const ConsoleSessions::Session* session = m_console.Sessions().Find(w.request);
        // The role is compared as well as the session, by the order of the enum. A stream already
        // closed is passed over here, so this reason is logged once for it.
        if (w.stream->IsOpen() && (!session || session->account.role < ConsoleRole::Supervisor)) {
            Log(LogLevel::Info, "console_stream_ended")
                .Add("account", w.account)
                .AddPeer("peer", w.request.peer)
                .Add("path", "/console/live/events")
                .Add("reason", "the session ended");
            w.stream->Close();
        }
    }
    // The predicate also writes the log; remove_if calls it exactly once for each watcher, so a
    // drop is logged once.
    const auto closed = std::remove_if(m_watchers.begin(), m_watchers.end(), [](const Watcher& w) {
        if (w.stream->IsOpen()) {
            return false;
        }
        if (w.stream->WasDropped()) {
            Log(LogLevel::Warn, "console_stream_dropped", Log::Bounded{})
                .Add("account", w.account)
                .AddPeer("peer", w.request.peer)
                .Add("path", "/console/live/events")
                .Add("reason", "the page fell behind its stream's buffer");
        }
        return true;
    });
    m_watchers.erase(closed, m_watchers.end());
    // Back to 0, so that the next stream to open starts the timer again with a fresh baseline.
    if (m_watchers.empty() && m_timer != 0) {
        m_loop.KillTimer(m_timer);
        m_timer = 0;
    }
}

}  // namespace qserver
