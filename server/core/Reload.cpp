// ServerCore's reload of its configuration (ServerCore.h): the new configuration taken into the
// running model, the callers kept connected.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "i18n/Catalog.h"
#include "wire/Fields.h"

namespace qserver {

namespace {

// Takes a new configuration into the running server as one command that is either kept or undone.
// KeepStartSettings first puts back what can change only at a start, and ReloadRefusal then stops
// a reload that would strand clients. ApplyReload logs off sessions whose desk, worker or kiosk is
// gone, matches the queues to the new list, swaps m_config and moves the sessions' pointers over
// before it sends the changed records. PreviewReload uses the same checks without changing the
// model. The old configuration has to outlive the swap, since sessions still point into it.
bool SameDesk(const DeskConfig& a, const DeskConfig& b) {
    return a.name == b.name && a.callName == b.callName && a.lcdAddress == b.lcdAddress &&
           a.scoreAddress == b.scoreAddress && a.queues == b.queues;
}

// The id is not compared because the caller has looked the worker up by it. A difference here
// makes ApplyReload send the log-in record again.
bool SameWorker(const WorkerConfig& a, const WorkerConfig& b) {
    return a.name == b.name && a.queues == b.queues;
}

// These words are shared by the desks, so one difference sends the log-in record again to each
// session with a worker.
bool SameWords(const AnnouncementConfig& a, const AnnouncementConfig& b) {
    return a.voiceCall == b.voiceCall && a.voiceDesk == b.voiceDesk &&
           a.voiceNoDesk == b.voiceNoDesk && a.ledWaiting == b.ledWaiting &&
           a.stateSuspended == b.stateSuspended && a.stateReturnVisit == b.stateReturnVisit &&
           a.stateAssigned == b.stateAssigned && a.stateNormal == b.stateNormal;
}

// The settings the network and the store took at the start: the names of those next changes,
// and next with the running ones in their place.
std::vector<std::string> KeepStartSettings(const Config& running, Config& next) {
    std::vector<std::string> changed;
    // Writes into next, not only compares: with 500 connections running and 800 in next, the name
    // is listed and next goes back to 500.
    auto keep = [&changed](const char* name, auto& value, const auto& old) {
        if (!(value == old)) {
            changed.push_back(name);
            value = old;
        }
    };
    keep("codepage", next.codePage, running.codePage);
    keep("limits.connections", next.limits.connections, running.limits.connections);
    keep("limits.maxTextBytes", next.limits.maxTextBytes, running.limits.maxTextBytes);
    keep("limits.maxSendQueueBytes", next.limits.maxSendQueueBytes,
         running.limits.maxSendQueueBytes);
    keep("limits.maxPendingBytes", next.limits.maxPendingBytes, running.limits.maxPendingBytes);
    keep("limits.maxDatabaseBytes", next.limits.maxDatabaseBytes, running.limits.maxDatabaseBytes);
    // The HTTP listeners read their TLS files when they started.
    keep("intake.tls", next.intake.tls, running.intake.tls);
    keep("opsHttp.tls", next.opsHttp.tls, running.opsHttp.tls);
    keep("hl7.tls", next.hl7.tls, running.hl7.tls);
    keep("console.tls", next.console.tls, running.console.tls);
    const NetworkConfig& a = next.network;
    const NetworkConfig& b = running.network;
    // One difference among these fields puts the whole network block back, and it is reported
    // under a single name.
    if (a.loginTimeoutSeconds != b.loginTimeoutSeconds ||
        a.idleTimeoutSeconds != b.idleTimeoutSeconds ||
        a.connectionsPerPeer != b.connectionsPerPeer ||
        a.reservedConnections != b.reservedConnections || a.deskNetworks != b.deskNetworks) {
        changed.push_back("network");
        next.network = running.network;
    }
    const TlsConfig& t = next.tls;
    const TlsConfig& u = running.tls;
    if (t.certFile != u.certFile || t.keyFile != u.keyFile || t.required != u.required ||
        t.handshakeTimeoutSeconds != u.handshakeTimeoutSeconds) {
        changed.push_back("tls");
        next.tls = running.tls;
    }
    return changed;
}

}  // namespace

// The outcome is recorded whether the reload was applied or refused; an empty string means
// applied.
std::string ServerCore::Reload(const Config& loaded) {
    const std::string refused = ApplyReload(loaded);
    RecordReload(refused.empty());
    return refused;
}

void ServerCore::RecordReload(bool applied) {
    m_metrics.lastReloadAt = static_cast<int64_t>(Now());
    m_metrics.lastReloadApplied = applied;
}

// A session with a worker needs both its worker and its desk in next, the desk being found by the
// session's address. ApplyReload relies on this when it later dereferences both lookups. Kiosk
// sessions are checked separately by the callers.
bool ServerCore::LoggedOffBy(const Session& session, const Config& next) {
    return session.worker &&
           (!next.FindWorker(session.worker->id) || !next.FindDesk(session.address));
}

std::string ServerCore::ReloadRefusal(const Config& next) const {
    for (const auto& [queueId, runtime] : m_queues) {
        if (next.FindQueue(queueId)) {
            continue;
        }
        // Two waiting, one missed and one held client make 4 and refuse the reload. A queue with
        // none of them may go.
        const size_t open = runtime.waiting.size() + runtime.missed.size() + HeldFrom(queueId);
        if (open > 0) {
            return "queue " + queueId + " is not in the new configuration but " +
                   std::to_string(open) + " of its clients are waiting, missed or being served";
        }
    }
    return {};
}

// Works on a copy and fills in the log-offs even when the reload would be refused, so a caller
// sees both.
ServerCore::ReloadEffects ServerCore::PreviewReload(const Config& loaded) const {
    Config next = loaded;
    ReloadEffects effects;
    effects.restartOnly = KeepStartSettings(*m_config, next);
    effects.refused = ReloadRefusal(next);
    for (const auto& [key, session] : m_sessions) {
        if (session.kiosk && !next.FindKiosk(session.kiosk->id)) {
            effects.kiosksLoggedOff.push_back(session.kiosk->id);
        }
        if (LoggedOffBy(session, next)) {
            // The last value is true when the desk is gone, and false when only the worker is.
            effects.loggedOff.push_back(
                {session.address, session.worker->id, !next.FindDesk(session.address)});
        }
    }
    return effects;
}

// All refusals that depend on the configuration come before BeginCommand, so up to there nothing
// has to be undone. After it, the only failure handled is that of EndCommand.
std::string ServerCore::ApplyReload(const Config& loaded) {
    Config next = loaded;
    const std::vector<std::string> restartOnly = KeepStartSettings(*m_config, next);
    const std::string refusal = ReloadRefusal(next);
    if (!refusal.empty()) {
        qserver::Log(LogLevel::Error, "reload_refused").Add("reason", refusal);
        return refusal;
    }
    // This reference keeps the old configuration alive: the sessions' worker and desk pointers
    // lead into it until they are moved, and the undo step and the rename check read it too.
    const std::shared_ptr<const Config> old = m_config;
    BeginCommand();
    m_inCommand = true;
    // Undone newest first: the sessions' kept values (into the old configuration) come back,
    // then the configuration, then the queues are pointed at it again.
    m_journal.OnUndo([this] { Repoint(); });
    m_journal.OnUndo([this, old] { m_config = old; });
    // Collected here and ended after the loop, so that EndSession does not run while m_sessions is
    // being walked.
    std::vector<Session*> ended;
    for (auto& [key, session] : m_sessions) {
        if (session.kiosk && !next.FindKiosk(session.kiosk->id)) {
            const std::string why = "the kiosk " + session.kiosk->id + " was removed";
            SendError(session.connection, session.address, SERVER_ERROR_NOT_LOGGED_IN,
                      i18n::Translate(next.language,
                                      "logged off: the kiosk {kiosk} was removed from the "
                                      "configuration",
                                      {{"kiosk", session.kiosk->id}}));
            qserver::Log(LogLevel::Info, "reload_logoff")
                .Add("kiosk", session.kiosk->id)
                .Add("caller", session.address)
                .Add("reason", why);
            // The session is kept before its kiosk pointer is cleared, so an undo restores the
            // pointer. The messages above come first because they read the kiosk's id through it.
            KeepSession(session);
            session.kiosk = nullptr;
        }
        if (LoggedOffBy(session, next)) {
            ended.push_back(&session);
        }
    }
    size_t loggedOff = 0;
    for (Session* session : ended) {
        // When both the desk and the worker are gone, the desk is given as the reason.
        const bool deskGone = !next.FindDesk(session->address);
        const std::string why = deskGone ? "the desk " + session->address + " was removed"
                                         : "the worker " + session->worker->id + " was removed";
        // The worker reads it at the desk, in the site's language; the log keeps it in English.
        const std::string told =
            deskGone
                ? i18n::Translate(next.language,
                                  "logged off: the desk {desk} was removed from the configuration",
                                  {{"desk", session->address}})
                : i18n::Translate(next.language,
                                  "logged off: the worker {worker} was removed from the "
                                  "configuration",
                                  {{"worker", session->worker->id}});
        SendError(session->connection, session->address, SERVER_ERROR_NOT_LOGGED_IN, told);
        qserver::Log(LogLevel::Info, "reload_logoff")
            .Add("worker", session->worker->id)
            .Add("desk", session->address)
            .Add("reason", why);
        // Ended last, after the message and the log entry have read the worker and the address
        // from the session.
        EndSession(*session);
        ++loggedOff;
    }
    // Each leaving queue is put in the journal before the next loop erases it. ReloadRefusal has
    // already made sure that it has no waiting, missed or held clients.
    for (const auto& entry : m_queues) {
        if (!next.FindQueue(entry.first)) {
            m_journal.KeepEntry(m_queues, entry.first);
        }
    }
    for (auto it = m_queues.begin(); it != m_queues.end();) {
        // erase returns the following iterator, so the loop steps on by itself only past a queue
        // that stays.
        it = next.FindQueue(it->first) ? std::next(it) : m_queues.erase(it);
    }
    for (const QueueConfig& queue : next.queues) {
        if (m_queues.count(queue.id) == 0) {
            m_journal.KeepEntry(m_queues, queue.id);
            // The subscript alone creates the runtime entry; its config pointer is set by Repoint
            // further down.
            m_queues[queue.id];
        }
    }
    // next is moved from here, so the code below reads m_config instead.
    m_config = std::make_shared<const Config>(std::move(next));
    SaveNames();
    const bool wordsChanged = !SameWords(old->announcement, m_config->announcement);
    // A queue renamed reaches the desks that serve it as their queues' records.
    std::vector<const Session*> toldQueues;
    std::set<std::string> renamed;
    for (const QueueConfig& queue : m_config->queues) {
        const QueueConfig* was = old->FindQueue(queue.id);
        // A queue that is new in this configuration has no old record and does not count as
        // renamed.
        if (was && (was->name != queue.name || was->showName != queue.showName)) {
            renamed.insert(queue.id);
        }
    }
    for (auto& [key, session] : m_sessions) {
        if (!session.worker && !session.kiosk) {
            continue;
        }
        // Kept before the pointers and the served list change, for kiosk sessions too, whose
        // pointer Repoint moves later.
        KeepSession(session);
        if (!session.worker) {
            continue;
        }
        // Sessions for which either lookup would find nothing were ended above. The session's own
        // pointers still lead into the old configuration, so the comparison below is old against
        // new.
        const WorkerConfig& worker = *m_config->FindWorker(session.worker->id);
        const DeskConfig& desk = *m_config->FindDesk(session.address);
        const bool recordChanged =
            wordsChanged || !SameDesk(*session.desk, desk) || !SameWorker(*session.worker, worker);
        std::vector<std::string> served = ServedQueues(worker, desk);
        // The order counts too: A, B against B, A is a change, because Upcoming takes the queues
        // in that order. A renamed queue counts even when the list is the same.
        const bool servedChanged =
            served != session.served ||
            std::any_of(served.begin(), served.end(),
                        [&renamed](const std::string& id) { return renamed.count(id) != 0; });
        session.served = std::move(served);
        session.worker = &worker;
        session.desk = &desk;
        // Sent after the session has its new worker, desk and queues, so the record is made from
        // the new values.
        if (recordChanged) {
            SendLogin(session);
        }
        if (servedChanged) {
            m_changedQueues.insert(session.served.begin(), session.served.end());
            // The pointer has to stay valid until SendQueues below, so no session may be removed
            // in between.
            toldQueues.push_back(&session);
        }
    }
    // Gives the queues, including those just created, their config in the new configuration before
    // Reindex and the sending of queue records.
    Repoint();
    Reindex();  // the served queues may have changed
    // A desk asks for its queues' records once, after its log-in: the records it holds are told
    // again (a display's with their clients) when they changed, once the queues point into the
    // new configuration.
    for (const Session* session : toldQueues) {
        SendQueues(*session);
    }
    // A desk that is gone is known to the hall displays by its absence from the whole list.
    for (auto& [key, session] : m_sessions) {
        if (IsWatcher(session)) {
            SendAllDeskStates(session);
        }
    }
    m_inCommand = false;
    // Desks and displays have been sent their messages by now, but the reload counts as applied
    // only if this succeeds. Otherwise the reason is returned and Reload records a refusal.
    if (!EndCommand(-1, "")) {
        const std::string reason = m_readOnly
                                       ? "the server is read-only after repeated store failures"
                                       : "the store failed: " + m_store.Error();
        qserver::Log(LogLevel::Error, "reload_refused").Add("reason", reason);
        return reason;
    }
    qserver::Log(LogLevel::Info, "reload")
        .Add("queues", m_config->queues.size())
        .Add("workers", m_config->workers.size())
        .Add("desks", m_config->desks.size())
        .Add("kiosks", m_config->kiosks.size())
        .Add("logged_off", loggedOff);
    // Settings that need a restart do not refuse the reload: the rest is applied, a warning names
    // them, and the result is still empty.
    if (!restartOnly.empty()) {
        qserver::Log(LogLevel::Warn, "reload_needs_restart")
            .Add("changed", Join(restartOnly, ","))
            .Add("reason", "these settings are taken at the start: the running ones are kept");
    }
    return {};
}

// Reads the worker and kiosk ids through the pointers it replaces, so the configuration they lead
// into must still be alive. That holds after the swap because ApplyReload keeps the old one, and
// in an undo because the sessions' old pointers return before m_config is set back.
void ServerCore::Repoint() {
    for (auto& [queueId, runtime] : m_queues) {
        // FindQueue finds each entry because ApplyReload has matched m_queues to the configuration
        // first.
        runtime.config = m_config->FindQueue(queueId);
    }
    for (auto& [key, session] : m_sessions) {
        if (session.worker) {
            session.worker = m_config->FindWorker(session.worker->id);
            session.desk = m_config->FindDesk(session.address);
        }
        if (session.kiosk) {
            session.kiosk = m_config->FindKiosk(session.kiosk->id);
        }
    }
}

}  // namespace qserver
