// ServerCore's commands on a caller's queues and picture (ServerCore.h): "GetMessage", "Pause",
// "AddWaitQClient", "ClearWaitClient" and "QueueState".
#include <algorithm>
#include <set>
#include <string>

#include "core/ServerCore.h"
#include "siblings/tessera/QClient.h"
#include "wire/EventText.h"

namespace qserver {

// Answers go to the calling session alone. "Queues" is the only style that also changes the
// session: it stores whether the caller wants the clients with its queues. A style that matches
// none of the three ends in an error that quotes it.
void ServerCore::OnGetMessage(Request& request) {
    Session& session = *request.session;
    const std::string style = Value(request.text, "/Style");
    if (style == "CallMsg") {
        SendCallMsg(session);
    } else if (style == "Queues") {
        const bool withClients = Value(request.text, "/State") == "WithClient";
        // Touch runs only when the flag flips, so a desk that repeats the same request leaves its
        // session unmarked.
        if (withClients != session.withClients) {
            session.withClients = withClients;
            Touch(session);
        }
        SendQueues(session);
        if (withClients) {
            SendAllDeskStates(session);
            // The missed lists, and the lists of the next to prepare as last told, of the
            // watched queues' desks.
            for (const std::string& queueId : session.served) {
                // A queue whose missedReturnAfter is 0 gets no missed list. The lookup relies on
                // each served id being a key of m_queues, since config is dereferenced at once.
                if (m_queues[queueId].config->missedReturnAfter > 0) {
                    SendTo(session, MissedText(queueId));
                }
            }
            // All served ids go in as one set, so a desk that shares two queues with the caller is
            // not looked up once per queue.
            for (const Session* desk :
                 ServingAny(std::set<std::string>(session.served.begin(), session.served.end()))) {
                // m_prepared is keyed by the desk's address, not by its worker. A session without
                // a worker takes end() and is skipped, as is a desk that has been told nothing
                // yet.
                const auto told = desk->worker ? m_prepared.find(desk->address) : m_prepared.end();
                if (told != m_prepared.end()) {
                    SendTo(session, PrepareText(*desk, told->second));
                }
            }
        }
    } else if (style == "LoginInfo") {
        SendLogin(session);
    } else {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "unknown message style \"" + style + "\"");
    }
}

// The flag is set whatever it was before, so a second "Pause" simply sends the state again.
void ServerCore::OnPause(Request& request) {
    request.session->paused = true;
    Touch(*request.session);
    SendPauseState(*request.session);
}

void ServerCore::OnAddWait(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    std::string id = Value(request.text, "/QClientId");
    // Without an id the command means the first client the worker holds. If the worker holds none,
    // id stays empty and goes to FindTicket as it is.
    if (id.empty() && !m_held[workerId].empty()) {
        id = m_held[workerId].front();
    }
    Ticket* ticket = FindTicket(id);
    // The limit counts only for a client not yet listed: with kMaxWaitList entries, one already on
    // the list still passes and a new one is refused. Nothing has been changed up to here, so a
    // refusal leaves ticket and list as they were.
    if (!ticket || !MayTouch(session, *ticket) ||
        (std::find(session.waitList.begin(), session.waitList.end(), id) ==
             session.waitList.end() &&
         session.waitList.size() >= kMaxWaitList)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "cannot put the client \"" + id + "\" on the wait list");
        return;
    }
    // Set before a held ticket goes back to its queue, so that it does not stand there for a
    // moment as an ordinary waiting client.
    Edit(*ticket).state |= QCLIENT_SUSPENDED;
    if (ticket->held) {
        Take(*ticket);
        SendRelease(workerId, *ticket);
        // A copy, so that PutInQueue and the log use the same queue id whatever happens to the
        // ticket's own field in between. Position 0 asks for the head of the queue.
        const std::string back = ticket->lastQueueId;
        PutInQueue(*ticket, back, 0);
        Log(*ticket, "requeued", back, workerId);
    } else {
        SendClientState(*ticket);
    }
    // A client may be listed already, since the check above lets it through. Testing again keeps
    // each id on the list once.
    if (std::find(session.waitList.begin(), session.waitList.end(), id) == session.waitList.end()) {
        session.waitList.push_back(id);
        Touch(session);
    }
}

void ServerCore::OnClearWait(Request& request) {
    Session& session = *request.session;
    for (const std::string& id : session.waitList) {
        Ticket* ticket = FindTicket(id);
        // A listed id may belong to a ticket that is gone or no longer suspended; it is passed
        // over without a message. Only the suspended bit is cleared, and other bits of the state
        // stay.
        if (ticket && (ticket->state & QCLIENT_SUSPENDED) != 0) {
            Edit(*ticket).state &= ~QCLIENT_SUSPENDED;
            SendClientState(*ticket);
        }
    }
    // Emptied after the loop, which still walks over it, and whole, including the ids that were
    // passed over.
    session.waitList.clear();
    Touch(session);
}

void ServerCore::OnQueueState(Request& request) {
    const Session& session = *request.session;
    if (!session.worker->HasRole(kRoleQueueState)) {
        SendError(request, SERVER_ERROR_NOT_PERMITTED,
                  std::string("the worker lacks the role \"") + kRoleQueueState + "\"");
        return;
    }
    const std::string queueId = Value(request.text, "/QueueId");
    const std::string value = Value(request.text, "/State");
    // This has to come before the uses of m_queues[queueId] below, where operator[] would create
    // an entry for an unknown id.
    if (!Serves(session, queueId)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "the caller does not serve a queue \"" + queueId + "\"");
        return;
    }
    // The text itself is compared, so "00" or an empty value is refused rather than read as 0.
    if (value != "0" && value != std::to_string(kQueueClosed)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "a queue state is 0 (open) or " + std::to_string(kQueueClosed) + " (closed)");
        return;
    }
    const unsigned state = value == "0" ? 0 : kQueueClosed;
    // The journal must get the old state before the next line overwrites it.
    m_journal.KeepValue(m_queues[queueId].state);
    m_queues[queueId].state = state;
    Write().SetQueueState(queueId, state);
    const std::string event = Event("QueueState")
                                  .Add("QueueId", queueId)
                                  .Add("State", static_cast<long long>(state))
                                  .Text();
    for (const Session* serving : ServingAny(queueId)) {
        SendTo(*serving, event);
    }
}

}  // namespace qserver
