// ServerCore's tickets of other systems (ServerCore.h): registered as a command of the server's
// own with the caller's writes in it, looked up by uid and label, and cancelled; the writes of
// another part of the server as a command of their own.
#include <algorithm>
#include <string>

#include "base/Log.h"
#include "core/ServerCore.h"

namespace qserver {

// The ticket and the writes of within go into one command, so one commit decides on both. The
// caller goes by code: 0 means stored, with uid and id filled in.
ServerCore::IssuedTicket ServerCore::IssueTicket(
    const std::string& queueId, const std::string& name,
    const std::function<void(Store&, long long uid, const std::string& id)>& within,
    const std::string& priority, const std::string& worker) {
    IssuedTicket issued;
    BeginCommand();
    TicketTraits traits;
    traits.priorityClass = priority;
    traits.chosenWorker = worker;
    const Ticket* ticket = NewTicket(queueId, name, "", issued.code, issued.refusal, traits);
    // A refused ticket has no uid to write about, so within runs only when one was made.
    if (ticket && within) {
        within(Write(), ticket->uid, ticket->id);
    }
    // Copied before the commit: when that fails, the journal may erase the new ticket, and the
    // pointer would dangle.
    const long long uid = ticket ? ticket->uid : 0;
    const std::string id = ticket ? ticket->id : "";
    // The command is ended after a refusal too, since BeginCommand has already run. The group is
    // committed only if EndCommand succeeds.
    const bool committed = EndCommand(-1, "") && CommitGroup();
    // A refusal comes before the commit result: code and refusal are then those NewTicket filled
    // in.
    if (!ticket) {
        qserver::Log(LogLevel::Warn, "ticket_refused")
            .Add("queue", queueId)
            .Add("reason", issued.refusal);
        return issued;
    }
    if (!committed) {
        issued.code = m_readOnly ? SERVER_ERROR_READ_ONLY : SERVER_ERROR_STORE_FAILED;
        issued.refusal = m_readOnly ? "the server is read-only after repeated store failures"
                                    : "the server could not store the ticket";
        return issued;
    }
    // NewTicket sets an error code before its checks and leaves it there on success, so it has to
    // be cleared here.
    issued.code = 0;
    issued.refusal.clear();
    issued.uid = uid;
    issued.id = id;
    return issued;
}

// An empty priority or worker is not checked. The first field that fails is reported with its
// name; an empty Refusal means that both may be used.
ServerCore::Refusal ServerCore::CheckRuleFields(const std::string& queueId,
                                                const std::string& priority,
                                                const std::string& worker) const {
    if (!priority.empty() && !m_config->FindPriorityClass(priority)) {
        return {"priority", "no priority class \"" + priority + "\" (priorityClasses)"};
    }
    const WorkerConfig* chosen = worker.empty() ? nullptr : m_config->FindWorker(worker);
    if (!worker.empty() && (!chosen || !chosen->CallsFrom(queueId))) {
        return {"worker", "no worker \"" + worker + "\" calls from queue \"" + queueId + "\""};
    }
    return {};
}

// The uid must match as well as the id, because NewTicketId avoids only the ids of present
// tickets: the label of a closed one can be given out again. Without a match the place is returned
// as constructed.
ServerCore::TicketPlace ServerCore::PlaceOf(long long uid, const std::string& id) const {
    TicketPlace place;
    const auto found = m_tickets.find(id);
    if (found == m_tickets.end() || found->second.uid != uid) {
        return place;
    }
    const Ticket& ticket = found->second;
    // For a held ticket, place is the worker's id, and the queue it came from is in lastQueueId.
    if (ticket.held) {
        place.state = (ticket.state & kClientInService) != 0 ? TicketPlace::State::InService
                                                             : TicketPlace::State::Called;
        place.queueId = ticket.lastQueueId;
        place.workerId = ticket.place;
        return place;
    }
    place.state = TicketPlace::State::Waiting;
    place.queueId = ticket.place;
    const IdList& waiting = m_queues.at(ticket.place).waiting;
    // Positions count from 1: the ticket at the head, index 0, gets 1.
    place.position =
        static_cast<size_t>(std::find(waiting.begin(), waiting.end(), id) - waiting.begin()) + 1;
    return place;
}

// False means either that no present ticket has this uid and id, in which case nothing was
// changed, or that the command was not committed.
bool ServerCore::CancelTicket(long long uid, const std::string& id) {
    Ticket* ticket = FindTicket(id);
    if (!ticket || ticket->uid != uid) {
        return false;
    }
    BeginCommand();
    const bool held = ticket->held;
    const std::string place = ticket->place;
    Take(*ticket);
    // Take itself sends a release event only for a waiting ticket, so the leaving of a held one is
    // sent here.
    if (held) {
        SendLeaveHeld(place, *ticket, "");
    }
    Log(*ticket, "cancelled", held ? ticket->lastQueueId : place, held ? place : "");
    // Comes last, since it erases the ticket that the log entry and the event read.
    Close(*ticket);
    return EndCommand(-1, "") && CommitGroup();
}

// The write must be callable, as it is run without a test for an empty function. True means that
// both the command and its group went through.
bool ServerCore::WriteAlone(const std::function<void(Store&)>& write) {
    BeginCommand();
    write(Write());
    return EndCommand(-1, "") && CommitGroup();
}

}  // namespace qserver
