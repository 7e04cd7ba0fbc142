#include "core/ServerCore.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "auth/Passwords.h"
#include "auth/ResumeToken.h"
#include "base/Log.h"
#include "platform/Time.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"
#include "wire/EventText.h"

namespace qserver {
namespace {

constexpr size_t kMaxNameBytes = 64;
constexpr size_t kMaxAddressBytes = 64;
constexpr size_t kMaxWaitList = 256;
constexpr size_t kMaxFinished = 32;
// Failed kiosk log-ins allowed in a row; after them each attempt waits (unchecked) twice as long
// as the one before, from 2 s up to kMaxKioskDelay, counted from the last failure.
constexpr int kKioskFailuresAllowed = 5;
// Texts of a caller that may wait while its log-in is checked.
constexpr size_t kMaxHeldTexts = 64;
constexpr time_t kMaxKioskDelay = 300;
// What separates the clients of a queue record, as CQueue::ToString writes it.
constexpr char kQueueClientMarker[] = "`qClient`";

std::string Join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty()) {
            out += separator;
        }
        out += item;
    }
    return out;
}

bool IsTicketId(const std::string& id) {
    if (id.empty() || id.size() > 32) {
        return false;
    }
    return std::all_of(id.begin(), id.end(), [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '-';
    });
}

// "2009,05,20,14,03,07" in local time; 0 when it is not such a text.
time_t ParseTimeText(const std::string& text) {
    CStringArray parts;
    SplitString(CString(text), parts, ",");
    if (parts.GetSize() != 6) {
        return 0;
    }
    int v[6];
    for (int i = 0; i < 6; ++i) {
        v[i] = static_cast<int>(std::strtol(parts[i], nullptr, 10));
    }
    return CTime(v[0], v[1], v[2], v[3], v[4], v[5]).GetTime();
}

// The index at which an insertion at position lands in a list of size items (-1 or past the end:
// the tail).
long InsertIndex(long position, size_t size) {
    const long count = static_cast<long>(size);
    return position < 0 || position >= count ? count : position;
}

time_t Now() {
    return CTime::GetCurrentTime().GetTime();
}

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// "retry in 3 s": whole seconds, rounded up.
std::string RetryText(int64_t ms) {
    return "retry in " + std::to_string((ms + 999) / 1000) + " s";
}

// A record made by a Tessera class from a field text: what the library reads back.
template <typename Record>
std::string Rewritten(const std::string& fields) {
    Record* record = new Record;
    std::string text = record->FromString(CString(fields)) == 0 ? record->ToString().Str() : "";
    record->Release();
    return text;
}

}  // namespace

const ServerCore::Command ServerCore::kCommands[] = {
    {"Login", false, &ServerCore::OnLogin},
    {"Resume", false, &ServerCore::OnResume},
    {"LogOff", false, &ServerCore::OnLogOff},
    {"AddClient", false, &ServerCore::OnAddClient},
    {"KioskLogin", false, &ServerCore::OnKioskLogin},
    {"GetMessage", true, &ServerCore::OnGetMessage},
    {"Call", true, &ServerCore::OnCall},
    {"CallAgain", true, &ServerCore::OnCallAgain},
    {"BeginSrv", true, &ServerCore::OnBeginService},
    {"EndSrv", true, &ServerCore::OnEndService},
    {"RemoveQClient", true, &ServerCore::OnRemoveClient},
    {"HandUp", true, &ServerCore::OnHangUp},
    {"TransferQClient", true, &ServerCore::OnTransfer},
    {"Pause", true, &ServerCore::OnPause},
    {"AddWaitQClient", true, &ServerCore::OnAddWait},
    {"ClearWaitClient", true, &ServerCore::OnClearWait},
    {"QueueState", true, &ServerCore::OnQueueState},
    {"Score", true, &ServerCore::OnScore},
};

ServerCore::ServerCore(const Config& config, Store& store, Output& output,
                       PasswordVerifier* verifier)
    : m_config(std::make_shared<const Config>(config)),
      m_store(store),
      m_output(output),
      m_codePage(config.codePage),
      m_verifier(verifier ? verifier : &m_inlineVerifier),
      m_clock(SteadyMs) {
    for (const QueueConfig& queue : m_config->queues) {
        m_queues[queue.id].config = &queue;
    }
    m_store.Begin();
    Restore();
    Persist();
    if (!m_store.Commit()) {
        m_startError = "the open tickets cannot be written back: " + m_store.Error();
    }
    m_journal.Forget();
    m_dirty.clear();
    m_changedQueues.clear();
    Tick();  // sessions whose grace ended while the server was down
}

ServerCore::~ServerCore() {
    *m_alive = false;
}

void ServerCore::SetLoginPolicy(const LoginPolicy& policy) {
    m_loginPolicy = policy;
    m_workerThrottle = LoginThrottle(policy.worker);
    m_peerThrottle = LoginThrottle(policy.peer);
}

