// ServerCore's tickets and scores (ServerCore.h): the kiosks' "AddClient" with its rate limits,
// the server's own tickets (AddClient), and "Score".
#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/Log.h"
#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "wire/EventText.h"
#include "wire/Fields.h"

namespace qserver {

// The checks run from the kiosk to its queue, the priority class, the chosen worker and the two
// rate limits, and the first that fails answers. Tickets are counted against the limits only after
// NewTicket has succeeded, so a refused request uses up none of the allowance.
void ServerCore::OnAddClient(Request& request) {
    const KioskConfig* kiosk = request.session->kiosk;
    if (!kiosk) {
        SendError(request, SERVER_ERROR_NOT_LOGGED_IN,
                  "tickets are issued by kiosks: log in with KioskLogin");
        return;
    }
    const std::string queueId = Value(request.text, "/QueueId");
    // An empty list in the kiosk's configuration means every queue, not none.
    if (!kiosk->queues.empty() &&
        std::find(kiosk->queues.begin(), kiosk->queues.end(), queueId) == kiosk->queues.end()) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "kiosk " + kiosk->id + " issues no tickets for queue \"" + queueId + "\"");
        return;
    }
    // A priority class is the kiosk's to give only when configured so (kiosks[].priorityClasses).
    const std::string priority = Value(request.text, "/Priority");
    // Here an empty list works the other way: a kiosk with no priorityClasses may give no class at
    // all. A request without /Priority passes.
    if (!priority.empty() && std::find(kiosk->priorityClasses.begin(), kiosk->priorityClasses.end(),
                                       priority) == kiosk->priorityClasses.end()) {
        // The error tells a class that exists but is not this kiosk's to give from one that is not
        // configured.
        SendError(
            request, SERVER_ERROR_BAD_ARGUMENT,
            m_config->FindPriorityClass(priority)
                ? "kiosk " + kiosk->id + " may not give the priority class \"" + priority + "\""
                : "no priority class \"" + priority + "\" (priorityClasses)");
        return;
    }
    // A chosen worker (a doctor the patient asked for) must be one who calls from the queue.
    const std::string chosen = Value(request.text, "/Worker");
    const WorkerConfig* chosenWorker = chosen.empty() ? nullptr : m_config->FindWorker(chosen);
    // CallsFrom is reached only when the worker was found; the order of the tests keeps a null
    // pointer from being used.
    if (!chosen.empty() && (!chosenWorker || !chosenWorker->CallsFrom(queueId))) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "no worker \"" + chosen + "\" calls from queue \"" + queueId + "\"");
        return;
    }
    // Read once, so that both windows are checked and later counted at the same second.
    const time_t now = Now();
    long retryIn = 0;
    RateWindow& byKiosk = m_kioskTickets[kiosk->id];
    if (!RateAllows(byKiosk, kiosk->ticketsPerMinute, now, retryIn)) {
        SendError(request, SERVER_ERROR_THROTTLED,
                  "kiosk " + kiosk->id + " issued " + std::to_string(kiosk->ticketsPerMinute) +
                      " tickets in a minute; retry in " + std::to_string(retryIn) + " s");
        return;
    }
    // An unknown queue id skips this check and is left to NewTicket. Otherwise each invented id
    // would leave an entry in m_queueTickets.
    if (m_queues.count(queueId) != 0) {
        RateWindow& byQueue = m_queueTickets[queueId];
        if (!RateAllows(byQueue, m_config->limits.ticketsPerQueuePerMinute, now, retryIn)) {
            SendError(request, SERVER_ERROR_THROTTLED,
                      "queue " + queueId + " got " +
                          std::to_string(m_config->limits.ticketsPerQueuePerMinute) +
                          " tickets in a minute; retry in " + std::to_string(retryIn) + " s");
            return;
        }
    }
    int code = 0;
    std::string message;
    TicketTraits traits;
    traits.priorityClass = priority;
    traits.chosenWorker = chosen;
    Ticket* ticket = NewTicket(queueId, Value(request.text, "/Name"),
                               Value(request.text, "/QClientId"), code, message, traits);
    // On failure NewTicket returns null and has filled code and message, which go to the kiosk
    // unchanged.
    if (!ticket) {
        SendError(request, code, message);
        return;
    }
    byKiosk.Add(now);
    m_queueTickets[queueId].Add(now);
    SendTo(*request.session, TicketAnswer(*ticket));
}

