// ServerCore's desk commands on clients (ServerCore.h): "Call", "CallAgain", "BeginSrv", "EndSrv",
// "RemoveQClient", "HandUp" and "TransferQClient".
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "core/ServerCore.h"
#include "siblings/tessera/QClient.h"
#include "text/MessageText.h"
#include "wire/EventText.h"

namespace qserver {

// Works in three steps: the clients the caller holds are settled, a pause ends, and then the next
// client is chosen. Because of this order, a client put back in its queue by the first step is
// waiting again when the choice is made.
void ServerCore::OnCall(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    const std::string clientId = Value(request.text, "/QClientId");
    const std::string queueId = Value(request.text, "/QueueId");
    const bool done = Value(request.text, "/Done") == "TRUE";
    // Checked before anything moves, so a wrong queue leaves the held clients where they are.
    if (!queueId.empty() && !Serves(session, queueId)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "the caller does not serve a queue \"" + queueId + "\"");
        return;
    }

    // The caller has moved its clients to its done list already: the server follows.
    const IdList held = m_held[workerId];
    std::map<std::string, long> returned;
    // With Done, the first held client is the one just attended to and leaves the list for good or
    // is put aside; the others only go back to their queues.
    for (size_t i = 0; i < held.size(); ++i) {
        Ticket& ticket = *FindTicket(held[i]);
        Take(ticket);
        if (done && i == 0) {
            // Calling the next one says nothing of how this one's visit went, unless it began;
            // where the queue keeps missed patients, one who never began is put aside.
            const QueueConfig* from = m_config->FindQueue(ticket.lastQueueId);
            // A queue the configuration does not have gives null, and its client is then finished
            // like one of a queue that keeps no missed list.
            if ((ticket.state & kClientInService) == 0 && from && from->missedReturnAfter > 0) {
                PutAside(ticket, session);
                continue;
            }
            // "passed" is logged only for a client whose service never began; Finish logs the
            // others as "ended".
            Finish(ticket, session, "passed");
            continue;
        }
        SendRelease(workerId, ticket);
        const std::string back = ticket.lastQueueId;
        // With Done, held clients A1, A2, B1, A3 end like this: A1 is finished, A2 and A3 go to
        // the head of their queue at 0 and 1, and B1 goes to 0 in its own. Without Done, all four
        // go to the tails.
        PutInQueue(ticket, back, done ? returned[back]++ : -1);
        Log(ticket, "requeued", back, workerId);
    }
    // The pause ends before a client is looked for, so also when nobody turns out to be waiting.
    if (session.paused) {
        session.paused = false;
        Touch(session);
        SendPauseState(session);
    }

    // A desk that names its client acts outside the queue's fairness rule: the rule neither
    // counts that call nor marks anyone overtaken by it.
    const Ticket* chosen = nullptr;
    bool byRule = false;
    if (!clientId.empty()) {
        const Ticket* ticket = FindTicket(clientId);
        // A named client must be waiting, be open to this session and, if a queue was named too,
        // stand in that queue. One message covers every case.
        if (!ticket || ticket->held || !MayTouch(session, *ticket) ||
            (!queueId.empty() && ticket->place != queueId)) {
            SendError(request, SERVER_ERROR_BAD_ARGUMENT, "no waiting client \"" + clientId + "\"");
            return;
        }
        chosen = ticket;
    } else {
        chosen = NextToCall(session, queueId);
        if (!chosen) {
            SendError(request, SERVER_ERROR_NOBODY_WAITING, "nobody is waiting");
            return;
        }
        byRule = true;
    }
    Ticket& ticket = *FindTicket(chosen->id);
    // A copy, since PutInHeld overwrites ticket.place with the worker's id while the old place is
    // still needed for the event, the log and the sound.
    const std::string from = ticket.place;
    if (byRule) {
        RecordRuleCall(from, ticket, session);
    }
    Take(ticket);
    Edit(ticket).state &= ~QCLIENT_SUSPENDED;
    // Position 0 is the one the loop above treats as the current client at the next call.
    PutInHeld(ticket, workerId, 0, from);
    Log(ticket, "called", from, workerId);
    SendSound(session, ticket, from);
}

