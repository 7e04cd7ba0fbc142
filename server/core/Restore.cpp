// ServerCore's state at the start (ServerCore.h), read back from the store, and the changes of
// the model written to it.
#include <map>
#include <set>
#include <string>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"

namespace qserver {

// Rebuilds the model from the store's rows at construction, and later turns changes of the model
// back into rows. Sessions are read before tickets, because a ticket stays held only when its
// worker's session was kept; other held tickets go to the head of the queue they came from. The
// configured queues must already be in m_queues and a store transaction open, since corrections
// are written as they are found.
void ServerCore::Restore() {
    m_counters = m_store.Counters();
    for (const auto& entry : m_store.QueueStates()) {
        auto queue = m_queues.find(entry.first);
        if (queue != m_queues.end()) {
            queue->second.state = entry.second;
        }
    }
    // With a last uid of 41 the next ticket gets 42, so a restart does not reuse a uid.
    m_nextUid = m_store.LastUid() + 1;
    const std::set<std::string> holders = RestoreSessions();
    std::map<std::string, long> returned;  // held tickets given back to the head of each queue
    for (const TicketRow& row : m_store.OpenTickets()) {
        Ticket ticket;
        ticket.uid = row.uid;
        ticket.id = row.id;
        ticket.name = row.name;
        ticket.state = row.state;
        ticket.lastQueueId = row.lastQueueId;
        ticket.arrivedAt = row.arrivedAt;
        ticket.priorityClass = row.priorityClass;
        ticket.overtakenAt = row.overtakenAt;
        ticket.chosenWorker = row.chosenWorker;
        ticket.missedAt = row.missedAt;
        const bool held = !row.holder.empty();
        // Persist leaves queueId empty for a held ticket, so its queue has to come from
        // lastQueueId.
        const std::string queueId = held ? row.lastQueueId : row.queueId;
        if (m_queues.count(queueId) == 0 || m_tickets.count(row.id) != 0) {
            qserver::Log(LogLevel::Warn, "ticket_closed")
                .Add("ticket", row.id)
                .Add("queue", queueId)
                .Add("reason", "the queue is not configured");
            Write().AddEvent({row.uid, "hungup", queueId, "", Now(), row.priorityClass});
            Write().CloseTicket(row.uid);
            continue;
        }
        ticket.lastQueueId = queueId;
        ticket.rank = row.position;
        if (!ticket.chosenWorker.empty()) {
            m_chosenTickets.insert(row.id);
        }
        if (held && holders.count(row.holder) != 0) {
            // Its worker's session waits for its desk: the ticket stays held, in its place.
            ticket.place = row.holder;
            ticket.held = true;
            m_tickets[row.id] = ticket;
            m_held[row.holder].push_back(row.id);
            AdjustHeldFrom(queueId, +1);
            continue;
        }
        // Back in a queue the ticket is neither called nor in service, but other bits survive:
        // 0x12 (suspended, in service) becomes 0x10.
        ticket.state &= ~(kClientCalled | kClientInService);
        ticket.place = queueId;
        Ticket& stored = m_tickets[row.id] = ticket;
        IdList& waiting = m_queues[queueId].waiting;
        if (!held && ticket.missedAt != 0) {
            m_queues[queueId].missed.push_back(row.id);
        } else if (held) {
            // The counter keeps returned tickets in row order ahead of the waiting ones: with A
            // and B returned to a queue where C waits, A goes in at 0 and B at 1, giving A, B, C.
            // Inserting both at 0 would reverse them.
            Insert(waiting, returned[queueId]++, stored);
            Write().AddEvent({row.uid, "requeued", queueId, row.holder, Now(), row.priorityClass});
        } else {
            waiting.push_back(row.id);
        }
    }
}

// Makes a detached session of each row whose worker and desk are still configured. The key is
// kDetached with the desk's address, so a desk gets one session: a second row for that address is
// deleted. Restore keeps tickets held for the workers returned.
std::set<std::string> ServerCore::RestoreSessions() {
    std::set<std::string> kept;
    const time_t now = Now();
    for (const SessionRow& row : m_store.Sessions()) {
        const WorkerConfig* worker = m_config->FindWorker(row.workerId);
        const DeskConfig* desk = m_config->FindDesk(row.deskAddress);
        if (!worker || !desk || m_sessions.count({kDetached, row.deskAddress}) != 0) {
            qserver::Log(LogLevel::Warn, "session_ended")
                .Add("worker", row.workerId)
                .Add("desk", row.deskAddress)
                .Add("reason", "the worker or desk is not configured, or the desk is taken");
            Write().DeleteSession(row.workerId);
            continue;
        }
        Session& session = m_sessions[{kDetached, row.deskAddress}];
        session.connection = kDetached;
        session.address = row.deskAddress;
        session.worker = worker;
        session.desk = desk;
        // Served queues follow the configuration as it is now, as at a log-in.
        session.served = ServedQueues(*worker, *desk);
        session.withClients = row.withClients;
        session.paused = row.paused;
        session.waitList = row.waitList;
        for (const FinishedRow& service : row.finished) {
            session.finished.push_back({service.client, service.queue, service.scored});
        }
        session.tokenHash = row.tokenHash;
        session.tokenExpiresAt = row.tokenExpiresAt;
        // A row saved while connected has 0 here, so its grace begins now; one already detached
        // keeps its time, so restarts do not prolong it. At a start at 1000, 0 becomes 1000 and
        // 900 stays 900.
        session.detachedAt = row.detachedAt != 0 ? row.detachedAt : now;
        // Index files the session under its worker and its served queues, so both must be set
        // first.
        Index(session);
        Touch(session);
        kept.insert(worker->id);
    }
    return kept;
}

// Gathers all names into one list of kind, key and name for a single store call; desks are keyed
// by address.
void ServerCore::SaveNames() {
    std::vector<NameRow> rows;
    for (const QueueConfig& queue : m_config->queues) {
        rows.push_back({"queue", queue.id, queue.name});
    }
    for (const WorkerConfig& worker : m_config->workers) {
        rows.push_back({"worker", worker.id, worker.name});
    }
    for (const DeskConfig& desk : m_config->desks) {
        rows.push_back({"desk", desk.address, desk.name});
    }
    for (const PriorityClassConfig& priority : m_config->priorityClasses) {
        rows.push_back({"class", priority.id, priority.NameIn(m_config->language)});
    }
    Write().SaveNames(rows);
}

// Writes the present state of whatever was marked, so a ticket changed several times since the
// last call costs one row.
void ServerCore::Persist() {
    for (const std::string& id : m_dirty) {
        const Ticket* ticket = FindTicket(id);
        if (!ticket) {
            continue;  // closed
        }
        TicketRow row;
        row.uid = ticket->uid;
        row.id = ticket->id;
        row.name = ticket->name;
        // The meaning of place depends on held, so it goes to one column only; Restore reads a
        // non-empty holder as a held ticket.
        row.queueId = ticket->held ? "" : ticket->place;
        row.holder = ticket->held ? ticket->place : "";
        row.lastQueueId = ticket->lastQueueId;
        row.state = ticket->state;
        row.position = ticket->rank;
        row.arrivedAt = ticket->arrivedAt;
        row.priorityClass = ticket->priorityClass;
        row.overtakenAt = ticket->overtakenAt;
        row.chosenWorker = ticket->chosenWorker;
        row.missedAt = ticket->missedAt;
        Write().SaveTicket(row);
    }
    m_dirty.clear();
    for (const std::string& workerId : m_dirtySessions) {
        const Session* session = SessionOfWorker(workerId);
        if (!session) {
            // Without this delete the next start would bring back a session that has ended.
            Write().DeleteSession(workerId);
            continue;
        }
        SessionRow row;
        row.workerId = workerId;
        row.deskAddress = session->address;
        row.tokenHash = session->tokenHash;
        row.tokenExpiresAt = session->tokenExpiresAt;
        row.paused = session->paused;
        row.withClients = session->withClients;
        row.waitList = session->waitList;
        for (const Session::Finished& service : session->finished) {
            row.finished.push_back({service.client, service.queue, service.scored});
        }
        row.detachedAt = session->detachedAt;
        Write().SaveSession(row);
    }
    m_dirtySessions.clear();
}

}  // namespace qserver
