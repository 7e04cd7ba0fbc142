// ServerCore's tickets (ServerCore.h): new tickets, and their moves between the queues and the
// workers' lists, each with the events that tell the callers concerned.
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "wire/EventText.h"
#include "wire/Fields.h"

namespace qserver {

namespace {

// The index at which an insertion at position lands in a list of size items (-1 or past the end:
// the tail).
long InsertIndex(long position, size_t size) {
    // With three items, the positions -1, 3 and 7 all give 3, while 1 stays 1.
    const long count = static_cast<long>(size);
    return position < 0 || position >= count ? count : position;
}

}  // namespace

// Takes the ticket out of its list but leaves place, held and lastQueueId as they were, so callers
// can still read where it stood. Until it is put somewhere or closed, it is in no list.
void ServerCore::Take(Ticket& ticket) {
    IdList& list = PlaceList(ticket);
    // A ticket stands once in its list, mostly near the head: the search stops where it is.
    const auto at = std::find(list.begin(), list.end(), ticket.id);
    if (at != list.end()) {
        ListErase(list, at);
    }
    if (ticket.held) {
        // Takes back the +1 of PutInHeld; it must run while lastQueueId still names the queue that
        // was counted.
        AdjustHeldFrom(ticket.lastQueueId, -1);
        m_changedQueues.insert(ticket.lastQueueId);
        NoteHolder(ticket.place);
        return;
    }
    if (ticket.missedAt != 0) {
        // Not in the watchers' picture of the queue: only the displays' missed list changes.
        Edit(ticket).missedAt = 0;
        SendMissed(ticket.place);
        return;
    }
    m_changedQueues.insert(ticket.place);
    SendToPlace(
        ticket.place, false,
        Event("pre_ReleaseItem").Add("QueueId", ticket.place).Add("QClientId", ticket.id).Text());
}

// Keeps ranks rising along the list, so that an insertion normally changes the rank of the new
// ticket alone. The ticket must be in m_tickets and in no list. Returns the index where it landed.
long ServerCore::Insert(IdList& list, long position, Ticket& ticket) {
    constexpr long long kGap = 1 << 20;
    const long index = InsertIndex(position, list.size());
    // Both neighbours are looked up before ListInsert, after which list[index] is the ticket
    // itself.
    const Ticket* before = index > 0 ? &m_tickets.at(list[index - 1]) : nullptr;
    const Ticket* after =
        index < static_cast<long>(list.size()) ? &m_tickets.at(list[index]) : nullptr;
    ListInsert(list, index, ticket.id);
    Edit(ticket);
    if (!before) {
        // The first ticket in an empty list gets 0. One put ahead of it gets -1048576, so ranks
        // may be negative.
        ticket.rank = after ? after->rank - kGap : 0;
    } else if (!after) {
        ticket.rank = before->rank + kGap;
    } else if (after->rank - before->rank > 1) {
        // Half way between the neighbours: 0 and 1048576 give 524288, while 10 and 13 give 11.
        ticket.rank = before->rank + (after->rank - before->rank) / 2;
    } else {
        // Neighbours whose ranks differ by 1 leave no whole number between them, so the whole
        // list, new ticket included, is numbered again: 0, 1048576, 2097152. Inserting again and
        // again behind the same ticket halves a full gap 20 times before the next insertion leads
        // here.
        for (size_t i = 0; i < list.size(); ++i) {
            Edit(m_tickets.at(list[i])).rank = static_cast<long long>(i) * kGap;
        }
    }
    return index;
}

// The queue must exist and the ticket must be in no list, so callers run Take first for one that
// was placed. The queue becomes lastQueueId, which is where a later release from a worker's list
// returns the ticket.
void ServerCore::PutInQueue(Ticket& ticket, const std::string& queueId, long position) {
    Edit(ticket);
    IdList& list = m_queues[queueId].waiting;
    const long index = Insert(list, position, ticket);
    ticket.place = queueId;
    ticket.held = false;
    ticket.lastQueueId = queueId;
    // Only these two marks are cleared; the other bits of the state go along to the queue.
    ticket.state &= ~(kClientCalled | kClientInService);
    m_changedQueues.insert(queueId);
    Event added("pre_AddItem");
    added.Add("NewQueueId", queueId).Add("QClientId", ticket.id).Add("NewPos", index);
    SendToPlace(queueId, false,
                WithRuleFields(added, ticket).Section("`Queue`", ClientRecord(ticket)).Text());
    // A watcher adds the client at the tail; a move puts it where it stands.
    if (index + 1 != static_cast<long>(list.size())) {
        // In a list of four, index 3 is the tail and needs no move, while index 0 does.
        SendToPlace(queueId, false,
                    Event("pre_MoveQClient")
                        .Add("QueueId", queueId)
                        .Add("QClientId", ticket.id)
                        .Add("NewPos", index)
                        .Text());
    }
}

// Leaves lastQueueId alone, so that the ticket can find its way back to its queue. fromPlace must
// not refer to ticket.place, which is overwritten before the event is built from it.
void ServerCore::PutInHeld(Ticket& ticket, const std::string& workerId, long position,
                           const std::string& fromPlace) {
    Edit(ticket);
    const long index = Insert(m_held[workerId], position, ticket);
    // Counted for the queue the ticket came from, until Take subtracts it again.
    AdjustHeldFrom(ticket.lastQueueId, +1);
    NoteHolder(workerId);
    ticket.place = workerId;
    ticket.held = true;
    ticket.state |= kClientCalled;
    m_changedQueues.insert(ticket.lastQueueId);
    // The ticket is placed even when the worker has no session; only the event is left out then.
    if (Session* session = SessionOfWorker(workerId)) {
        Event transfer("TransferItem");
        transfer.Add("OldQueueId", fromPlace)
            .Add("NewQueueId", workerId)
            .Add("NewPos", index)
            .Add("QClientId", ticket.id)
            .Add("QClientsCount", static_cast<long long>(WaitingFor(*session)));
        SendTo(
            *session,
            WithRuleFields(transfer, ticket).Section("`QClientData`", ClientRecord(ticket)).Text());
    }
}

// The ticket must be out of its list already, or its id would stay there with no ticket behind it.
// The reference dangles afterwards.
void ServerCore::Close(Ticket& ticket) {
    Write().CloseTicket(ticket.uid);
    // Kept before the erasure, so that undoing the command puts the ticket back.
    m_journal.KeepEntry(m_tickets, ticket.id);
    m_dirty.erase(ticket.id);
    m_tickets.erase(ticket.id);
}

// Within ServerCore the plain name Log means this method, which is why the log class is written
// qserver::Log. Call it before Close, as it reads the ticket.
void ServerCore::Log(const Ticket& ticket, const char* kind, const std::string& queueId,
                     const std::string& workerId) {
    const TicketEvent event{ticket.uid, kind, queueId, workerId, Now(), ticket.priorityClass};
    Write().AddEvent(event);
    if (m_eventSink) {
        // The sink gets the same store writer as the event, so that what it writes belongs to the
        // same command.
        m_eventSink(Write(), event, ticket.id);
    }
}

// The in-service mark decides the outcome: with it the visit is logged as "ended" and joins the
// session's finished list, without it the unserved kind is logged and nothing is added. Call Take
// first, since Close erases the ticket at the end.
void ServerCore::Finish(Ticket& ticket, Session& session, const char* unserved) {
    const bool served = (ticket.state & kClientInService) != 0;
    Log(ticket, served ? "ended" : unserved, ticket.lastQueueId, session.worker->id);
    SendClientDone(ticket, served ? "ended" : unserved, session);
    if (served) {
        AddFinished(session, ticket);
    }
    Close(ticket);
}

void ServerCore::AddFinished(Session& session, const Ticket& ticket) {
    Count(m_metrics.ticketsServed, ticket.lastQueueId);
    session.finished.push_back({ticket.id, ticket.lastQueueId, false});
    // One entry is added per call, so dropping the oldest one is enough to keep the limit.
    if (session.finished.size() > kMaxFinished) {
        session.finished.erase(session.finished.begin());
    }
    Touch(session);
}

void ServerCore::ReturnHeld(const std::string& workerId) {
    // A copy, because Take removes each id from the list in m_held while the loop runs.
    const IdList held = m_held[workerId];
    std::map<std::string, long> returned;
    for (const std::string& id : held) {
        Ticket* ticket = FindTicket(id);
        Take(*ticket);
        const std::string queueId = ticket->lastQueueId;
        // A counter per queue puts the tickets at the heads in the order they were held: two from
        // queue A and one from B go to A at 0 and 1, and to B at 0.
        PutInQueue(*ticket, queueId, returned[queueId]++);
        Log(*ticket, "requeued", queueId, workerId);
    }
}

// A null result comes with code and message set, and nothing has been changed, as all checks
// precede the first change. On success code still holds the error preset here, so go by the
// pointer.
ServerCore::Ticket* ServerCore::NewTicket(const std::string& queueId, const std::string& name,
                                          const std::string& id, int& code, std::string& message) {
    code = SERVER_ERROR_BAD_ARGUMENT;
    if (m_queues.count(queueId) == 0) {
        message = "no queue \"" + queueId + "\"";
        return nullptr;
    }
    // The length is in bytes, not letters: 40 letters of two bytes each make 80. The backtick is
    // refused because it marks the sections of an event text.
    if (name.size() > kMaxNameBytes || name.find('`') != std::string::npos) {
        message = "a client name is at most 64 bytes without a backtick";
        return nullptr;
    }
    // Names are UTF-8 once received (the desks' code page is converted at the door).
    const std::string problem = CheckText(name, 65001);
    if (!problem.empty()) {
        message = "the client name " + problem;
        return nullptr;
    }
    if (!id.empty() && (!IsTicketId(id) || m_tickets.count(id) != 0)) {
        message = "the client id \"" + id + "\" is not free";
        return nullptr;
    }
    if (m_tickets.size() >= m_config->limits.clients) {
        code = SERVER_ERROR_LIMIT;
        message = "too many clients";
        return nullptr;
    }
    Ticket ticket;
    // Kept before it is raised, so that undoing the command gives the uid back.
    m_journal.KeepValue(m_nextUid);
    ticket.uid = m_nextUid++;
    ticket.id = id.empty() ? NewTicketId(queueId) : id;
    ticket.name = name;
    ticket.arrivedAt = Now();
    // The id is absent at this point, so undoing erases the new ticket.
    m_journal.KeepEntry(m_tickets, ticket.id);
    // The ticket goes into the map before it is queued: when Insert numbers a list again, it looks
    // up every id in it, this one too.
    Ticket& stored = m_tickets[ticket.id] = ticket;
    PutInQueue(stored, queueId, -1);
    Log(stored, "arrived", queueId, "");
    Count(m_metrics.ticketsIssued, queueId);
    return &stored;
}

// The queue must exist, as its config is read unchecked. The counter holds the last number used:
// at 7, queue 12 without a prefix gives "Q12008". Three digits are the least, so 1000 is written
// in full.
std::string ServerCore::NewTicketId(const std::string& queueId) {
    const QueueConfig& queue = *m_queues[queueId].config;
    const std::string prefix = queue.ticketPrefix.empty() ? "Q" + queueId : queue.ticketPrefix;
    m_journal.KeepEntry(m_counters, queueId);
    int& counter = m_counters[queueId];
    std::string id;
    // Numbers whose label a present ticket has are passed over, and the counter stored below is
    // the one finally used.
    do {
        char number[16];
        std::snprintf(number, sizeof(number), "%03d", ++counter);
        id = prefix + number;
    } while (m_tickets.count(id) != 0);
    Write().SetCounter(queueId, counter);
    return id;
}

}  // namespace qserver