void ServerCore::Restore() {
    m_counters = m_store.Counters();
    for (const auto& entry : m_store.QueueStates()) {
        auto queue = m_queues.find(entry.first);
        if (queue != m_queues.end()) {
            queue->second.state = entry.second;
        }
    }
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
        const bool held = !row.holder.empty();
        const std::string queueId = held ? row.lastQueueId : row.queueId;
        if (m_queues.count(queueId) == 0 || m_tickets.count(row.id) != 0) {
            qserver::Log(LogLevel::Warn, "ticket_closed")
                .Add("ticket", row.id)
                .Add("queue", queueId)
                .Add("reason", "the queue is not configured");
            Write().AddEvent({row.uid, "hungup", queueId, "", Now()});
            Write().CloseTicket(row.uid);
            continue;
        }
        ticket.lastQueueId = queueId;
        ticket.rank = row.position;
        if (held && holders.count(row.holder) != 0) {
            // Its worker's session waits for its desk: the ticket stays held, in its place.
            ticket.place = row.holder;
            ticket.held = true;
            m_tickets[row.id] = ticket;
            m_held[row.holder].push_back(row.id);
            HoldFrom(queueId, +1);
            continue;
        }
        ticket.state &= ~(kClientCalled | kClientInService);
        ticket.place = queueId;
        Ticket& stored = m_tickets[row.id] = ticket;
        IdList& waiting = m_queues[queueId].waiting;
        if (held) {
            Insert(waiting, returned[queueId]++, stored);
            Write().AddEvent({row.uid, "requeued", queueId, row.holder, Now()});
        } else {
            waiting.push_back(row.id);
        }
    }
}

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
        session.detachedAt = row.detachedAt != 0 ? row.detachedAt : now;
        Index(session);
        Touch(session);
        kept.insert(worker->id);
    }
    return kept;
}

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
        row.queueId = ticket->held ? "" : ticket->place;
        row.holder = ticket->held ? ticket->place : "";
        row.lastQueueId = ticket->lastQueueId;
        row.state = ticket->state;
        row.position = ticket->rank;
        row.arrivedAt = ticket->arrivedAt;
        Write().SaveTicket(row);
    }
    m_dirty.clear();
    for (const std::string& workerId : m_dirtySessions) {
        const Session* session = SessionOfWorker(workerId);
        if (!session) {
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

long ServerCore::Insert(IdList& list, long position, Ticket& ticket) {
    constexpr long long kGap = 1 << 20;
    const long index = InsertIndex(position, list.size());
    const Ticket* before = index > 0 ? &m_tickets.at(list[index - 1]) : nullptr;
    const Ticket* after =
        index < static_cast<long>(list.size()) ? &m_tickets.at(list[index]) : nullptr;
    ListInsert(list, index, ticket.id);
    Edit(ticket);
    if (!before) {
        ticket.rank = after ? after->rank - kGap : 0;
    } else if (!after) {
        ticket.rank = before->rank + kGap;
    } else if (after->rank - before->rank > 1) {
        ticket.rank = before->rank + (after->rank - before->rank) / 2;
    } else {
        for (size_t i = 0; i < list.size(); ++i) {
            Edit(m_tickets.at(list[i])).rank = static_cast<long long>(i) * kGap;
        }
    }
    return index;
}

// ---- Texts in and out ----------------------------------------------------------------------

void ServerCore::OnText(int connection, const std::string& received) {
    std::string text;
    const bool converted = m_codePage.FromDesk(received, text);
    static const std::string kRouting = "/CallerAddr ";
    const std::string address = Value(text, "/CallerAddr");
    if (text.compare(0, kRouting.size(), kRouting) != 0 || address.empty() ||
        address.size() > kMaxAddressBytes) {
        SendError(connection, "", SERVER_ERROR_NO_ROUTING_FIELD,
                  "a text must begin with /CallerAddr and an address of at most 64 bytes");
        Answered();
        return;
    }
    if (text.find('\0') != std::string::npos) {
        // The text readers stop at a NUL: what follows it would be read as missing, or a value
        // stored cut.
        SendError(connection, address, SERVER_ERROR_BAD_ARGUMENT,
                  "a text must not hold a NUL byte");
        Answered();
        return;
    }
    if (!converted) {
        SendError(connection, address, SERVER_ERROR_BAD_ARGUMENT,
                  "the text holds bytes that are not characters of the desks' code page " +
                      std::to_string(m_codePage.CodePage()));
        Answered();
        return;
    }
    Session* checked = FindSession(connection, address);
    auto held = m_heldTexts.find({connection, address});
    if ((checked && checked->checking) || held != m_heldTexts.end()) {
        // The caller's log-in is being checked: its texts wait, to be handled in order after it.
        std::deque<std::string>& waiting = m_heldTexts[{connection, address}];
        if (waiting.size() >= kMaxHeldTexts) {
            SendError(connection, address, SERVER_ERROR_THROTTLED,
                      "too many texts while the log-in is checked; retry when it is answered");
            Answered();
            return;
        }
        waiting.push_back(text);
        return;
    }
    HandleText(connection, address, text);
}

void ServerCore::HandleText(int connection, const std::string& address, const std::string& text) {
    // Also for a text that waited for a log-in's check: the lease may have gone meanwhile.
    if (m_leaseCheck && !m_leaseCheck()) {
        m_pending.emplace_back(connection, StandbyText(address));
        Deliver();
        return;
    }
    const auto began = std::chrono::steady_clock::now();
    const std::string name = Value(text, "/Cmd");
    const Command* command = nullptr;
    for (const Command& candidate : kCommands) {
        if (name == candidate.name) {
            command = &candidate;
            break;
        }
    }
    RunCommand(connection, address, text, command);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ++m_metrics.commands[command ? command->name : "unknown"];
    m_metrics.commandSeconds.Observe(seconds);
    if (seconds * 1000 > static_cast<double>(m_slowCommandMs)) {
        qserver::Log(LogLevel::Warn, "slow_command", qserver::Log::Bounded{})
            .Add("command", command ? command->name : "unknown")
            .Add("ms", seconds * 1000)
            .Add("threshold_ms", m_slowCommandMs)
            .Add("conn", connection)
            .AddPeer("caller", address);
    }
}

void ServerCore::RunCommand(int connection, const std::string& address, const std::string& text,
                            const Command* command) {
    BeginCommand();
    const SessionKey key{connection, address};
    Session* session = FindSession(connection, address);
    if (!session) {
        size_t onConnection = 0;
        for (auto it = m_sessions.lower_bound({connection, ""});
             it != m_sessions.end() && it->first.first == connection; ++it) {
            ++onConnection;
        }
        if (onConnection >= m_config->limits.callersPerConnection) {
            SendError(connection, address, SERVER_ERROR_LIMIT, "too many callers");
            EndCommand(connection, address);
            return;
        }
        m_journal.KeepEntry(m_sessions, key);
        session = &m_sessions[key];
        session->connection = connection;
        session->address = address;
        session->serial = m_nextSerial++;
    } else {
        KeepSession(*session);
    }
    Request request{connection, address, text, session};
    if (!command) {
        SendError(request, SERVER_ERROR_UNKNOWN_COMMAND,
                  "unknown command \"" + Value(text, "/Cmd").substr(0, kMaxNameBytes) + "\"");
    } else if (command->needsLogin && !session->worker) {
        SendError(request, SERVER_ERROR_NOT_LOGGED_IN, "the caller is not logged in");
    } else {
        m_inCommand = true;
        (this->*command->handler)(request);
        m_inCommand = false;
    }
    EndCommand(connection, address);
}

void ServerCore::BeginCommand() {
    if (!m_groupOpen) {
        m_groupOpen = true;
        m_groupWrote = false;
        m_groupStartedMs = m_clock();
        m_store.Begin();
    }
    m_wrote = false;
    m_store.Savepoint();
    m_commandJournal = m_journal.Mark();
    m_commandTexts = m_pending.size();
    m_commandAuthenticated = m_authenticated.size();
}

bool ServerCore::EndCommand(int connection, const std::string& address) {
    Persist();
    // A requester of connection -1 is the server itself (the arrival generator): it is told by
    // the result, not by a text.
    const bool refused = m_readOnly && m_wrote;
    if (refused || (m_wrote && !m_store.Error().empty())) {
        m_store.RollbackToSavepoint();
        DiscardCommand();
        if (refused && connection >= 0) {
            SendError(connection, address, SERVER_ERROR_READ_ONLY,
                      "the server is read-only after repeated store failures: nothing was changed");
        } else if (!refused) {
            StoreFailed();
            if (connection >= 0) {
                SendError(connection, address, SERVER_ERROR_STORE_FAILED,
                          "the server could not store the command: nothing was changed");
            }
            AnnounceReadOnly();
        }
        m_group.push_back({connection, address, m_pending.size(), true});
        if (!m_turn) {
            CommitGroup();
        }
        return false;
    }
    m_store.ReleaseSavepoint();
    m_groupWrote = m_groupWrote || m_wrote;
    Flush();
    m_group.push_back({connection, address, m_pending.size(), false});
    if (!m_turn || m_group.size() >= kMaxGroupCommands ||
        m_clock() - m_groupStartedMs >= kMaxGroupMs) {
        CommitGroup();
    }
    return true;
}

void ServerCore::DiscardCommand() {
    m_pending.erase(m_pending.begin() + static_cast<long>(m_commandTexts), m_pending.end());
    m_authenticated.resize(m_commandAuthenticated);
    m_journal.UndoTo(m_commandJournal);
    Reindex();
    m_dirty.clear();
    m_dirtySessions.clear();
    m_changedQueues.clear();
}

bool ServerCore::CommitGroup() {
    if (!m_groupOpen) {
        return true;
    }
    m_groupOpen = false;
    std::vector<GroupEntry> group;
    group.swap(m_group);
    const auto committing = std::chrono::steady_clock::now();
    const bool committed = m_store.Commit();
    m_metrics.commitSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - committing).count());
    if (committed) {
        if (m_groupWrote) {
            m_storeFailures = 0;
        }
        m_journal.Forget();
        Deliver();
        return true;
    }
    m_journal.Undo();
    Reindex();
    m_authenticated.clear();
    std::vector<std::pair<int, std::string>> texts;
    texts.swap(m_pending);
    bool waited = false;  // a command waited for this commit (the others were counted already)
    size_t begin = 0;
    for (const GroupEntry& entry : group) {
        if (entry.standing) {
            m_pending.insert(m_pending.end(), texts.begin() + static_cast<long>(begin),
                             texts.begin() + static_cast<long>(entry.textsEnd));
        } else {
            waited = true;
            if (entry.connection >= 0) {
                SendError(entry.connection, entry.address, SERVER_ERROR_STORE_FAILED,
                          "the server could not store the command: nothing was changed");
            }
        }
        begin = entry.textsEnd;
    }
    if (waited) {
        StoreFailed();
    }
    AnnounceReadOnly();
    Deliver();
    return false;
}