void ServerCore::OnCallAgain(Request& request) {
    Session& session = *request.session;
    if (const Ticket* ticket = CurrentOf(session)) {
        // The place of a held ticket is the worker, so the queue to announce is taken from
        // lastQueueId.
        SendSound(session, *ticket, ticket->lastQueueId);
    }
}

void ServerCore::OnBeginService(Request& request) {
    if (Ticket* ticket = CurrentOf(*request.session)) {
        // From now on Finish counts the visit as served, whatever unserved kind it is given.
        Edit(*ticket).state |= kClientInService;
        Log(*ticket, "begun", ticket->lastQueueId, request.session->worker->id);
        SendClientState(*ticket);
    }
}

// Ends the visit of the current client. Without /MinQueueId the ticket is closed; with it, the
// same ticket goes on to the tail of that queue under its uid. Without a current client the
// command does nothing and sends no error.
void ServerCore::OnEndService(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    Ticket* current = CurrentOf(session);
    const std::string next = Value(request.text, "/MinQueueId");
    if (!current) {
        return;
    }
    // Tested before the ticket is touched, so a wrong queue leaves the client with the worker.
    if (!next.empty() && m_queues.count(next) == 0) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "no queue \"" + next + "\"");
        return;
    }
    Ticket& ticket = *current;
    // Set even if no "BeginSrv" came, so that Finish takes the visit as served.
    Edit(ticket).state |= kClientInService;
    Take(ticket);
    SendLeaveHeld(workerId, ticket, next);
    if (next.empty()) {
        Finish(ticket, session);
        return;
    }
    Log(ticket, "ended", ticket.lastQueueId, workerId);
    // Must come before PutInQueue, which changes lastQueueId: the finished entry and the served
    // count belong to the queue just left.
    AddFinished(session, ticket);
    PutInQueue(ticket, next, -1);
    Log(ticket, "transferred", next, workerId);
}

// The current client either leaves for good ("Over" or Done) or goes back to the tail of the queue
// it came from. Unlike OnEndService, this does not set the in-service mark, so a client whose
// service never began is not counted as served.
void ServerCore::OnRemoveClient(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    Ticket* current = CurrentOf(session);
    if (!current) {
        return;
    }
    Ticket& ticket = *current;
    Take(ticket);
    if (Value(request.text, "/Type") == "Over" || Value(request.text, "/Done") == "TRUE") {
        SendLeaveHeld(workerId, ticket, "");
        Finish(ticket, session);
        return;
    }
    SendRelease(workerId, ticket);
    const std::string back = ticket.lastQueueId;
    PutInQueue(ticket, back, -1);
    Log(ticket, "requeued", back, workerId);
}

// Works on a waiting client as well as a held one, as long as the session may touch it.
void ServerCore::OnHangUp(Request& request) {
    const std::string workerId = request.session->worker->id;
    Ticket* ticket = FindTicket(Value(request.text, "/QClientId"));
    if (!ticket || !MayTouch(*request.session, *ticket)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "no such client of this caller");
        return;
    }
    Take(*ticket);
    // Still tells where the client stood, because Take does not reset held.
    if (ticket->held) {
        SendRelease(workerId, *ticket);
    }
    Log(*ticket, "hungup", ticket->lastQueueId, workerId);
    SendClientDone(*ticket, "hungup", *request.session);
    // Closed directly and not through Finish: the visit is logged as "hungup" even if service had
    // begun, and it does not join the finished list.
    Close(*ticket);
}

