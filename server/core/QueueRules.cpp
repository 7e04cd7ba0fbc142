// ServerCore's queue rules (ServerCore.h): the waiting tickets of a queue handed to its fairness
// rule (core/QueueOrder.h) as one desk may call them, the rule's bookkeeping of each call it
// makes, tickets that chose a worker returning to the common order, and missed patients put
// aside.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "siblings/tessera/QClient.h"
#include "wire/EventText.h"
#include "wire/Fields.h"

namespace qserver {

// Applies each queue's fairness rule to the live tickets and keeps the desks and displays
// informed. OrderOf and OrderRule turn a queue into the entries and the rule object that
// RecordRuleCall uses to book a real call and Upcoming uses to play future ones on copies. The run
// of passing calls lives in the queue, so a real call has to write it back. The remaining code
// returns tickets to the common order when their chosen worker stays away, and moves missed
// patients into their queue's missed list.
std::vector<OrderEntry> ServerCore::OrderOf(const QueueRuntime& queue,
                                            const Session& session) const {
    std::vector<OrderEntry> entries;
    entries.reserve(queue.waiting.size());
    for (const std::string& id : queue.waiting) {
        const Ticket& ticket = m_tickets.at(id);
        const WorkerConfig* chosen =
            ticket.chosenWorker.empty() ? nullptr : m_config->FindWorker(ticket.chosenWorker);
        const PriorityClassConfig* priority =
            ticket.priorityClass.empty() ? nullptr
                                         : m_config->FindPriorityClass(ticket.priorityClass);
        // A choice counts while the chosen worker serves the queue (a transfer may have taken
        // the ticket elsewhere); a class no longer configured counts as none.
        const bool waitsForAnother =
            chosen && chosen != session.worker && chosen->CallsFrom(queue.config->id);
        // Entries stand at the same indexes as queue.waiting; tickets this desk may not call are
        // marked ineligible, not left out, so an index can be used on both lists.
        entries.push_back({priority ? priority->rank : 0,
                           (ticket.state & QCLIENT_SUSPENDED) == 0 && !waitsForAnother,
                           ticket.overtakenAt});
    }
    return entries;
}

// The rule object works on a copy of the queue's run, so counting a call in it changes nothing
// until run() is stored. Minutes become seconds here: 10 minutes of aging is 600.
QueueOrder ServerCore::OrderRule(const QueueRuntime& queue) const {
    const FairnessConfig& fairness = queue.config->fairness;
    return QueueOrder({static_cast<unsigned>(fairness.interleave),
                       static_cast<int64_t>(fairness.agingMinutes) * 60},
                      queue.priorityRun);
}

// Has to run while the called ticket is still in queue.waiting, because its position tells who was
// passed over. If the ticket is not found there, nothing is recorded.
void ServerCore::RecordRuleCall(const std::string& queueId, const Ticket& called,
                                const Session& session) {
    if (!Ruled()) {
        return;
    }
    QueueRuntime& queue = m_queues.at(queueId);
    const auto at = std::find(queue.waiting.begin(), queue.waiting.end(), called.id);
    if (at == queue.waiting.end()) {
        return;
    }
    const size_t index = static_cast<size_t>(at - queue.waiting.begin());
    std::vector<OrderEntry> entries = OrderOf(queue, session);
    QueueOrder order = OrderRule(queue);
    order.Called(entries, index, Now());
    for (size_t ahead = 0; ahead < index; ++ahead) {
        Ticket& ticket = m_tickets.at(queue.waiting[ahead]);
        // Only the tickets whose mark this call changed go through Edit; those overtaken earlier
        // keep their first time, from which the aging is counted.
        if (ticket.overtakenAt != entries[ahead].overtakenAt) {
            Edit(ticket).overtakenAt = entries[ahead].overtakenAt;
        }
    }
    // The old run is kept in the journal before it is overwritten, so that an undo can bring it
    // back.
    m_journal.KeepValue(queue.priorityRun);
    queue.priorityRun = order.run();
}

// Works in two passes: the first prunes the watch list and collects the due tickets, the second
// clears their choice in one command. The list is pruned even when the server is read-only, but
// then no choice is cleared.
void ServerCore::ReleaseChosenTickets() {
    const time_t now = Now();
    std::vector<std::string> due;
    for (auto it = m_chosenTickets.begin(); it != m_chosenTickets.end();) {
        const Ticket* ticket = FindTicket(*it);
        if (!ticket || ticket->chosenWorker.empty()) {
            it = m_chosenTickets.erase(it);  // closed or released: nothing to watch
            continue;
        }
        // A held ticket is passed by before its place is looked up as a queue id below.
        if (!ticket->held && !SessionOfWorker(ticket->chosenWorker)) {
            const auto left = m_workerLeftAt.find(ticket->chosenWorker);
            // The wait counts from the latest of the worker's leaving, the ticket's arrival and
            // the server's start. With a start at 8:00, a worker gone at 9:00, a ticket from 9:10
            // and 15 minutes configured, the ticket is due from 9:25. A worker with no recorded
            // leaving counts as away since the start.
            const time_t away = std::max({left == m_workerLeftAt.end() ? m_startedAt : left->second,
                                          ticket->arrivedAt, m_startedAt});
            const QueueConfig& queue = *m_queues.at(ticket->place).config;
            if (now - away >= static_cast<time_t>(queue.chosenWorkerMinutes) * 60) {
                due.push_back(ticket->id);
            }
        }
        ++it;
    }
    if (due.empty() || m_readOnly) {
        return;
    }
    // Taken back and tried again at the next tick when the store cannot write it.
    BeginCommand();
    std::vector<std::pair<std::string, std::string>> released;  // (ticket, worker)
    for (const std::string& id : due) {
        Ticket& ticket = *FindTicket(id);
        // The worker is noted before the choice is cleared, for the log entry below.
        released.emplace_back(id, ticket.chosenWorker);
        Edit(ticket).chosenWorker.clear();
    }
    // Tickets leave the watch list only once the command has ended and the group is committed.
    if (EndCommand(-1, "") && CommitGroup()) {
        for (const auto& [id, worker] : released) {
            m_chosenTickets.erase(id);
            qserver::Log(LogLevel::Info, "chosen_worker_released")
                .Add("ticket", id)
                .Add("worker", worker)
                .Add("reason", "the worker was not logged in for the queue's chosenWorkerMinutes");
        }
    }
}

// The ticket goes back to the queue named by its lastQueueId, on the missed list. Only the called
// and in-service bits are cleared, so other state bits such as a suspension stay. The list is sent
// last, when it already contains the ticket.
void ServerCore::PutAside(Ticket& ticket, const Session& session) {
    const std::string queueId = ticket.lastQueueId;
    Edit(ticket);
    Insert(m_queues[queueId].missed, -1, ticket);
    ticket.place = queueId;
    ticket.held = false;
    ticket.state &= ~(kClientCalled | kClientInService);
    ticket.missedAt = Now();
    Log(ticket, "missed", queueId, session.worker->id);
    SendMissed(queueId);
}

// Carries the whole missed list, not a change to it, so an empty list gives an empty Clients
// field.
std::string ServerCore::MissedText(const std::string& queueId) const {
    const QueueRuntime& queue = m_queues.at(queueId);
    return Event("Missed")
        .Add("QueueId", queueId)
        .Add("Clients", Join({queue.missed.begin(), queue.missed.end()}, "`|`"))
        .Text();
}

void ServerCore::SendMissed(const std::string& queueId) {
    SendToPlace(queueId, false, MissedText(queueId));
}

// Queues are taken in the order of session.served, and each pick starts again at the first. A
// later queue is reached only when the earlier ones have nobody eligible: with A and B in the
// first queue and C in the second, a count of 3 gives A, B, C. Closed queues are left out.
std::vector<std::string> ServerCore::Upcoming(const Session& session, size_t count) const {
    // The entries and the rule are copies that the play may change; the queue is only read, for
    // its ticket ids.
    struct Played {
        const QueueRuntime* queue;
        std::vector<OrderEntry> entries;
        QueueOrder order;
    };
    std::vector<Played> played;
    for (const std::string& queueId : session.served) {
        const QueueRuntime& queue = m_queues.at(queueId);
        if ((queue.state & kQueueClosed) == 0) {
            played.push_back({&queue, OrderOf(queue, session), OrderRule(queue)});
        }
    }
    const time_t now = Now();
    std::vector<std::string> ids;
    while (ids.size() < count) {
        bool found = false;
        for (Played& queue : played) {
            const std::optional<size_t> next = queue.order.Next(queue.entries, now);
            if (next) {
                queue.order.Called(queue.entries, *next, now);
                queue.entries[*next].eligible = false;
                ids.push_back(queue.queue->waiting[*next]);
                found = true;
                break;
            }
        }
        if (!found) {
            break;
        }
    }
    return ids;
}

void ServerCore::SendPrepareLists(const std::set<std::string>& queueIds) {
    if (m_config->nextToPrepare == 0) {
        return;
    }
    for (const Session* serving : ServingAny(queueIds)) {
        if (!serving->worker || IsWatcher(*serving)) {
            continue;  // a display calls nobody
        }
        std::vector<std::string> ids = Upcoming(*serving, m_config->nextToPrepare);
        // A desk with no record yet is sent its list even when it is empty; after that only a
        // different list is sent.
        auto told = m_prepared.find(serving->address);
        if (told != m_prepared.end() && told->second == ids) {
            continue;
        }
        SendPrepare(*serving, ids);
        // Stored after the sending, because the move empties ids.
        m_prepared[serving->address] = std::move(ids);
    }
}

// Reads desk.worker without a check, so it needs a session with a worker logged in.
std::string ServerCore::PrepareText(const Session& desk,
                                    const std::vector<std::string>& ids) const {
    return Event("Prepare")
        .Add("PhyAddr", desk.address)
        .Add("UserId", desk.worker->id)
        .Add("Clients", Join(ids, "`|`"))
        .Text();
}

// The text is built once and shared by the watchers that receive it. Sessions that are not
// watchers are skipped.
void ServerCore::SendPrepare(const Session& desk, const std::vector<std::string>& ids) {
    const SharedText text = std::make_shared<const std::string>(PrepareText(desk, ids));
    for (const Session* watcher :
         ServingAny(std::set<std::string>(desk.served.begin(), desk.served.end()))) {
        if (IsWatcher(*watcher)) {
            SendTo(*watcher, text);
        }
    }
}

}  // namespace qserver