void ServerCore::Answered() {
    if (m_groupOpen) {
        m_group.push_back({-1, "", m_pending.size(), true});
        return;
    }
    Deliver();
}

void ServerCore::EndTurn() {
    m_turn = false;
    CommitGroup();
}

void ServerCore::StoreFailed() {
    ++m_storeFailures;
    qserver::Log(LogLevel::Error, "store_failed")
        .Add("error", m_store.Error())
        .Add("in_a_row", m_storeFailures);
    if (m_storeFailures >= kStoreFailuresBeforeReadOnly && !m_readOnly) {
        m_readOnly = true;
        m_readOnlyAnnounced = false;
        qserver::Log(LogLevel::Error, "read_only")
            .Add("store_failures", m_storeFailures)
            .Add("reason",
                 "the server is read-only now: it refuses every command that writes "
                 "until it is restarted");
    }
}

void ServerCore::AnnounceReadOnly() {
    if (!m_readOnly || m_readOnlyAnnounced) {
        return;
    }
    m_readOnlyAnnounced = true;
    for (const auto& entry : m_sessions) {
        if (entry.second.worker || entry.second.kiosk) {
            SendError(entry.second.connection, entry.second.address, SERVER_ERROR_READ_ONLY,
                      "the server is read-only after repeated store failures; commands that"
                      " change the queues are refused");
        }
    }
}

void ServerCore::Deliver() {
    std::vector<int> authenticated;
    authenticated.swap(m_authenticated);
    for (const int connection : authenticated) {
        m_output.Authenticated(connection);
    }
    std::vector<std::pair<int, std::string>> texts;
    texts.swap(m_pending);
    for (const auto& [connection, text] : texts) {
        m_output.Send(connection, m_codePage.ToDesk(text));
    }
}

Store& ServerCore::Write() {
    m_wrote = true;
    return m_store;
}

void ServerCore::KeepSession(const Session& session) {
    m_journal.KeepEntry(m_sessions, SessionKey{session.connection, session.address});
}

ServerCore::Ticket& ServerCore::Edit(Ticket& ticket) {
    m_journal.KeepEntry(m_tickets, ticket.id);
    m_dirty.insert(ticket.id);
    return ticket;
}

void ServerCore::ListInsert(IdList& list, long index, const std::string& id) {
    list.insert(list.begin() + index, id);
    m_journal.OnUndo([&list, index] { list.erase(list.begin() + index); });
}

void ServerCore::ListErase(IdList& list, IdList::iterator at) {
    const long index = at - list.begin();
    std::string id = std::move(*at);
    list.erase(at);
    m_journal.OnUndo([&list, index, id] { list.insert(list.begin() + index, id); });
}

void ServerCore::OnDisconnect(int connection) {
    m_peers.erase(connection);
    m_heldTexts.erase(m_heldTexts.lower_bound({connection, ""}),
                      m_heldTexts.lower_bound({connection + 1, ""}));
    // Its own transaction, whose failure takes nothing back in memory: the commands before it
    // are committed first.
    CommitGroup();
    m_store.Begin();
    m_wrote = false;
    std::vector<Session*> detached;
    for (auto it = m_sessions.lower_bound({connection, ""});
         it != m_sessions.end() && it->first.first == connection;) {
        Session& session = it->second;
        if (session.worker && m_config->sessions.graceSeconds > 0) {
            detached.push_back(&session);
            ++it;
            continue;
        }
        if (session.worker) {
            LogOffSession(session);
        }
        it = m_sessions.erase(it);
    }
    for (Session* session : detached) {
        Attach(*session, kDetached).detachedAt = Now();
    }
    Persist();
    // The callers are gone whatever the store says. A detached session's clients stay held in
    // memory as in the store; when the store failed to write the detachment, a restart finds the
    // session attached and detaches it then. A caller logged off (no grace) has its clients back
    // in the queues in memory; when the store failed to write that, it still holds them as held,
    // and a restart gives them back to the head of their queues: the picture the callers were
    // sent.
    if (m_readOnly || !m_store.Commit()) {
        if (!m_readOnly) {
            StoreFailed();
        }
        m_store.Rollback();
        AnnounceReadOnly();
    }
    m_journal.Forget();
    Flush();
    Deliver();
}

void ServerCore::AsCommand(int connection, const std::string& address,
                           const std::function<void()>& body) {
    if (m_inCommand) {
        body();
        return;
    }
    BeginCommand();
    m_inCommand = true;
    body();
    m_inCommand = false;
    EndCommand(connection, address);
}

void ServerCore::ReplayHeld(int connection, const std::string& address) {
    for (;;) {
        auto held = m_heldTexts.find({connection, address});
        if (held == m_heldTexts.end()) {
            return;
        }
        const Session* session = FindSession(connection, address);
        if (session && session->checking) {
            return;  // a text handled here began another check: the rest wait for it
        }
        if (held->second.empty()) {
            m_heldTexts.erase(held);
            return;
        }
        const std::string text = std::move(held->second.front());
        held->second.pop_front();
        if (held->second.empty()) {
            m_heldTexts.erase(held);
        }
        HandleText(connection, address, text);
    }
}

void ServerCore::OnConnect(int connection, const std::string& host, unsigned port) {
    const bool v6 = host.find(':') != std::string::npos;
    m_peers[connection] = Peer{host, (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port)};
}

const ServerCore::Peer& ServerCore::PeerOf(int connection) {
    auto it = m_peers.find(connection);
    if (it == m_peers.end()) {
        const std::string name = "connection " + std::to_string(connection);
        it = m_peers.emplace(connection, Peer{name, name}).first;
    }
    return it->second;
}

void ServerCore::OnTimeout(int connection, const std::string& what) {
    const std::string message = "the connection is closed: " + what + " timeout";
    bool told = false;
    for (auto it = m_sessions.lower_bound({connection, ""});
         it != m_sessions.end() && it->first.first == connection; ++it) {
        SendError(connection, it->second.address, SERVER_ERROR_TIMEOUT, message);
        told = true;
    }
    if (!told) {
        SendError(connection, "", SERVER_ERROR_TIMEOUT, message);
    }
    Answered();
}

void ServerCore::Tick() {
    ExpireSessions();
    // After the sessions: the clients of one whose grace ended before the hour are waiting
    // clients of the day before by then.
    DailyReset();
    PruneHistory();
}

void ServerCore::PruneHistory() {
    const size_t days = m_config->history.retentionDays;
    // Read-only: the store failed; its writes wait for a restart.
    if (days == 0 || m_readOnly || !CommitGroup()) {
        return;
    }
    const time_t before = Now() - static_cast<time_t>(days) * 86400;
    const size_t removed = m_store.PruneHistory(before, kPruneBatchRows);
    // A batch that failed removed nothing and was logged by the store; the next tick tries again.
    if (removed > 0) {
        qserver::Log(LogLevel::Info, "history_pruned")
            .Add("rows", removed)
            .Add("before", static_cast<long long>(before));
    }
}