// The ticket must stand in a queue: at() throws when its place is no key of m_queues.
std::string ServerCore::TicketAnswer(const Ticket& ticket) const {
    const IdList& waiting = m_queues.at(ticket.place).waiting;
    // A new ticket stands at the tail, or near it, unless its class put it before others: the
    // search begins there (from the head it read the whole of a long queue per ticket).
    const auto at = std::find(waiting.rbegin(), waiting.rend(), ticket.id);
    // Position is the number of clients ahead. With five waiting and the ticket at the tail, the
    // reverse search stops at once, rend - at is 5 and Position is 4; at the head it is 0. A
    // ticket not in the list would give -1.
    Event answer("Ticket");
    answer.Add("QClientId", ticket.id)
        .Add("QueueId", ticket.place)
        .Add("Name", ticket.name)
        .Add("Position", static_cast<long long>(waiting.rend() - at) - 1)
        .Add("Waiting", static_cast<long long>(waiting.size()));
    return WithRuleFields(answer, ticket).Text();
}

// Adds only the fields that are set; a bookedSlot of 0 means no booking. The event passed in is
// changed and returned, so the call can be chained.
Event& ServerCore::WithRuleFields(Event& event, const Ticket& ticket) {
    if (!ticket.priorityClass.empty()) {
        event.Add("Priority", ticket.priorityClass);
    }
    if (!ticket.chosenWorker.empty()) {
        event.Add("Worker", ticket.chosenWorker);
    }
    if (ticket.bookedSlot != 0) {
        event.Add("Booked", static_cast<long long>(ticket.bookedSlot));
    }
    return event;
}

void ServerCore::OnSetPriority(Request& request) {
    const Session& session = *request.session;
    if (!session.worker->HasRole(kRolePriority)) {
        SendError(request, SERVER_ERROR_NOT_PERMITTED,
                  std::string("the worker lacks the role \"") + kRolePriority + "\"");
        return;
    }
    const std::string clientId = Value(request.text, "/QClientId");
    const std::string priority = Value(request.text, "/Priority");
    Ticket* ticket = FindTicket(clientId);
    // Only a ticket waiting in one of the caller's queues qualifies: one held by a worker or on a
    // missed list is refused, with the same message as an unknown id.
    if (!ticket || ticket->held || ticket->missedAt != 0 || !Serves(session, ticket->place)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "no waiting client \"" + clientId + "\" in the caller's queues");
        return;
    }
    // An empty /Priority passes and takes the ticket's class away.
    if (!priority.empty() && !m_config->FindPriorityClass(priority)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "no priority class \"" + priority + "\" (priorityClasses)");
        return;
    }
    Edit(*ticket).priorityClass = priority;
    // The ticket is not moved here. Its queue is only marked as changed, and the answer below
    // gives the position in the waiting list as it stands at that moment.
    m_changedQueues.insert(ticket->place);  // its place in the order of calls may change
    SendTo(session, TicketAnswer(*ticket));
}

// Serves kiosks and desks alike. A booking code takes precedence: CheckInBooking then handles the
// whole request, and /QClientId is not read.
void ServerCore::OnCheckIn(Request& request) {
    Session& session = *request.session;
    if (!session.kiosk && !session.worker) {
        SendError(request, SERVER_ERROR_NOT_LOGGED_IN,
                  "a missed patient is checked in again by a kiosk (KioskLogin) or a desk");
        return;
    }
    if (!Value(request.text, "/BookingCode").empty()) {
        CheckInBooking(request);
        return;
    }
    const std::string clientId = Value(request.text, "/QClientId");
    Ticket* ticket = FindTicket(clientId);
    // missedAt is 0 for a ticket that was not missed, so a client still waiting cannot use this
    // command to change its place.
    if (!ticket || ticket->held || ticket->missedAt == 0) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "\"" + clientId + "\" is not a missed patient");
        return;
    }
    // Copied before Take and PutInQueue work on the ticket, because the id is needed for both the
    // new place and the log.
    const std::string queueId = ticket->place;
    // The two branches differ in kind, so the conditional yields a temporary vector, a copy of the
    // kiosk's list or an empty one. Binding it to a const reference keeps it alive to the end of
    // the method.
    const std::vector<std::string>& kioskQueues =
        session.kiosk ? session.kiosk->queues : std::vector<std::string>{};
    // A kiosk is held to its configured queues, where an empty list allows every one; a desk must
    // serve the queue itself.
    if (session.kiosk ? !kioskQueues.empty() && std::find(kioskQueues.begin(), kioskQueues.end(),
                                                          queueId) == kioskQueues.end()
                      : !Serves(session, queueId)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "this caller does not serve queue \"" + queueId + "\"");
        return;
    }
    // After the next missedReturnAfter patients: not at the head, not at the tail.
    Take(*ticket);
    // With missedReturnAfter 3 the patient is put behind the next three.
    PutInQueue(*ticket, queueId, static_cast<long>(m_queues[queueId].config->missedReturnAfter));
    Log(*ticket, "returned", queueId, session.worker ? session.worker->id : "");
    SendTo(session, TicketAnswer(*ticket));
}

