// ServerCore's lookups (ServerCore.h): sessions and tickets found by key, and the indexes that
// find the sessions an event concerns.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "siblings/tessera/QClient.h"

namespace qserver {

// Answers who and what a command concerns, from m_sessions and m_tickets and from three derived
// indexes: sessions by worker, sessions by served queue, and the number of held tickets by last
// queue. Index() and Unindex() maintain the first two as a session changes, AdjustHeldFrom() the
// third, and Reindex() rebuilds them all after an undo. The indexes hold keys, not pointers, and
// are resolved with at(), which throws if a key has outlived its session. The pointers handed out
// lead into the maps and last only as long as their entry.
ServerCore::Session* ServerCore::FindSession(int connection, const std::string& address) {
    auto it = m_sessions.find({connection, address});
    return it == m_sessions.end() ? nullptr : &it->second;
}

// Taking the first key needs no check for an empty set, because Unindex() removes a worker's entry
// together with its last key. If the worker has several sessions, the first one stands for them.
ServerCore::Session* ServerCore::SessionOfWorker(const std::string& workerId) {
    auto keys = m_sessionsOfWorker.find(workerId);
    return keys == m_sessionsOfWorker.end() ? nullptr : &m_sessions.at(*keys->second.begin());
}

// Walks all the sessions, since no index is kept by address. A detached session does not count as
// logged in elsewhere.
ServerCore::Session* ServerCore::LoggedInElsewhere(int connection, const std::string& address) {
    for (auto& entry : m_sessions) {
        if (entry.second.worker && entry.second.address == address &&
            entry.second.connection != connection && entry.second.connection != kDetached) {
            return &entry.second;
        }
    }
    return nullptr;
}

ServerCore::Ticket* ServerCore::FindTicket(const std::string& id) {
    auto it = m_tickets.find(id);
    return it == m_tickets.end() ? nullptr : &it->second;
}

// Without a queueId the served queues are tried in their listed order and closed ones are skipped;
// a queue that is named is searched even if closed. For example, with A closed and B holding a
// suspended ticket and then T, the unruled search returns T.
const ServerCore::Ticket* ServerCore::NextToCall(const Session& session,
                                                 const std::string& queueId) const {
    const std::vector<std::string> named{queueId};
    for (const std::string& id : queueId.empty() ? session.served : named) {
        const QueueRuntime& queue = m_queues.at(id);
        if (queueId.empty() && (queue.state & kQueueClosed) != 0) {
            continue;
        }
        if (Ruled()) {
            // The rule answers with a position in queue.waiting, so OrderOf() has to keep the
            // order of that list.
            const std::optional<size_t> next =
                OrderRule(queue).Next(OrderOf(queue, session), Now());
            if (next) {
                return &m_tickets.at(queue.waiting[*next]);
            }
            continue;
        }
        for (const std::string& clientId : queue.waiting) {
            const Ticket& ticket = m_tickets.at(clientId);
            if ((ticket.state & QCLIENT_SUSPENDED) == 0) {
                return &ticket;
            }
        }
    }
    return nullptr;
}

// The ticket's place is a worker's id while it is held and a queue's id otherwise. Fetch the list
// before changing held, place or missedAt, or the ticket is looked for in the wrong one. A missing
// entry is created empty.
ServerCore::IdList& ServerCore::PlaceList(const Ticket& ticket) {
    if (ticket.held) {
        return m_held[ticket.place];
    }
    QueueRuntime& queue = m_queues[ticket.place];
    return ticket.missedAt != 0 ? queue.missed : queue.waiting;
}

// The front of the worker's held list is the current ticket. The session must have a worker.
ServerCore::Ticket* ServerCore::CurrentOf(const Session& session) {
    const IdList& held = m_held[session.worker->id];
    return held.empty() ? nullptr : &m_tickets.at(held.front());
}

size_t ServerCore::WaitingFor(const Session& session) const {
    size_t count = 0;
    for (const std::string& queueId : session.served) {
        count += m_queues.at(queueId).waiting.size();
    }
    return count;
}

size_t ServerCore::HeldFrom(const std::string& queueId) const {
    auto count = m_heldFrom.find(queueId);
    return count == m_heldFrom.end() ? 0 : count->second;
}

void ServerCore::Index(const Session& session) {
    if (!session.worker) {
        return;
    }
    const SessionKey key{session.connection, session.address};
    m_sessionsOfWorker[session.worker->id].insert(key);
    for (const std::string& queueId : session.served) {
        m_servedBy[queueId].insert(key);
    }
}

// Must run while the session still has the worker and queues it was indexed with. If they change
// first, the old keys stay behind and later lookups return the wrong session or throw.
void ServerCore::Unindex(const Session& session) {
    if (!session.worker) {
        return;
    }
    const SessionKey key{session.connection, session.address};
    const auto drop = [&key](auto& index, const std::string& name) {
        auto keys = index.find(name);
        if (keys != index.end() && keys->second.erase(key) != 0 && keys->second.empty()) {
            index.erase(keys);
        }
    };
    drop(m_sessionsOfWorker, session.worker->id);
    for (const std::string& queueId : session.served) {
        drop(m_servedBy, queueId);
    }
}

void ServerCore::AdjustHeldFrom(const std::string& queueId, int change) {
    size_t& count = m_heldFrom[queueId];
    // Adding -1 to a size_t wraps round, so 1 becomes 0 and the entry goes. Lowering a queue that
    // has no entry would leave a huge count instead.
    count += change;
    if (count == 0) {
        m_heldFrom.erase(queueId);
    }
}

void ServerCore::Reindex() {
    m_sessionsOfWorker.clear();
    m_servedBy.clear();
    m_heldFrom.clear();
    for (const auto& entry : m_sessions) {
        Index(entry.second);
    }
    for (const auto& entry : m_held) {
        for (const std::string& id : entry.second) {
            // Held tickets count under the queue they last belonged to, since their place names
            // the worker.
            AdjustHeldFrom(m_tickets.at(id).lastQueueId, +1);
        }
    }
}

std::vector<ServerCore::Session*> ServerCore::ServingAny(const std::set<std::string>& queueIds) {
    std::vector<SessionKey> keys;
    for (const std::string& queueId : queueIds) {
        auto serving = m_servedBy.find(queueId);
        if (serving != m_servedBy.end()) {
            keys.insert(keys.end(), serving->second.begin(), serving->second.end());
        }
    }
    // A session that serves two of the queues was collected twice and must appear once, or it
    // would be sent the same event twice. Keys from a single queue are already distinct.
    if (queueIds.size() > 1) {
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    }
    std::vector<Session*> sessions;
    sessions.reserve(keys.size());
    for (const SessionKey& key : keys) {
        sessions.push_back(&m_sessions.at(key));
    }
    return sessions;
}

std::vector<ServerCore::Session*> ServerCore::ServingAny(const std::string& queueId) {
    std::vector<Session*> sessions;
    auto serving = m_servedBy.find(queueId);
    if (serving != m_servedBy.end()) {
        sessions.reserve(serving->second.size());
        for (const SessionKey& key : serving->second) {
            sessions.push_back(&m_sessions.at(key));
        }
    }
    return sessions;
}

bool ServerCore::IsWatcher(const Session& session) {
    return session.worker != nullptr && session.withClients;
}

bool ServerCore::MayTouch(const Session& session, const Ticket& ticket) const {
    // A held ticket belongs to its holder alone, even if others serve the queue it came from.
    return ticket.held ? ticket.place == session.worker->id : Serves(session, ticket.place);
}

bool ServerCore::Serves(const Session& session, const std::string& queueId) const {
    return std::find(session.served.begin(), session.served.end(), queueId) != session.served.end();
}

}  // namespace qserver