void ServerCore::ExpireSessions() {
    const time_t now = Now();
    std::vector<Session*> ended;
    for (auto it = m_sessions.lower_bound({kDetached, ""});
         it != m_sessions.end() && it->first.first == kDetached; ++it) {
        if (it->second.worker &&
            now - it->second.detachedAt >= static_cast<time_t>(m_config->sessions.graceSeconds)) {
            ended.push_back(&it->second);
        }
    }
    if (ended.empty()) {
        return;
    }
    // A command of the server itself: when the store cannot write it (or the server is
    // read-only), it is taken back and tried again at the next tick, so that the clients are
    // never back in a queue in memory while the store still holds them held.
    BeginCommand();
    std::vector<std::pair<std::string, std::string>> names;  // (worker, desk)
    for (Session* session : ended) {
        names.emplace_back(session->worker->id, session->address);
        EndSession(*session);
    }
    if (EndCommand(-1, "") && CommitGroup()) {
        for (const auto& name : names) {
            qserver::Log(LogLevel::Info, "session_expired")
                .Add("worker", name.first)
                .Add("desk", name.second)
                .Add("reason", "not resumed within the grace period")
                .Add("grace_s", m_config->sessions.graceSeconds);
        }
    }
}

void ServerCore::Shutdown() {
    CommitGroup();
    TellEveryCaller(SERVER_ERROR_SHUTDOWN, "the server is shutting down");
}

void ServerCore::StandBy() {
    TellEveryCaller(SERVER_ERROR_STANDBY,
                    "this server lost its lease and is a standby now: another server serves the"
                    " site");
}

void ServerCore::TellEveryCaller(int code, const std::string& message) {
    for (const auto& entry : m_sessions) {
        SendError(entry.second.connection, entry.second.address, code, message);
    }
    Deliver();
}

size_t ServerCore::LoggedIn() const {
    return static_cast<size_t>(
        std::count_if(m_sessions.begin(), m_sessions.end(),
                      [](const auto& entry) { return entry.second.worker != nullptr; }));
}

void ServerCore::LogLogin(const char* event, const Session& session) {
    qserver::Log(LogLevel::Info, event)
        .Add("worker", session.worker->id)
        .Add("desk", session.address)
        .Add("conn", session.connection)
        .Add("peer", PeerOf(session.connection).label);
}

std::vector<std::string> ServerCore::ServedQueues(const WorkerConfig& worker,
                                                  const DeskConfig& desk) {
    std::vector<std::string> served = worker.queues;
    for (const std::string& queueId : desk.queues) {
        if (std::find(served.begin(), served.end(), queueId) == served.end()) {
            served.push_back(queueId);
        }
    }
    return served;
}

void ServerCore::SendTo(const Session& session, const std::string& event) {
    if (session.connection == kDetached) {
        return;
    }
    m_pending.emplace_back(session.connection,
                           "/CallerAddr " + Escaped(session.address) + " " + event);
}

void ServerCore::SendError(int connection, const std::string& address, int code,
                           const std::string& message) {
    if (connection == kDetached) {
        return;
    }
    ++m_metrics.errorsSent[code];
    const bool limit = code == SERVER_ERROR_LIMIT || code == SERVER_ERROR_THROTTLED ||
                       code == SERVER_ERROR_READ_ONLY || code == SERVER_ERROR_STORE_FAILED;
    qserver::Log(limit ? LogLevel::Warn : LogLevel::Info, "error_sent", qserver::Log::Bounded{})
        .Add("conn", connection)
        .AddPeer("caller", address)
        .Add("code", code)
        .Add("message", message);
    m_pending.emplace_back(connection, ErrorText(address, code, message));
}

void ServerCore::SendError(const Request& request, int code, const std::string& message) {
    SendError(request.connection, request.address, code, message);
}

void ServerCore::Flush() {
    if (m_changedQueues.empty()) {
        return;
    }
    for (const Session* serving : ServingAny(m_changedQueues)) {
        const Session& session = *serving;
        std::vector<std::string> changed;
        std::vector<std::string> counts;
        for (const std::string& queueId : session.served) {
            counts.push_back(queueId + "," + std::to_string(m_queues[queueId].waiting.size()));
            if (m_changedQueues.count(queueId) != 0) {
                changed.push_back(queueId);
            }
        }
        if (changed.empty()) {
            continue;
        }
        SendTo(session, Event("WaitCount").Add("AllQueue", Join(counts, "`|`")).Text());
        for (const std::string& queueId : changed) {
            SendTo(session, Event("ChildCount")
                                .Add("QueueId", queueId)
                                .Add("Count", static_cast<long long>(HeldFrom(queueId)))
                                .Text());
        }
        SendCallMsg(session);
    }
    m_changedQueues.clear();
}

void ServerCore::SendCallMsg(const Session& session) {
    SendTo(
        session,
        Event("CallMsg").Add("QClientsCount", static_cast<long long>(WaitingFor(session))).Text());
}

void ServerCore::SendLogin(const Session& session, const std::string& token) {
    const WorkerConfig& worker = *session.worker;
    const DeskConfig& desk = *session.desk;
    const std::string deskFields = "/Name " + Escaped(desk.name) + "/CallName " +
                                   Escaped(desk.callName) + "/LcdAddr " + Escaped(desk.lcdAddress) +
                                   "/ScoreAddr " + Escaped(desk.scoreAddress) + "/QueueIds " +
                                   Escaped(Join(desk.queues, ","));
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
    if (!token.empty()) {
        login.Add("ResumeToken", token).Add("ResumeTtl", m_config->sessions.tokenTtlSeconds);
    }
    SendTo(session, login.Section("`login`", Rewritten<COperateWnd>(deskFields))
                        .Section("`login`", Rewritten<CBlackcoat>(workerFields))
                        .Text());
}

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
        queue->SetMaxClients(static_cast<DWORD>(runtime.waiting.size()));
        queue->SetMinClients(static_cast<DWORD>(HeldFrom(queueId)));
        size += queue->ToString().GetLength() + (queues.empty() ? 0 : std::strlen("`qData`"));
        queues.push_back(queue);
        lists.push_back(&runtime.waiting);
    }
    size_t omitted = 0;
    if (session.withClients) {
        bool full = false;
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
                    full = size + piece > m_config->limits.maxTextBytes;
                    if (!full) {
                        size += piece;
                        queues[i]->AddQClient(NewClientRecord(ticket), CString(), -1, 0);
                        ++added;
                        continue;
                    }
                }
                omitted += lists[i]->size() - round;
                lists[i] = &kNoClients;
            }
        }
    }
    std::vector<std::string> records;
    for (CQueue* queue : queues) {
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
    for (const Session* sharing : ServingAny(queues)) {
        const Session& watcher = *sharing;
        if (IsWatcher(watcher)) {
            SendTo(watcher, Event("PauseState")
                                .Add("Pause", paused.paused ? "TRUE" : "FALSE")
                                .Add("PhyAddr", paused.address)
                                .Add("UserId", paused.worker->id)
                                .Text());
        }
    }
}

void ServerCore::SendSound(const Session& caller, const Ticket& ticket,
                           const std::string& queueId) {
    const std::string callName =
        caller.desk->callName.empty() ? caller.desk->name : caller.desk->callName;
    SendToPlace(queueId, false,
                Event("Sound")
                    .Add("QClientId", ticket.id)
                    .Add("QueueId", queueId)
                    .Add("PhyAddr", caller.address)
                    .Add("WndName", callName)
                    .Text(),
                &caller);
}

void ServerCore::SendToPlace(const std::string& place, bool held, const std::string& event,
                             const Session* except) {
    if (held) {
        if (Session* session = SessionOfWorker(place)) {
            SendTo(*session, event);
        }
        return;
    }
    for (const Session* watcher : ServingAny({place})) {
        if (watcher != except && IsWatcher(*watcher)) {
            SendTo(*watcher, event);
        }
    }
}