// A sliding window of 60 seconds. With a limit of 2 and tickets at seconds 100 and 130, a request
// at 150 is refused with retryIn 10 (100 + 60 - 150). At 160 the entry of 100 is dropped, total
// falls to 1 and the request is allowed. This only asks: the caller counts the ticket with Add.
// retryIn is written only on a refusal.
bool ServerCore::RateAllows(RateWindow& window, size_t perMinute, time_t now, long& retryIn) {
    while (!window.seconds.empty() && window.seconds.front().first <= now - 60) {
        window.total -= window.seconds.front().second;
        window.seconds.pop_front();
    }
    if (window.total < perMinute) {
        return true;
    }
    retryIn = static_cast<long>(window.seconds.front().first + 60 - now);
    return false;
}

// Tickets of one second share an entry, so the deque grows with the seconds and not with the
// tickets. Only the last entry is compared, and RateAllows drops from the front, so times must be
// added in order. total must stay the sum of the entries' counts.
void ServerCore::RateWindow::Add(time_t now) {
    if (seconds.empty() || seconds.back().first != now) {
        seconds.emplace_back(now, 0);
    }
    ++seconds.back().second;
    ++total;
}

// Returns only the id; the refusal code and text of IssueTicket are dropped.
std::string ServerCore::AddClient(const std::string& queueId, const std::string& name) {
    return IssueTicket(queueId, name, {}).id;
}

void ServerCore::OnScore(Request& request) {
    Session& session = *request.session;
    const std::string value = Value(request.text, "/Score");
    char* end = nullptr;
    const long score = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
    // The empty test comes first because end is still null then. A value like "7x" stops at the x
    // and is refused.
    if (value.empty() || *end != '\0' || score < m_config->limits.minScore ||
        score > m_config->limits.maxScore) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "a score is a whole number from " + std::to_string(m_config->limits.minScore) +
                      " to " + std::to_string(m_config->limits.maxScore));
        return;
    }
    // A service is scored once, by the desk that finished it; without a client id the score is
    // for the desk's last finished service.
    const std::string clientId = Value(request.text, "/QClientId");
    Session::Finished* service = nullptr;
    // Searched from the newest, so a client served twice at this desk is scored for the later
    // service.
    for (auto it = session.finished.rbegin(); it != session.finished.rend(); ++it) {
        if (clientId.empty() || it->client == clientId) {
            service = &*it;
            break;
        }
    }
    // Only the service found is considered: when the desk's last one is scored already, an earlier
    // unscored one is not taken in its place.
    if (!service || service->scored) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  service ? "the service of \"" + service->client + "\" is scored already"
                          : "no finished service of \"" + clientId + "\" at this desk to score");
        return;
    }
    service->scored = true;  // the session was kept by the journal when the command began
    Touch(session);
    ScoreRow row;
    row.workerId = session.worker->id;
    row.ticketId = service->client;
    row.queueId = service->queue;
    // The range check above has bounded the value, so the narrowing follows the configured limits.
    row.score = static_cast<int>(score);
    row.begin = ParseTimeText(Value(request.text, "/Begin"));
    row.end = ParseTimeText(Value(request.text, "/End"));
    row.at = Now();
    Write().AddScore(row);
}

}  // namespace qserver
