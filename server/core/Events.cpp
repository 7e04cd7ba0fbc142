// ServerCore's texts to callers (ServerCore.h): the events that keep every caller's picture of
// its queues and clients true, held back until their command committed.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/Log.h"
#include "core/ServerCore.h"
#include "i18n/Language.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "wire/EventText.h"
#include "wire/Fields.h"

namespace qserver {

namespace {

// What separates the clients of a queue record, as CQueue::ToString writes it.
constexpr char kQueueClientMarker[] = "`qClient`";

}  // namespace

// Tests for a detached session before the text is copied into a shared string, so an event for a
// session without a connection costs no allocation.
void ServerCore::SendTo(const Session& session, const std::string& event) {
    if (session.connection != kDetached) {
        SendTo(session, std::make_shared<const std::string>(event));
    }
}

// For a body that several sessions get: each pending entry holds a share of the same string and
// its own connection and route. Nothing is written to the network here; the entry waits in
// m_pending. An event for a detached session is dropped, not kept for its return, so the session
// has to be given its picture anew when it is attached again, as SendResync does for held clients.
void ServerCore::SendTo(const Session& session, SharedText event) {
    if (session.connection == kDetached) {
        return;
    }
    m_pending.push_back({session.connection, RouteOf(session), std::move(event)});
}

// Builds the routing field when the session has none yet and keeps it there for later events. A
// pending text takes its own share of it, so the session may be erased while its texts still wait.
// The trailing space belongs to the route, because the body is joined directly behind it.
const ServerCore::SharedText& ServerCore::RouteOf(const Session& session) {
    if (!session.route) {
        session.route =
            std::make_shared<const std::string>("/CallerAddr " + Escaped(session.address) + " ");
    }
    return session.route;
}

// Takes a connection and an address instead of a session, so that a caller who has none can be
// told too: OnTimeout passes an empty address for a connection without sessions. The extra fields
// are appended as they are, so they must already be written and escaped as protocol text.
void ServerCore::SendError(int connection, const std::string& address, int code,
                           const std::string& message, const std::string& fields) {
    if (connection == kDetached) {
        return;
    }
    ++m_metrics.errorsSent[code];
    // Refusals that come from a limit, from throttling or from the store are logged as warnings,
    // since the operator may have to act on them; other codes are logged as information.
    const bool limit = code == SERVER_ERROR_LIMIT || code == SERVER_ERROR_THROTTLED ||
                       code == SERVER_ERROR_READ_ONLY || code == SERVER_ERROR_STORE_FAILED;
    qserver::Log(limit ? LogLevel::Warn : LogLevel::Info, "error_sent", qserver::Log::Bounded{})
        .Add("conn", connection)
        .AddPeer("caller", address)
        .Add("code", code)
        .Add("message", message);
    // The route is null because ErrorText is given the address itself; a route as well would put a
    // second routing field before the text.
    m_pending.push_back(
        {connection, nullptr,
         std::make_shared<const std::string>(ErrorText(address, code, message) + fields)});
}

void ServerCore::SendError(const Request& request, int code, const std::string& message,
                           const std::string& fields) {
    SendError(request.connection, request.address, code, message, fields);
}

// Turns the queue changes gathered since the last call into texts, so a queue that changed several
// times is counted once, with its final numbers. Desk states are sent on both paths, as a desk can
// change while no queue does.
void ServerCore::Flush() {
    // The counts first, then the desks whose state changed.
    if (m_changedQueues.empty()) {
        SendDeskStates();
        return;
    }
    SendPrepareLists(m_changedQueues);
    // The counts are those of the queues a session serves: the sessions that serve the same
    // queues (the displays of a hall, the desks of a queue) share one build of them.
    struct Counted {
        // Points into a session instead of copying its list, which holds only as long as no
        // session is removed or given other queues during the loop below.
        const std::vector<std::string>* served;
        std::vector<SharedText> texts;
    };
    std::vector<Counted> counted;
    for (const Session* serving : ServingAny(m_changedQueues)) {
        const Session& session = *serving;
        // The lists are compared in order: sessions serving A,B and B,A get separate builds, which
        // matches the order of the queues inside WaitCount. Sharing is right only while the texts
        // of CountTexts depend on the served queues and on nothing else of the session.
        auto same = std::find_if(counted.begin(), counted.end(), [&session](const Counted& c) {
            return *c.served == session.served;
        });
        if (same == counted.end()) {
            counted.push_back({&session.served, CountTexts(session)});
            same = counted.end() - 1;
        }
        for (const SharedText& text : same->texts) {
            SendTo(session, text);
        }
    }
    // Cleared only now, because CountTexts reads the set to tell which queues changed; clearing it
    // earlier would leave every build empty.
    m_changedQueues.clear();
    SendDeskStates();
}

// Builds the texts without sending them, so that Flush can share them. WaitCount lists all served
// queues, changed or not, while ChildCount goes out for changed ones only. With A, B and C served,
// 3, 0 and 5 clients waiting and only B changed, the result is one WaitCount of A,3 and B,0 and
// C,5, one ChildCount for B, and the CallMsg. Without a changed queue there are no texts at all.
std::vector<ServerCore::SharedText> ServerCore::CountTexts(const Session& session) {
    std::vector<std::string> changed;
    std::vector<std::string> counts;
    for (const std::string& queueId : session.served) {
        counts.push_back(queueId + "," + std::to_string(m_queues[queueId].waiting.size()));
        if (m_changedQueues.count(queueId) != 0) {
            changed.push_back(queueId);
        }
    }
    std::vector<SharedText> texts;
    if (changed.empty()) {
        return texts;
    }
    texts.push_back(std::make_shared<const std::string>(
        Event("WaitCount").Add("AllQueue", Join(counts, "`|`")).Text()));
    for (const std::string& queueId : changed) {
        texts.push_back(std::make_shared<const std::string>(
            Event("ChildCount")
                .Add("QueueId", queueId)
                .Add("Count", static_cast<long long>(HeldFrom(queueId)))
                .Text()));
    }
    texts.push_back(std::make_shared<const std::string>(CallMsgText(session)));
    return texts;
}

void ServerCore::SendCallMsg(const Session& session) {
    SendTo(session, CallMsgText(session));
}

std::string ServerCore::CallMsgText(const Session& session) const {
    return Event("CallMsg")
        .Add("QClientsCount", static_cast<long long>(WaitingFor(session)))
        .Text();
}

// The session must have both its worker and its desk, as both are read without a test. The id
// lists are joined by commas first and escaped afterwards, so each travels as one value.
void ServerCore::SendLogin(const Session& session, const std::string& token) {
    const WorkerConfig& worker = *session.worker;
    const DeskConfig& desk = *session.desk;
    const std::string deskFields = "/Name " + Escaped(desk.name) + "/CallName " +
                                   Escaped(desk.callName) + "/LcdAddr " + Escaped(desk.lcdAddress) +
                                   "/ScoreAddr " + Escaped(desk.scoreAddress) + "/QueueIds " +
                                   Escaped(Join(desk.queues, ","));
    // These words are the same for the whole site; they only travel in the worker's section.
    const AnnouncementConfig& words = m_config->announcement;
    const std::string workerFields =
        "/Id " + Escaped(worker.id) + "/Name " + Escaped(worker.name) + "/QueueIds " +
        Escaped(Join(worker.queues, ",")) + "/VoiceCall " + Escaped(words.voiceCall) +
        "/VoiceDesk " + Escaped(words.voiceDesk) + "/VoiceNoDesk " + Escaped(words.voiceNoDesk) +
        "/LedWaiting " + Escaped(words.ledWaiting) + "/StateSuspended " +
        Escaped(words.stateSuspended) + "/StateReturnVisit " + Escaped(words.stateReturnVisit) +
        "/StateAssigned " + Escaped(words.stateAssigned) + "/StateNormal " +
        Escaped(words.stateNormal);
    Event login("Login");
    login.Add("UserId", worker.id);
    // Without a token both resume fields are left out, so a caller is not told a lifetime for a
    // token it did not get.
    if (!token.empty()) {
        login.Add("ResumeToken", token).Add("ResumeTtl", m_config->sessions.tokenTtlSeconds);
    }
    // The desks' code page, so that a desk set to another one can say so instead of showing
    // garbled names.
    login.Add("CodePage", m_config->codePage);
    // The site's language, which a desk's own screens may follow.
    login.Add("Language", i18n::LanguageTag(m_config->language));
    // Both sections bear the same name, so their order matters: the desk first, the worker second.
    SendTo(session, login.Section("`login`", Rewritten<COperateWnd>(deskFields))
                        .Section("`login`", Rewritten<CBlackcoat>(workerFields))
                        .Text());
}

// Replays the worker's held clients as if each were moved from its last queue to the worker just
// now. Positions go out from 0 upwards, so each client lands behind those already sent. A worker
// holding nobody gets no TransferItem. The session must have a worker, and each held id must have
// its ticket, or the lookup throws.
void ServerCore::SendResync(const Session& session, bool withCounts) {
    const std::string& workerId = session.worker->id;
    const IdList& held = m_held[workerId];
    const long long waiting = static_cast<long long>(WaitingFor(session));
    for (size_t i = 0; i < held.size(); ++i) {
        const Ticket& ticket = m_tickets.at(held[i]);
        SendTo(session, Event("TransferItem")
                            .Add("OldQueueId", ticket.lastQueueId)
                            .Add("NewQueueId", workerId)
                            .Add("NewPos", static_cast<long long>(i))
                            .Add("QClientId", ticket.id)
                            .Add("QClientsCount", waiting)
                            .Section("`QClientData`", ClientRecord(ticket))
                            .Text());
    }
    if (!withCounts) {
        return;
    }
    SendCallMsg(session);
    std::vector<std::string> counts;
    for (const std::string& queueId : session.served) {
        counts.push_back(queueId + "," + std::to_string(m_queues[queueId].waiting.size()));
    }
    SendTo(session, Event("WaitCount").Add("AllQueue", Join(counts, "`|`")).Text());
    // Unlike CountTexts, this sends the count of every served queue, since the caller may have
    // missed earlier changes.
    for (const std::string& queueId : session.served) {
        SendTo(session, Event("ChildCount")
                            .Add("QueueId", queueId)
                            .Add("Count", static_cast<long long>(HeldFrom(queueId)))
                            .Text());
    }
}

void ServerCore::SendQueues(const Session& session) {
    // The records without their clients, then as many clients as the text limit leaves room
    // for: in rounds, the next client of every queue in turn, so that each queue shows its head.
    // The clients left out are counted in /Omitted.
    static const IdList kNoClients;
    std::vector<CQueue*> queues;
    std::vector<const IdList*> lists;
    // Built only to be measured; SendTo adds the real route when the text is sent.
    const std::string head = "/CallerAddr " + Escaped(session.address) + " " +
                             Event("Queues").Add("Omitted", 0LL).Text() + "/`QueueData`";
    // Room for /Omitted's digits beyond the 0 counted above.
    size_t size = head.size() + 20;
    for (const std::string& queueId : session.served) {
        const QueueRuntime& runtime = m_queues[queueId];
        CQueue* queue = new CQueue(nullptr);
        queue->SetId(CString(queueId));
        queue->SetName(CString(runtime.config->name));
        queue->SetShowName(CString(runtime.config->showName));
        queue->SetState(runtime.state);
        // These two fields carry live numbers, not bounds: the clients waiting now and the count
        // from HeldFrom. The first stays the full number even when clients are left out below.
        queue->SetMaxClients(static_cast<DWORD>(runtime.waiting.size()));
        queue->SetMinClients(static_cast<DWORD>(HeldFrom(queueId)));
        size += queue->ToString().GetLength() + (queues.empty() ? 0 : std::strlen("`qData`"));
        queues.push_back(queue);
        lists.push_back(&runtime.waiting);
    }
    size_t omitted = 0;
    if (session.withClients) {
        bool full = false;
        // Waiting lists of 4, 1 and 2 clients with room for four: round 0 adds the three heads,
        // round 1 adds the first queue's second client, then the third queue's second does not fit
        // and counts 2 - 1 = 1 omitted. Round 2 counts the first queue's last 4 - 2 = 2 and adds
        // nothing, which ends the loop with 3 omitted of 7.
        for (size_t round = 0, added = 1; added > 0; ++round) {
            added = 0;
            for (size_t i = 0; i < queues.size(); ++i) {
                if (round >= lists[i]->size()) {
                    continue;
                }
                if (!full) {
                    const Ticket& ticket = m_tickets.at((*lists[i])[round]);
                    const size_t piece =
                        std::strlen(kQueueClientMarker) + ClientRecord(ticket).size();
                    // Once one client does not fit, full stays set and no smaller one is tried
                    // after it, so each queue shows an unbroken run from its head.
                    full = size + piece > m_config->limits.maxTextBytes;
                    if (!full) {
                        size += piece;
                        queues[i]->AddQClient(NewClientRecord(ticket), CString(), -1, 0);
                        ++added;
                        continue;
                    }
                }
                omitted += lists[i]->size() - round;
                // Only the pointer is changed, not the real waiting list. The empty list keeps
                // later rounds from counting this queue's remainder again.
                lists[i] = &kNoClients;
            }
        }
    }
    std::vector<std::string> records;
    for (CQueue* queue : queues) {
        // The text is copied out before Release gives up the record.
        records.push_back(queue->ToString().Str());
        queue->Release();
    }
    if (omitted > 0) {
        qserver::Log(LogLevel::Warn, "limit", qserver::Log::Bounded{})
            .Add("limit", "limits.maxTextBytes")
            .Add("desk", session.address)
            .Add("omitted_clients", omitted)
            .Add("max_text_bytes", m_config->limits.maxTextBytes);
    }
    SendTo(session,
           Event("Queues")
               .Add("Omitted", static_cast<long long>(omitted))
               .Section("`QueueData`", records.empty() ? "`qData`" : Join(records, "`qData`"))
               .Text());
}

void ServerCore::SendPauseState(const Session& paused) {
    const std::set<std::string> queues(paused.served.begin(), paused.served.end());
    const SharedText text =
        std::make_shared<const std::string>(Event("PauseState")
                                                .Add("Pause", paused.paused ? "TRUE" : "FALSE")
                                                .Add("PhyAddr", paused.address)
                                                .Add("UserId", paused.worker->id)
                                                .Text());
    // The paused session is not left out here, so it gets the text too if it is a watcher.
    for (const Session* sharing : ServingAny(queues)) {
        if (IsWatcher(*sharing)) {
            SendTo(*sharing, text);
        }
    }
}

// The queue is passed separately because the place of a held ticket is its worker, not a queue.
// The calling desk is excepted, and its plain name stands in when it has no call name.
void ServerCore::SendSound(const Session& caller, const Ticket& ticket,
                           const std::string& queueId) {
    const std::string callName =
        caller.desk->callName.empty() ? caller.desk->name : caller.desk->callName;
    Event sound("Sound");
    sound.Add("QClientId", ticket.id)
        .Add("QueueId", queueId)
        .Add("PhyAddr", caller.address)
        .Add("WndName", callName);
    SendToPlace(queueId, false, WithRuleFields(sound, ticket).Text(), &caller);
}

// The meaning of place depends on held: a worker's id when true, a queue's id when false. A held
// client concerns its worker's session alone, with neither the watcher test nor the exception
// applied; without such a session nothing is sent.
void ServerCore::SendToPlace(const std::string& place, bool held, const std::string& event,
                             const Session* except) {
    if (held) {
        if (Session* session = SessionOfWorker(place)) {
            SendTo(*session, event);
        }
        return;
    }
    // Filled at the first watcher found, so a queue nobody watches costs no copy.
    SharedText text;  // one body for every watcher
    for (const Session* watcher : ServingAny(place)) {
        if (watcher != except && IsWatcher(*watcher)) {
            if (!text) {
                text = std::make_shared<const std::string>(event);
            }
            SendTo(*watcher, text);
        }
    }
}

// The waiting count and the client's record are read at the moment of the call, so the ticket and
// queues must already be in the state the worker is to see.
void ServerCore::SendLeaveHeld(const std::string& workerId, const Ticket& ticket,
                               const std::string& newPlace) {
    if (Session* session = SessionOfWorker(workerId)) {
        SendTo(*session, Event("TransferItem")
                             .Add("OldQueueId", workerId)
                             .Add("NewQueueId", newPlace)
                             .Add("NewPos", -1)
                             .Add("QClientId", ticket.id)
                             .Add("QClientsCount", static_cast<long long>(WaitingFor(*session)))
                             .Section("`QClientData`", ClientRecord(ticket))
                             .Text());
    }
}

void ServerCore::SendRelease(const std::string& workerId, const Ticket& ticket) {
    if (Session* session = SessionOfWorker(workerId)) {
        SendTo(*session,
               Event("ReleaseItem").Add("QueueId", workerId).Add("QClientId", ticket.id).Text());
    }
}

// Takes the recipients from the ticket's current place, so a ticket that is moving must be settled
// there first.
void ServerCore::SendClientState(const Ticket& ticket) {
    const std::string event = Event("QClientState")
                                  .Add("QueueId", ticket.place)
                                  .Add("QClientId", ticket.id)
                                  .Add("State", static_cast<long long>(ticket.state))
                                  .Text();
    SendToPlace(ticket.place, ticket.held, event);
}

// The caller owns the new record: ClientRecord releases it itself, while SendQueues hands it to
// the queue's record.
CQClient* ServerCore::NewClientRecord(const Ticket& ticket) const {
    CQClient* client = new CQClient;
    client->SetId(CString(ticket.id));
    client->SetName(CString(ticket.name));
    client->SetState(ticket.state);
    client->SetLastQueueId(CString(ticket.lastQueueId));
    return client;
}

std::string ServerCore::ClientRecord(const Ticket& ticket) const {
    CQClient* client = NewClientRecord(ticket);
    std::string record = client->ToString().Str();
    client->Release();
    return record;
}

}  // namespace qserver