// ---- Moving tickets ------------------------------------------------------------------------

void ServerCore::Take(Ticket& ticket) {
    IdList& list = PlaceList(ticket);
    // A ticket stands once in its list, mostly near the head: the search stops where it is.
    const auto at = std::find(list.begin(), list.end(), ticket.id);
    if (at != list.end()) {
        ListErase(list, at);
    }
    if (ticket.held) {
        HoldFrom(ticket.lastQueueId, -1);
        m_changedQueues.insert(ticket.lastQueueId);
        return;
    }
    m_changedQueues.insert(ticket.place);
    SendToPlace(
        ticket.place, false,
        Event("pre_ReleaseItem").Add("QueueId", ticket.place).Add("QClientId", ticket.id).Text());
}

void ServerCore::PutInQueue(Ticket& ticket, const std::string& queueId, long position) {
    Edit(ticket);
    IdList& list = m_queues[queueId].waiting;
    const long index = Insert(list, position, ticket);
    ticket.place = queueId;
    ticket.held = false;
    ticket.lastQueueId = queueId;
    ticket.state &= ~(kClientCalled | kClientInService);
    m_changedQueues.insert(queueId);
    SendToPlace(queueId, false,
                Event("pre_AddItem")
                    .Add("NewQueueId", queueId)
                    .Add("QClientId", ticket.id)
                    .Add("NewPos", index)
                    .Section("`Queue`", ClientRecord(ticket))
                    .Text());
    // A watcher adds the client at the tail; a move puts it where it stands.
    if (index + 1 != static_cast<long>(list.size())) {
        SendToPlace(queueId, false,
                    Event("pre_MoveQClient")
                        .Add("QueueId", queueId)
                        .Add("QClientId", ticket.id)
                        .Add("NewPos", index)
                        .Text());
    }
}

void ServerCore::PutInHeld(Ticket& ticket, const std::string& workerId, long position,
                           const std::string& fromPlace) {
    Edit(ticket);
    const long index = Insert(m_held[workerId], position, ticket);
    HoldFrom(ticket.lastQueueId, +1);
    ticket.place = workerId;
    ticket.held = true;
    ticket.state |= kClientCalled;
    m_changedQueues.insert(ticket.lastQueueId);
    if (Session* session = SessionOfWorker(workerId)) {
        SendTo(*session, Event("TransferItem")
                             .Add("OldQueueId", fromPlace)
                             .Add("NewQueueId", workerId)
                             .Add("NewPos", index)
                             .Add("QClientId", ticket.id)
                             .Add("QClientsCount", static_cast<long long>(WaitingFor(*session)))
                             .Section("`QClientData`", ClientRecord(ticket))
                             .Text());
    }
}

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

void ServerCore::SendClientState(const Ticket& ticket) {
    const std::string event = Event("QClientState")
                                  .Add("QueueId", ticket.place)
                                  .Add("QClientId", ticket.id)
                                  .Add("State", static_cast<long long>(ticket.state))
                                  .Text();
    SendToPlace(ticket.place, ticket.held, event);
}

void ServerCore::Close(Ticket& ticket) {
    Write().CloseTicket(ticket.uid);
    m_journal.KeepEntry(m_tickets, ticket.id);
    m_dirty.erase(ticket.id);
    m_tickets.erase(ticket.id);
}

void ServerCore::Log(const Ticket& ticket, const char* kind, const std::string& queueId,
                     const std::string& workerId) {
    Write().AddEvent({ticket.uid, kind, queueId, workerId, Now()});
}

void ServerCore::Finish(Ticket& ticket, Session& session) {
    const bool served = (ticket.state & kClientInService) != 0;
    Log(ticket, served ? "ended" : "hungup", ticket.lastQueueId, session.worker->id);
    if (served) {
        AddFinished(session, ticket);
    }
    Close(ticket);
}

void ServerCore::AddFinished(Session& session, const Ticket& ticket) {
    session.finished.push_back({ticket.id, ticket.lastQueueId, false});
    if (session.finished.size() > kMaxFinished) {
        session.finished.erase(session.finished.begin());
    }
    Touch(session);
}

void ServerCore::ReturnHeld(const std::string& workerId) {
    const IdList held = m_held[workerId];
    std::map<std::string, long> returned;
    for (const std::string& id : held) {
        Ticket* ticket = FindTicket(id);
        Take(*ticket);
        const std::string queueId = ticket->lastQueueId;
        PutInQueue(*ticket, queueId, returned[queueId]++);
        Log(*ticket, "requeued", queueId, workerId);
    }
}

void ServerCore::Touch(const Session& session) {
    m_dirtySessions.insert(session.worker->id);
}

void ServerCore::LogOffSession(Session& session) {
    qserver::Log(LogLevel::Info, "logoff")
        .Add("worker", session.worker->id)
        .Add("desk", session.address)
        .Add("conn", session.connection);
    KeepSession(session);
    Touch(session);
    ReturnHeld(session.worker->id);
    Unindex(session);
    session.worker = nullptr;
    session.desk = nullptr;
    session.withClients = false;
    session.paused = false;
    session.served.clear();
    session.waitList.clear();
    session.finished.clear();
    session.tokenHash.clear();
    session.tokenExpiresAt = 0;
    session.detachedAt = 0;
}

void ServerCore::EndSession(Session& session) {
    LogOffSession(session);
    if (session.connection == kDetached) {
        m_sessions.erase({kDetached, session.address});
    }
}

std::string ServerCore::IssueToken(Session& session) {
    KeepSession(session);
    const std::string token = NewResumeToken();
    session.tokenHash = token.empty() ? std::string() : HashResumeToken(token);
    if (session.tokenHash.empty()) {
        qserver::Log(LogLevel::Error, "no_resume_token")
            .Add("worker", session.worker->id)
            .Add("desk", session.address)
            .Add("reason",
                 "the system gave no random bytes or no hash; the desk will need the "
                 "password to come back");
        session.tokenExpiresAt = 0;
        return {};
    }
    session.tokenExpiresAt = Now() + m_config->sessions.tokenTtlSeconds;
    Touch(session);
    return token;
}

ServerCore::Session& ServerCore::Attach(Session& session, int connection) {
    const std::pair<int, std::string> target{connection, session.address};
    KeepSession(session);
    m_journal.KeepEntry(m_sessions, target);
    Unindex(session);
    auto node = m_sessions.extract({session.connection, session.address});
    auto there = m_sessions.find(target);
    if (there != m_sessions.end()) {
        if (there->second.worker) {
            LogOffSession(there->second);
        }
        m_sessions.erase(there);
    }
    node.key() = target;
    node.mapped().connection = connection;
    node.mapped().detachedAt = 0;
    Session& moved = m_sessions.insert(std::move(node)).position->second;
    Index(moved);
    if (moved.worker) {
        Touch(moved);
    }
    return moved;
}

ServerCore::Session* ServerCore::DetachedAt(const std::string& address) {
    auto it = m_sessions.find({kDetached, address});
    return it == m_sessions.end() || !it->second.worker ? nullptr : &it->second;
}

// ---- Lookups -------------------------------------------------------------------------------

ServerCore::Session* ServerCore::FindSession(int connection, const std::string& address) {
    auto it = m_sessions.find({connection, address});
    return it == m_sessions.end() ? nullptr : &it->second;
}

ServerCore::Session* ServerCore::SessionOfWorker(const std::string& workerId) {
    auto keys = m_sessionsOfWorker.find(workerId);
    return keys == m_sessionsOfWorker.end() ? nullptr : &m_sessions.at(*keys->second.begin());
}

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

