// ServerCore's sessions (ServerCore.h): log-off, detaching and attaching, and the resume tokens.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "auth/ResumeToken.h"
#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"

namespace qserver {

// The worker's queues come first in their order, then those of the desk that are not there yet:
// worker {1, 2} and desk {2, 3} give {1, 2, 3}.
std::vector<std::string> ServerCore::ServedQueues(const WorkerConfig& worker,
                                                  const DeskConfig& desk) {
    std::vector<std::string> served = worker.queues;
    for (const std::string& queueId : desk.queues) {
        if (std::find(served.begin(), served.end(), queueId) == served.end()) {
            served.push_back(queueId);
        }
    }
    return served;
}

// Needs a session with a worker, since both notes use its id; Attach therefore asks first.
void ServerCore::Touch(const Session& session) {
    m_dirtySessions.insert(session.worker->id);
    NoteDesk(session.address, session.worker->id);
}

// The session must have a worker. Its map entry stays, emptied of worker and desk, so the caller
// decides whether to erase it.
void ServerCore::LogOffSession(Session& session) {
    qserver::Log(LogLevel::Info, "logoff")
        .Add("worker", session.worker->id)
        .Add("desk", session.address)
        .Add("conn", session.connection);
    KeepSession(session);
    Touch(session);
    m_workerLeftAt[session.worker->id] = Now();
    if (m_prepared.count(session.address) != 0) {
        SendPrepare(session, {});
        m_prepared.erase(session.address);
    }
    // Puts the worker's tickets back at the heads of their queues. This and every step above that
    // needs the worker's id must come before session.worker is cleared below.
    ReturnHeld(session.worker->id);
    Unindex(session);
    session.worker = nullptr;
    session.desk = nullptr;
    session.withClients = false;
    session.paused = false;
    session.served.clear();
    session.waitList.clear();
    session.finished.clear();
    session.tokenHash.clear();
    session.tokenExpiresAt = 0;
    session.detachedAt = 0;
}

// After this a detached session no longer exists and the reference to it dangles; a connected one
// stays in the map, logged off.
void ServerCore::EndSession(Session& session) {
    LogOffSession(session);
    if (session.connection == kDetached) {
        m_sessions.erase({kDetached, session.address});
    }
}

// Only the hash stays in the session, so the token itself can be handed out just this once. A new
// hash replaces the last one, which makes the earlier token useless. An empty result leaves an
// empty hash, and OnResume refuses that.
std::string ServerCore::IssueToken(Session& session) {
    KeepSession(session);
    const std::string token = NewResumeToken();
    session.tokenHash = token.empty() ? std::string() : HashResumeToken(token);
    if (session.tokenHash.empty()) {
        qserver::Log(LogLevel::Error, "no_resume_token")
            .Add("worker", session.worker->id)
            .Add("desk", session.address)
            .Add("reason",
                 "the system gave no random bytes or no hash; the desk will need the "
                 "password to come back");
        session.tokenExpiresAt = 0;
        return {};
    }
    // The first second at which OnResume refuses: with a lifetime of 60, a token issued at 1000
    // works at 1059 and no longer at 1060.
    session.tokenExpiresAt = Now() + m_config->sessions.tokenTtlSeconds;
    Touch(session);
    return token;
}

// Moves the session to another connection by changing the key of its map node, so the Session
// object is neither copied nor relocated. Go on with the returned reference: a session that stood
// at the target is erased.
ServerCore::Session& ServerCore::Attach(Session& session, int connection) {
    const std::pair<int, std::string> target{connection, session.address};
    KeepSession(session);
    // The target entry is kept apart from the session, because it may be replaced or newly made
    // here; undoing must restore or remove it.
    m_journal.KeepEntry(m_sessions, target);
    Unindex(session);
    // With the node taken out, whatever the search finds at the target is another session, never
    // the one being moved.
    auto node = m_sessions.extract({session.connection, session.address});
    auto there = m_sessions.find(target);
    if (there != m_sessions.end()) {
        if (there->second.worker) {
            LogOffSession(there->second);
        }
        // A caller's reference to the session that stood here, such as the one its request came
        // with, dangles from now on.
        m_sessions.erase(there);
    }
    node.key() = target;
    node.mapped().connection = connection;
    node.mapped().detachedAt = 0;
    Session& moved = m_sessions.insert(std::move(node)).position->second;
    Index(moved);
    if (moved.worker) {
        Touch(moved);
    }
    return moved;
}

// An entry without a worker counts as no detached session.
ServerCore::Session* ServerCore::DetachedAt(const std::string& address) {
    auto it = m_sessions.find({kDetached, address});
    return it == m_sessions.end() || !it->second.worker ? nullptr : &it->second;
}

}  // namespace qserver
