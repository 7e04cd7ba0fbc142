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

void ServerCore::OnAddClient(Request& request) {
    const KioskConfig* kiosk = request.session->kiosk;
    if (!kiosk) {
        SendError(request, SERVER_ERROR_NOT_LOGGED_IN,
                  "tickets are issued by kiosks: log in with KioskLogin");
        return;
    }
    const std::string queueId = Value(request.text, "/QueueId");
    if (!kiosk->queues.empty() &&
        std::find(kiosk->queues.begin(), kiosk->queues.end(), queueId) == kiosk->queues.end()) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "kiosk " + kiosk->id + " issues no tickets for queue \"" + queueId + "\"");
        return;
    }
    const time_t now = Now();
    long retryIn = 0;
    RateWindow& byKiosk = m_kioskTickets[kiosk->id];
    if (!RateAllows(byKiosk, kiosk->ticketsPerMinute, now, retryIn)) {
        SendError(request, SERVER_ERROR_THROTTLED,
                  "kiosk " + kiosk->id + " issued " + std::to_string(kiosk->ticketsPerMinute) +
                      " tickets in a minute; retry in " + std::to_string(retryIn) + " s");
        return;
    }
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
    Ticket* ticket = NewTicket(queueId, Value(request.text, "/Name"),
                               Value(request.text, "/QClientId"), code, message);
    if (!ticket) {
        SendError(request, code, message);
        return;
    }
    byKiosk.push_back(now);
    m_queueTickets[queueId].push_back(now);
    // A new ticket joins the tail of its queue.
    const IdList& waiting = m_queues[ticket->place].waiting;
    const long position = static_cast<long>(waiting.size()) - 1;
    SendTo(*request.session, Event("Ticket")
                                 .Add("QClientId", ticket->id)
                                 .Add("QueueId", ticket->place)
                                 .Add("Name", ticket->name)
                                 .Add("Position", position)
                                 .Add("Waiting", static_cast<long long>(waiting.size()))
                                 .Text());
}

bool ServerCore::RateAllows(RateWindow& window, size_t perMinute, time_t now, long& retryIn) {
    while (!window.empty() && window.front() <= now - 60) {
        window.pop_front();
    }
    if (window.size() < perMinute) {
        return true;
    }
    retryIn = static_cast<long>(window.front() + 60 - now);
    return false;
}

std::string ServerCore::AddClient(const std::string& queueId, const std::string& name) {
    return IssueTicket(queueId, name, {}).id;
}

void ServerCore::OnScore(Request& request) {
    Session& session = *request.session;
    const std::string value = Value(request.text, "/Score");
    char* end = nullptr;
    const long score = value.empty() ? 0 : std::strtol(value.c_str(), &end, 10);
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
    for (auto it = session.finished.rbegin(); it != session.finished.rend(); ++it) {
        if (clientId.empty() || it->client == clientId) {
            service = &*it;
            break;
        }
    }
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
    row.score = static_cast<int>(score);
    row.begin = ParseTimeText(Value(request.text, "/Begin"));
    row.end = ParseTimeText(Value(request.text, "/End"));
    row.at = Now();
    Write().AddScore(row);
}

}  // namespace qserver