const ServerCore::Ticket* ServerCore::NextToCall(const Session& session,
                                                 const std::string& queueId) const {
    const std::vector<std::string> named{queueId};
    for (const std::string& id : queueId.empty() ? session.served : named) {
        const QueueRuntime& queue = m_queues.at(id);
        if (queueId.empty() && (queue.state & kQueueClosed) != 0) {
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

ServerCore::IdList& ServerCore::PlaceList(const Ticket& ticket) {
    return ticket.held ? m_held[ticket.place] : m_queues[ticket.place].waiting;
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

void ServerCore::HoldFrom(const std::string& queueId, int change) {
    size_t& count = m_heldFrom[queueId];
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
            HoldFrom(m_tickets.at(id).lastQueueId, +1);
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

bool ServerCore::IsWatcher(const Session& session) {
    return session.worker != nullptr && session.withClients;
}

bool ServerCore::MayTouch(const Session& session, const Ticket& ticket) const {
    return ticket.held ? ticket.place == session.worker->id : Serves(session, ticket.place);
}

bool ServerCore::Serves(const Session& session, const std::string& queueId) const {
    return std::find(session.served.begin(), session.served.end(), queueId) != session.served.end();
}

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

std::string ServerCore::NewTicketId(const std::string& queueId) {
    const QueueConfig& queue = *m_queues[queueId].config;
    const std::string prefix = queue.ticketPrefix.empty() ? "Q" + queueId : queue.ticketPrefix;
    m_journal.KeepEntry(m_counters, queueId);
    int& counter = m_counters[queueId];
    std::string id;
    do {
        char number[16];
        std::snprintf(number, sizeof(number), "%03d", ++counter);
        id = prefix + number;
    } while (m_tickets.count(id) != 0);
    Write().SetCounter(queueId, counter);
    return id;
}

std::vector<std::string> ServerCore::Waiting(const std::string& queueId) const {
    auto it = m_queues.find(queueId);
    return it == m_queues.end()
               ? std::vector<std::string>()
               : std::vector<std::string>(it->second.waiting.begin(), it->second.waiting.end());
}

std::vector<std::string> ServerCore::Held(const std::string& workerId) const {
    auto it = m_held.find(workerId);
    return it == m_held.end() ? std::vector<std::string>()
                              : std::vector<std::string>(it->second.begin(), it->second.end());
}

// ---- Commands ------------------------------------------------------------------------------

bool ServerCore::CheckPassword(Request& request, std::string password, const std::string& hash,
                               std::function<void(bool verified)> done) {
    Session& session = *request.session;
    const std::string peer = PeerOf(request.connection).host;
    size_t& checks = m_checks[peer];
    if (checks >= m_loginPolicy.pendingPerPeer) {
        SendError(request, SERVER_ERROR_THROTTLED,
                  "too many log-ins of this peer are being checked; " + RetryText(1000));
        return false;
    }
    ++checks;
    session.checking = true;
    const int connection = request.connection;
    const std::string address = request.address;
    const uint64_t serial = session.serial;
    std::weak_ptr<bool> alive = m_alive;
    auto answer = [this, alive, connection, address, serial, peer,
                   done = std::move(done)](bool verified) {
        if (alive.expired()) {
            return;
        }
        // The group under way is committed first: taken back later, it would give the caller
        // its checking mark back, with no check left to end it.
        if (!m_inCommand) {
            CommitGroup();
        }
        if (--m_checks[peer] == 0) {
            m_checks.erase(peer);
        }
        Session* caller = FindSession(connection, address);
        if (caller && caller->serial == serial) {
            caller->checking = false;
        }
        AsCommand(connection, address, [&] { done(verified); });
        if (!m_inCommand) {
            ReplayHeld(connection, address);
        }
    };
    if (!m_verifier->Verify(std::move(password), hash, std::move(answer))) {
        if (--m_checks[peer] == 0) {
            m_checks.erase(peer);
        }
        session.checking = false;
        SendError(request, SERVER_ERROR_THROTTLED,
                  "the server is busy checking passwords; " + RetryText(1000));
        qserver::Log(LogLevel::Warn, "limit", qserver::Log::Bounded{})
            .Add("limit", "password checks")
            .Add("peer", PeerOf(connection).label)
            .Add("reason", "log-in refused: the password checks are full");
        return false;
    }
    return true;
}

void ServerCore::OnLogin(Request& request) {
    const DeskConfig* desk = m_config->FindDesk(request.address);
    if (!desk) {
        SendError(request, SERVER_ERROR_UNKNOWN_DESK, "no desk has this physical address");
        return;
    }
    PendingLogin pending{request.connection, request.address, request.session->serial,
                         PeerOf(request.connection),
                         // No id is longer than 32 bytes: a longer one stays unknown when cut,
                         // and cannot grow the throttle's keys.
                         Value(request.text, "/UserId").substr(0, 33)};
    const int64_t now = m_clock();
    const int64_t wait = std::max(m_workerThrottle.RetryAfter("worker " + pending.workerId, now),
                                  m_peerThrottle.RetryAfter(pending.peer.host, now));
    if (wait > 0) {
        SendError(request, SERVER_ERROR_THROTTLED, "too many failed log-ins; " + RetryText(wait));
        qserver::Log(LogLevel::Warn, "login_throttled", qserver::Log::Bounded{})
            .Add("peer", pending.peer.label)
            .AddPeer("desk", pending.address)
            .AddPeer("worker", pending.workerId)
            .Add("retry_s", (wait + 999) / 1000);
        return;
    }
    const WorkerConfig* worker = m_config->FindWorker(pending.workerId);
    // An unknown id is verified against the decoy, so that it costs what a wrong password costs.
    CheckPassword(request, Value(request.text, "/Password"),
                  worker ? worker->passwordHash : DecoyHash(),
                  [this, pending](bool verified) { FinishLogin(pending, verified); });
}

void ServerCore::FinishLogin(const PendingLogin& pending, bool verified) {
    const WorkerConfig* worker = m_config->FindWorker(pending.workerId);
    const int64_t now = m_clock();
    if (!worker || !verified) {
        // Counted even when the caller has gone meanwhile: reconnecting does not reset it.
        const unsigned workerFailures = m_workerThrottle.Fail("worker " + pending.workerId, now);
        const unsigned peerFailures = m_peerThrottle.Fail(pending.peer.host, now);
        qserver::Log(LogLevel::Warn, "login_failed")
            .Add("peer", pending.peer.label)
            .AddPeer("desk", pending.address)
            .AddPeer("worker", pending.workerId)
            .Add("worker_failures", workerFailures)
            .Add("peer_failures", peerFailures);
        ++m_metrics.failedLogins;
    } else {
        m_workerThrottle.Clear("worker " + pending.workerId);
    }
    Session* found = FindSession(pending.connection, pending.address);
    if (!found || found->serial != pending.serial) {
        return;  // the caller logged off or its connection closed while the check ran
    }
    Session& session = *found;
    KeepSession(session);
    if (!worker || !verified) {
        SendError(pending.connection, pending.address, SERVER_ERROR_BAD_CREDENTIALS,
                  "wrong user id or password");
        return;
    }
    // The desk was there when the log-in began; a reload may have removed it since.
    const DeskConfig* desk = m_config->FindDesk(pending.address);
    if (!desk) {
        SendError(pending.connection, pending.address, SERVER_ERROR_UNKNOWN_DESK,
                  "no desk has this physical address");
        return;
    }
    if (LoggedInElsewhere(pending.connection, pending.address)) {
        SendError(pending.connection, pending.address, SERVER_ERROR_ADDRESS_IN_USE,
                  "the physical address is logged in already");
        return;
    }
    if (Session* detached = DetachedAt(pending.address)) {
        if (detached->worker == worker) {
            // The desk came back without its token (its program restarted): the session goes on.
            NoteAuthenticated(pending.connection);
            Session& resumed = Attach(*detached, pending.connection);
            LogLogin("login", resumed);
            SendLogin(resumed, IssueToken(resumed));
            SendResync(resumed, false);
            return;
        }
        EndSession(*detached);  // another worker at the desk: the first one is logged off
    }
    if (!session.worker && LoggedIn() >= m_config->limits.callers) {
        SendError(pending.connection, pending.address, SERVER_ERROR_LIMIT,
                  "too many callers are logged in");
        return;
    }
    NoteAuthenticated(pending.connection);
    if (session.worker == worker) {
        // The same worker again: the session and its clients stay; the token is a new one.
        LogLogin("login", session);
        SendLogin(session, IssueToken(session));
        return;
    }
    if (session.worker) {
        // Another worker takes over the desk: the caller gives back what the first one held.
        for (const std::string& id : m_held[session.worker->id]) {
            SendRelease(session.worker->id, m_tickets[id]);
        }
        LogOffSession(session);
    }
    if (Session* other = SessionOfWorker(worker->id)) {
        // Also a detached session: its clients return to their queues, its token is dead.
        SendError(other->connection, other->address, SERVER_ERROR_LOGGED_IN_ELSEWHERE,
                  "the worker logged in at another desk");
        EndSession(*other);
    }
    session.worker = worker;
    session.desk = desk;
    session.served = ServedQueues(*worker, *desk);
    Index(session);
    LogLogin("login", session);
    SendLogin(session, IssueToken(session));
}

void ServerCore::OnResume(Request& request) {
    const std::string workerId = Value(request.text, "/UserId");
    Session* session = SessionOfWorker(workerId);
    // Why it is refused goes to the log only: the desk learns no more than "log in again", so
    // that a guess does not tell which part of it was right.
    const char* refusal = nullptr;
    if (!session) {
        refusal = "the worker has no session";
    } else if (session->address != request.address) {
        refusal = "the session is of another desk";
    } else if (session->tokenHash.empty()) {
        refusal = "the session has no token";
    } else if (!ResumeTokenMatches(Value(request.text, "/Token"), session->tokenHash)) {
        refusal = "the token is not the session's last one";
    } else if (Now() >= session->tokenExpiresAt) {
        refusal = "the token expired";
    }
    if (refusal) {
        // Only configured ids are written out: what else a peer sends stays out of the log.
        const WorkerConfig* worker = m_config->FindWorker(workerId);
        const DeskConfig* desk = m_config->FindDesk(request.address);
        qserver::Log(LogLevel::Warn, "resume_refused", qserver::Log::Bounded{})
            .Add("conn", request.connection)
            .Add("worker", worker ? worker->id : "(unknown)")
            .Add("desk", desk ? desk->address : "(unknown)")
            .Add("reason", refusal);
        SendError(request, SERVER_ERROR_RESUME_REFUSED,
                  "resume refused: the token is unknown, expired, replaced or of another desk; "
                  "log in with the password");
        return;
    }
    if (session->connection != request.connection) {
        // The desk is back on a new connection before the server saw its old one close.
        SendError(session->connection, session->address, SERVER_ERROR_LOGGED_IN_ELSEWHERE,
                  "the session was resumed on another connection");
        session = &Attach(*session, request.connection);
    }
    NoteAuthenticated(request.connection);
    LogLogin("resume", *session);
    SendLogin(*session, IssueToken(*session));
    SendResync(*session, true);
}

void ServerCore::OnLogOff(Request& request) {
    if (request.session->worker) {
        LogOffSession(*request.session);
    }
    m_sessions.erase({request.connection, request.address});
}

void ServerCore::OnGetMessage(Request& request) {
    Session& session = *request.session;
    const std::string style = Value(request.text, "/Style");
    if (style == "CallMsg") {
        SendCallMsg(session);
    } else if (style == "Queues") {
        const bool withClients = Value(request.text, "/State") == "WithClient";
        if (withClients != session.withClients) {
            session.withClients = withClients;
            Touch(session);
        }
        SendQueues(session);
    } else if (style == "LoginInfo") {
        SendLogin(session);
    } else {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "unknown message style \"" + style + "\"");
    }
}

void ServerCore::OnCall(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    const std::string clientId = Value(request.text, "/QClientId");
    const std::string queueId = Value(request.text, "/QueueId");
    const bool done = Value(request.text, "/Done") == "TRUE";
    if (!queueId.empty() && !Serves(session, queueId)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "the caller does not serve a queue \"" + queueId + "\"");
        return;
    }

    // The caller has moved its clients to its done list already: the server follows.
    const IdList held = m_held[workerId];
    std::map<std::string, long> returned;
    for (size_t i = 0; i < held.size(); ++i) {
        Ticket& ticket = *FindTicket(held[i]);
        Take(ticket);
        if (done && i == 0) {
            Finish(ticket, session);
            continue;
        }
        SendRelease(workerId, ticket);
        const std::string back = ticket.lastQueueId;
        PutInQueue(ticket, back, done ? returned[back]++ : -1);
        Log(ticket, "requeued", back, workerId);
    }
    if (session.paused) {
        session.paused = false;
        Touch(session);
        SendPauseState(session);
    }

    const Ticket* chosen = nullptr;
    if (!clientId.empty()) {
        const Ticket* ticket = FindTicket(clientId);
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
    }
    Ticket& ticket = *FindTicket(chosen->id);
    const std::string from = ticket.place;
    Take(ticket);
    Edit(ticket).state &= ~QCLIENT_SUSPENDED;
    PutInHeld(ticket, workerId, 0, from);
    Log(ticket, "called", from, workerId);
    SendSound(session, ticket, from);
}

void ServerCore::OnCallAgain(Request& request) {
    Session& session = *request.session;
    const IdList& held = m_held[session.worker->id];
    if (!held.empty()) {
        const Ticket& ticket = m_tickets[held.front()];
        SendSound(session, ticket, ticket.lastQueueId);
    }
}

void ServerCore::OnBeginService(Request& request) {
    const IdList& held = m_held[request.session->worker->id];
    if (held.empty()) {
        return;
    }
    Ticket& ticket = m_tickets[held.front()];
    Edit(ticket).state |= kClientInService;
    Log(ticket, "begun", ticket.lastQueueId, request.session->worker->id);
    SendClientState(ticket);
}

void ServerCore::OnEndService(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    const IdList& held = m_held[workerId];
    if (held.empty()) {
        return;
    }
    const std::string next = Value(request.text, "/MinQueueId");
    if (!next.empty() && m_queues.count(next) == 0) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "no queue \"" + next + "\"");
        return;
    }
    Ticket& ticket = m_tickets[held.front()];
    Edit(ticket).state |= kClientInService;
    Take(ticket);
    SendLeaveHeld(workerId, ticket, next);
    if (next.empty()) {
        Finish(ticket, session);
        return;
    }
    Log(ticket, "ended", ticket.lastQueueId, workerId);
    AddFinished(session, ticket);
    PutInQueue(ticket, next, -1);
    Log(ticket, "transferred", next, workerId);
}

void ServerCore::OnRemoveClient(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    const IdList& held = m_held[workerId];
    if (held.empty()) {
        return;
    }
    Ticket& ticket = m_tickets[held.front()];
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

void ServerCore::OnHangUp(Request& request) {
    const std::string workerId = request.session->worker->id;
    Ticket* ticket = FindTicket(Value(request.text, "/QClientId"));
    if (!ticket || !MayTouch(*request.session, *ticket)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT, "no such client of this caller");
        return;
    }
    Take(*ticket);
    if (ticket->held) {
        SendRelease(workerId, *ticket);
    }
    Log(*ticket, "hungup", ticket->lastQueueId, workerId);
    Close(*ticket);
}

void ServerCore::OnTransfer(Request& request) {
    const std::string workerId = request.session->worker->id;
    const std::string aim = Value(request.text, "/AimQueueId");
    const int position = IntValue(request.text, "/Position");
    CStringArray pieces;
    SplitString(CString(Value(request.text, "/QClientIds")), pieces, ",");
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
        const long at = position < 0 ? -1 : position + static_cast<long>(k);
        if (ticket.place == aim) {
            IdList& list = PlaceList(ticket);
            ListErase(list, std::find(list.begin(), list.end(), ticket.id));
            const long index = Insert(list, at, ticket);
            SendToPlace(aim, ticket.held,
                        Event(ticket.held ? "MoveQClient" : "pre_MoveQClient")
                            .Add("QueueId", aim)
                            .Add("QClientId", ticket.id)
                            .Add("NewPos", index)
                            .Text());
            continue;
        }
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
            Log(ticket, "called", ticket.lastQueueId, aim);
        }
    }
}