namespace {

// The "/Position" of a transfer: a whole number (any negative one, and an absent field, the
// tail); false for anything else, which would otherwise read as the head or the tail unnoticed.
bool ReadPosition(const std::string& text, long& position) {
    const std::string value = Value(text, "/Position");
    if (value.empty()) {
        position = -1;
        return IntValue(text, "/Position") == -1;  // absent, not present and empty
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old value would look
    // like an error.
    errno = 0;
    char* end = nullptr;
    const long long read = std::strtoll(value.c_str(), &end, 10);
    // "12a" stops at the letter, and "-" converts nothing and stops at the sign: both are refused,
    // and so is 2147483648, one above the int range.
    if (*end != '\0' || !(std::isdigit(static_cast<unsigned char>(value.back()))) ||
        errno == ERANGE || read > std::numeric_limits<int>::max() ||
        read < std::numeric_limits<int>::min()) {
        return false;
    }
    // -7 becomes -1, the tail, while 0 stays the head.
    position = read < 0 ? -1 : static_cast<long>(read);
    return true;
}

}  // namespace

// Every check, on the position, the aim and all clients, is made before the first move, so a
// refused transfer moves nobody.
void ServerCore::OnTransfer(Request& request) {
    const std::string workerId = request.session->worker->id;
    const std::string aim = Value(request.text, "/AimQueueId");
    long position = -1;
    if (!ReadPosition(request.text, position)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "/Position \"" + Value(request.text, "/Position") + "\" is not a whole number");
        return;
    }
    CStringArray pieces;
    SplitString(CString(Value(request.text, "/QClientIds")), pieces, ",");
    // The aim may be a queue or a worker; an id that is both is taken as the queue. A worker needs
    // a session to receive clients.
    const bool aimIsQueue = m_queues.count(aim) != 0;
    if (!aimIsQueue && (aim.empty() || !SessionOfWorker(aim))) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "no queue or logged-in worker \"" + aim + "\"");
        return;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < pieces.GetSize(); ++i) {
        const std::string id = pieces[i].Str();
        const Ticket* ticket = FindTicket(id);
        // An id given twice is refused, as the loop below would move the same client twice.
        if (!ticket || !MayTouch(*request.session, *ticket) ||
            std::find(ids.begin(), ids.end(), id) != ids.end()) {
            SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                      "cannot transfer the client \"" + id + "\"");
            return;
        }
        ids.push_back(id);
    }
    if (ids.empty()) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "no client to transfer");
        return;
    }
    for (size_t k = 0; k < ids.size(); ++k) {
        Ticket& ticket = m_tickets[ids[k]];
        // Three clients sent to position 2 land at 2, 3 and 4, in the order given. With -1 each
        // goes to the tail, which keeps the order too.
        const long at = position < 0 ? -1 : position + static_cast<long>(k);
        // A move within one list does without Take: the client does not leave, so there is no
        // release event, no change of the held count and no new state.
        if (ticket.place == aim) {
            IdList& list = PlaceList(ticket);
            ListErase(list, std::find(list.begin(), list.end(), ticket.id));
            // The position counts in the list without the client: moving a to 1 in a, b, c gives
            // b, a, c.
            const long index = Insert(list, at, ticket);
            SendToPlace(aim, ticket.held,
                        Event(ticket.held ? "MoveQClient" : "pre_MoveQClient")
                            .Add("QueueId", aim)
                            .Add("QClientId", ticket.id)
                            .Add("NewPos", index)
                            .Text());
            continue;
        }
        // Copied because PutInHeld sets ticket.place to the new worker before it names the old
        // place in its event.
        const std::string from = ticket.place;
        const bool wasHeld = ticket.held;
        Take(ticket);
        if (wasHeld) {
            SendLeaveHeld(workerId, ticket, aim);
        }
        if (aimIsQueue) {
            PutInQueue(ticket, aim, at);
            Log(ticket, "transferred", aim, workerId);
        } else {
            PutInHeld(ticket, aim, at, from);
            Log(ticket, "transferred", aim, workerId);
            // Handing a client to a worker writes two events: "transferred" with the aim and the
            // giving worker, then "called" with the queue the client came from and the receiving
            // worker.
            Log(ticket, "called", ticket.lastQueueId, aim);
        }
    }
}

}  // namespace qserver
