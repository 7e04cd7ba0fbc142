// ServerCore's connections (ServerCore.h): their peers, time-outs and ends; the tick's
// housekeeping (sessions past their grace, the history past its retention); shutdown and standby.
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"

namespace qserver {

void ServerCore::OnConnect(int connection, const std::string& host, unsigned port) {
    const bool v6 = host.find(':') != std::string::npos;
    m_peers[connection] = Peer{host, (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port)};
}

const ServerCore::Peer& ServerCore::PeerOf(int connection) {
    auto it = m_peers.find(connection);
    if (it == m_peers.end()) {
        const std::string name = "connection " + std::to_string(connection);
        it = m_peers.emplace(connection, Peer{name, name}).first;
    }
    return it->second;
}

void ServerCore::OnTimeout(int connection, const std::string& what) {
    const std::string message = "the connection is closed: " + what + " timeout";
    bool told = false;
    for (auto it = m_sessions.lower_bound({connection, ""});
         it != m_sessions.end() && it->first.first == connection; ++it) {
        SendError(connection, it->second.address, SERVER_ERROR_TIMEOUT, message);
        told = true;
    }
    if (!told) {
        SendError(connection, "", SERVER_ERROR_TIMEOUT, message);
    }
    Answered();
}

void ServerCore::OnDisconnect(int connection) {
    m_peers.erase(connection);
    m_heldTexts.erase(m_heldTexts.lower_bound({connection, ""}),
                      m_heldTexts.lower_bound({connection + 1, ""}));
    // Its own transaction, whose failure takes nothing back in memory: the commands before it
    // are committed first.
    CommitGroup();
    m_store.Begin();
    m_wrote = false;
    std::vector<Session*> detached;
    for (auto it = m_sessions.lower_bound({connection, ""});
         it != m_sessions.end() && it->first.first == connection;) {
        Session& session = it->second;
        if (session.worker && m_config->sessions.graceSeconds > 0) {
            detached.push_back(&session);
            ++it;
            continue;
        }
        if (session.worker) {
            LogOffSession(session);
        }
        it = m_sessions.erase(it);
    }
    for (Session* session : detached) {
        Attach(*session, kDetached).detachedAt = Now();
    }
    Persist();
    // The callers are gone whatever the store says. A detached session's clients stay held in
    // memory as in the store; when the store failed to write the detachment, a restart finds the
    // session attached and detaches it then. A caller logged off (no grace) has its clients back
    // in the queues in memory; when the store failed to write that, it still holds them as held,
    // and a restart gives them back to the head of their queues: the picture the callers were
    // sent.
    if (m_readOnly || !m_store.Commit()) {
        if (!m_readOnly) {
            StoreFailed();
        }
        m_store.Rollback();
        AnnounceReadOnly();
    }
    m_journal.Forget();
    Flush();
    Deliver();
}

void ServerCore::Tick() {
    ExpireSessions();
    ReleaseChosenTickets();
    // After the sessions: the clients of one whose grace ended before the hour are waiting
    // clients of the day before by then.
    DailyReset();
    PruneHistory();
    FoldLive();
    EvaluateAlerts();
}

void ServerCore::PruneHistory() {
    const size_t days = m_config->history.retentionDays;
    // Read-only: the store failed; its writes wait for a restart.
    if (days == 0 || m_readOnly || !CommitGroup()) {
        return;
    }
    const time_t before = Now() - static_cast<time_t>(days) * 86400;
    const size_t removed = m_store.PruneHistory(before, kPruneBatchRows);
    // A batch that failed removed nothing and was logged by the store; the next tick tries again.
    if (removed > 0) {
        qserver::Log(LogLevel::Info, "history_pruned")
            .Add("rows", removed)
            .Add("before", static_cast<long long>(before));
    }
}

void ServerCore::ExpireSessions() {
    const time_t now = Now();
    std::vector<Session*> ended;
    for (auto it = m_sessions.lower_bound({kDetached, ""});
         it != m_sessions.end() && it->first.first == kDetached; ++it) {
        if (it->second.worker &&
            now - it->second.detachedAt >= static_cast<time_t>(m_config->sessions.graceSeconds)) {
            ended.push_back(&it->second);
        }
    }
    if (ended.empty()) {
        return;
    }
    // A command of the server itself: when the store cannot write it (or the server is
    // read-only), it is taken back and tried again at the next tick, so that the clients are
    // never back in a queue in memory while the store still holds them held.
    BeginCommand();
    std::vector<std::pair<std::string, std::string>> names;  // (worker, desk)
    for (Session* session : ended) {
        names.emplace_back(session->worker->id, session->address);
        EndSession(*session);
    }
    if (EndCommand(-1, "") && CommitGroup()) {
        for (const auto& name : names) {
            qserver::Log(LogLevel::Info, "session_expired")
                .Add("worker", name.first)
                .Add("desk", name.second)
                .Add("reason", "not resumed within the grace period")
                .Add("grace_s", m_config->sessions.graceSeconds);
        }
    }
}

void ServerCore::Shutdown() {
    CommitGroup();
    TellEveryCaller(SERVER_ERROR_SHUTDOWN, "the server is shutting down");
}

void ServerCore::StandBy() {
    TellEveryCaller(SERVER_ERROR_STANDBY,
                    "this server lost its lease and is a standby now: another server serves the"
                    " site");
}

void ServerCore::TellEveryCaller(int code, const std::string& message) {
    for (const auto& entry : m_sessions) {
        SendError(entry.second.connection, entry.second.address, code, message);
    }
    Deliver();
}

}  // namespace qserver