void ServerCore::OnPause(Request& request) {
    request.session->paused = true;
    Touch(*request.session);
    SendPauseState(*request.session);
}

void ServerCore::OnAddWait(Request& request) {
    Session& session = *request.session;
    const std::string workerId = session.worker->id;
    std::string id = Value(request.text, "/QClientId");
    if (id.empty() && !m_held[workerId].empty()) {
        id = m_held[workerId].front();
    }
    Ticket* ticket = FindTicket(id);
    if (!ticket || !MayTouch(session, *ticket) ||
        (std::find(session.waitList.begin(), session.waitList.end(), id) ==
             session.waitList.end() &&
         session.waitList.size() >= kMaxWaitList)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "cannot put the client \"" + id + "\" on the wait list");
        return;
    }
    Edit(*ticket).state |= QCLIENT_SUSPENDED;
    if (ticket->held) {
        Take(*ticket);
        SendRelease(workerId, *ticket);
        const std::string back = ticket->lastQueueId;
        PutInQueue(*ticket, back, 0);
        Log(*ticket, "requeued", back, workerId);
    } else {
        SendClientState(*ticket);
    }
    if (std::find(session.waitList.begin(), session.waitList.end(), id) == session.waitList.end()) {
        session.waitList.push_back(id);
        Touch(session);
    }
}

void ServerCore::OnClearWait(Request& request) {
    Session& session = *request.session;
    for (const std::string& id : session.waitList) {
        Ticket* ticket = FindTicket(id);
        if (ticket && (ticket->state & QCLIENT_SUSPENDED) != 0) {
            Edit(*ticket).state &= ~QCLIENT_SUSPENDED;
            SendClientState(*ticket);
        }
    }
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
    if (!Serves(session, queueId)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "the caller does not serve a queue \"" + queueId + "\"");
        return;
    }
    if (value != "0" && value != std::to_string(kQueueClosed)) {
        SendError(request, SERVER_ERROR_BAD_ARGUMENT,
                  "a queue state is 0 (open) or " + std::to_string(kQueueClosed) + " (closed)");
        return;
    }
    const unsigned state = value == "0" ? 0 : kQueueClosed;
    m_journal.KeepValue(m_queues[queueId].state);
    m_queues[queueId].state = state;
    Write().SetQueueState(queueId, state);
    const std::string event = Event("QueueState")
                                  .Add("QueueId", queueId)
                                  .Add("State", static_cast<long long>(state))
                                  .Text();
    for (const Session* serving : ServingAny({queueId})) {
        SendTo(*serving, event);
    }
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

void ServerCore::OnKioskLogin(Request& request) {
    const std::string id = Value(request.text, "/KioskId");
    const KioskConfig* kiosk = m_config->FindKiosk(id);
    // Unknown ids share one record, so that guessing ids cannot grow the map.
    const std::string key = kiosk ? kiosk->id : "";
    KioskFailures& failures = m_kioskFailures[key];
    const time_t now = Now();
    if (failures.count >= kKioskFailuresAllowed) {
        const int doublings = std::min(failures.count - kKioskFailuresAllowed, 8);
        const time_t delay = std::min<time_t>(time_t{2} << doublings, kMaxKioskDelay);
        if (now < failures.last + delay) {
            SendError(request, SERVER_ERROR_THROTTLED,
                      "too many failed kiosk log-ins; retry in " +
                          std::to_string(failures.last + delay - now) + " s");
            return;
        }
    }
    const int connection = request.connection;
    const std::string address = request.address;
    const uint64_t serial = request.session->serial;
    // An unknown id is verified against the decoy, so that it costs what a wrong secret costs.
    CheckPassword(request, Value(request.text, "/Secret"), kiosk ? kiosk->secretHash : DecoyHash(),
                  [this, connection, address, serial, id, key](bool verified) {
                      const KioskConfig* found = m_config->FindKiosk(id);
                      KioskFailures& counted = m_kioskFailures[key];
                      Session* session = FindSession(connection, address);
                      const bool present = session && session->serial == serial;
                      if (!found || !verified) {
                          ++counted.count;
                          counted.last = Now();
                          qserver::Log(LogLevel::Warn, "kiosk_login_failed")
                              .AddPeer("kiosk", id)
                              .Add("peer", PeerOf(connection).label)
                              .AddPeer("caller", address)
                              .Add("in_a_row", counted.count);
                          ++m_metrics.failedLogins;
                          if (present) {
                              SendError(connection, address, SERVER_ERROR_BAD_CREDENTIALS,
                                        "wrong kiosk id or secret");
                          }
                          return;
                      }
                      counted = KioskFailures();
                      if (!present) {
                          return;  // the caller left while the secret was checked
                      }
                      KeepSession(*session);
                      session->kiosk = found;
                      qserver::Log(LogLevel::Info, "kiosk_login")
                          .Add("kiosk", found->id)
                          .Add("conn", connection)
                          .Add("peer", PeerOf(connection).label)
                          .AddPeer("caller", address);
                      SendTo(*session, Event("KioskLogin").Add("KioskId", found->id).Text());
                      NoteAuthenticated(connection);
                  });
}

ServerCore::Ticket* ServerCore::NewTicket(const std::string& queueId, const std::string& name,
                                          const std::string& id, int& code, std::string& message) {
    code = SERVER_ERROR_BAD_ARGUMENT;
    if (m_queues.count(queueId) == 0) {
        message = "no queue \"" + queueId + "\"";
        return nullptr;
    }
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
    m_journal.KeepValue(m_nextUid);
    ticket.uid = m_nextUid++;
    ticket.id = id.empty() ? NewTicketId(queueId) : id;
    ticket.name = name;
    ticket.arrivedAt = Now();
    m_journal.KeepEntry(m_tickets, ticket.id);
    Ticket& stored = m_tickets[ticket.id] = ticket;
    PutInQueue(stored, queueId, -1);
    Log(stored, "arrived", queueId, "");
    return &stored;
}

std::string ServerCore::AddClient(const std::string& queueId, const std::string& name) {
    int code = 0;
    std::string message;
    BeginCommand();
    const Ticket* ticket = NewTicket(queueId, name, "", code, message);
    const std::string id = ticket ? ticket->id : "";
    if (!ticket) {
        qserver::Log(LogLevel::Warn, "ticket_refused").Add("queue", queueId).Add("reason", message);
    }
    return EndCommand(-1, "") && CommitGroup() && ticket ? id : std::string();
}

}  // namespace qserver
