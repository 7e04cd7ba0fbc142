// ServerCore: the protocol logic of the queue server, apart from any I/O.
//
// It takes the texts that arrive on a connection (OnText) and answers through Output::Send with
// the texts to write on a connection, each beginning with the routing field of the caller it is
// for. A connection carries the callers of one host; a caller is known by its physical address
// from its first text on. The model: queues of waiting tickets, every logged-in worker's own list
// of the clients called to the worker, and the sessions of the callers, which outlive their
// connection for a grace period. The commands of one turn of the network's loop form a group:
// each runs to completion in a savepoint of the group's store transaction, and its texts leave
// only once the group committed; a command whose writes fail is taken back alone, and repeated
// store failures make the core read-only. docs/architecture.md ("The core") tells the design:
// the model, group commit and undo, read-only, log-ins and their throttling, reload, what is
// logged and counted; docs/protocol.md tells the texts.
//
// This header declares the whole class; its member functions live in files by concern. In core/:
// ServerCore.cpp (construction, the command table, getters), Restore.cpp (the state read back at
// the start, the model's changes written to the store), Intake.cpp (texts in, the texts held
// during a log-in's check, dispatch), GroupCommit.cpp (groups, savepoints, undo, read-only,
// delivery), Connections.cpp (connections, time-outs, the tick's housekeeping, shutdown and
// standby), Events.cpp (the texts to callers), Tickets.cpp (moving tickets), Sessions.cpp
// (sessions and resume tokens), Indexes.cpp (lookups and their indexes), Reload.cpp,
// DailyReset.cpp. In core/commands/: Login.cpp (log-in, resume, log-off, kiosk log-in, password
// checks), Calls.cpp (calls, services, hang-ups, transfers), QueueCommands.cpp (pause, wait list,
// queue state, messages), TicketCommands.cpp (tickets, scores); SystemTickets.cpp (the tickets of
// other systems: registered, looked up, cancelled).
//
// Threads: every member is called on one thread, the network's loop thread (the operators' HTTP
// endpoint and the reload on SIGHUP run on that loop too; in the tests, the test's thread). The
// PasswordVerifier answers on it as well: HashPool hands its answers to the loop, InlineVerifier
// (and a null verifier) answers inside Verify. The core holds no lock.
//
// Lifetime and ownership: the configuration is copied (Reload replaces the copy; the sessions,
// queues and kiosks point into the copy in force, never into an older one). The Store, the Output
// and the PasswordVerifier are not the core's: each must outlive it. A password answer that comes
// after the core is gone is dropped. The core owns its model (tickets, queues, held lists,
// sessions, throttles); what it hands out are copies (Waiting, Held) and references that live as
// long as it does (GetConfig until the next Reload, Metrics).
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth/LoginThrottle.h"
#include "auth/PasswordVerifier.h"
#include "base/Metrics.h"
#include "config/Config.h"
#include "core/ConnectionHandler.h"
#include "core/CoreLimits.h"
#include "core/LoginPolicy.h"
#include "core/UndoJournal.h"
#include "protocol/ErrorCodes.h"
#include "store/Store.h"
#include "wire/DeskCodePage.h"

class CQClient;

namespace qserver {

// Client state bits beyond the ones of the client record (QCLIENT_SUSPENDED 0x10: on a wait
// list, skipped when calling the next client).
constexpr unsigned kClientCalled = 0x1;
constexpr unsigned kClientInService = 0x2;
// Queue state bit: the queue is closed; nobody is called from it by "call next".
constexpr unsigned kQueueClosed = 0x1;

class ServerCore : public ConnectionHandler {
public:
    // Copies config. Reads the open tickets and the sessions back from store: waiting tickets
    // return to their queues in order; the sessions are detached, their grace beginning now (or
    // when their connection closed, for one detached already), and their workers keep the
    // tickets they held; tickets held by a worker without a session (or whose worker or desk is
    // no longer configured) return to the head of the queue they came from. Then Tick runs once
    // (the sessions whose grace ended meanwhile, a daily reset whose hour passed while the server
    // was down). Passwords are checked by verifier (it must outlive the core); null: at once, on
    // the calling thread.
    ServerCore(const Config& config, Store& store, Output& output,
               PasswordVerifier* verifier = nullptr);
    ~ServerCore() override;
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // A connection was opened from host (a numeric address) and port: log-in throttling counts
    // per host, the log names "host:port". A connection never announced is a host of its own
    // ("connection N").
    void OnConnect(int connection, const std::string& host, unsigned port) override;
    // One text received on a connection. The texts of a caller whose log-in is being checked
    // wait (at most 64; more are refused with 12015) and are handled, in order, after it.
    void OnText(int connection, const std::string& text) override;
    // The network closes the connection for a timeout (what: "log-in", "idle"): every caller on
    // it (or the connection, when none spoke) is told "Error" 12019 first. OnDisconnect follows.
    void OnTimeout(int connection, const std::string& what) override;
    // The connection is gone: its logged-in callers' sessions are detached and kept for the grace
    // period (their clients stay held); with a grace of 0 they are logged off at once (their
    // clients return to the head of their queues). Callers not logged in are forgotten.
    void OnDisconnect(int connection) override;
    // Logs off every detached session whose grace period has ended by the clock
    // (CTime::GetCurrentTime): its clients return to the head of the queues they came from; and
    // makes the daily reset (Config.h, DailyResetConfig) once its hour has passed; then removes
    // one batch (kPruneBatchRows) of the history older than history.retentionDays (Store.h,
    // PruneHistory), between groups: the group under way is committed first. The server calls it
    // about once a second; the tests call it after moving the clock.
    void Tick();
    // Replaces the configuration with next, as one command of the server's own, without closing
    // a connection: queues, workers, desks, kiosks, the announcement, the sessions' times and the
    // limits the core applies (callers, callersPerConnection, clients, ticketsPerQueuePerMinute,
    // scores) take effect at once. A logged-in caller whose worker or desk is gone is told
    // "Error" 12003 and logged off (its clients back at the head of their queues), a kiosk that
    // is gone loses its log-in; the others get their "Login" again when their desk's or worker's
    // record or the announcement changed, and the counts of their (maybe new) queues. What the
    // network or the store hold since the start (codepage, limits.connections, maxTextBytes,
    // maxSendQueueBytes, maxPendingBytes, maxDatabaseBytes, network, tls) is kept as it is
    // until a restart, and the log names what of it changed. Refused, with nothing changed,
    // when a queue to be removed still has clients, or the store fails: the reason is returned
    // (empty when applied) and logged.
    std::string Reload(const Config& next);
    const Config& GetConfig() const { return *m_config; }
    // Tells every caller "Error" 12016 (after committing the group under way). The sessions and
    // their held clients stay in the store, so that the desks resume them after a restart.
    void Shutdown();

    // Fencing (a server on a lease, PostgresStore.h): check tells whether this server still holds
    // the lease. A text that arrives while it does not is answered "Error" 12018 (standby) and
    // not handled: a server that lost the lease acknowledges nothing, reads included. Empty: no
    // lease (SQLite). Commands that write are fenced by the store itself as well (its commit).
    void SetLeaseCheck(std::function<bool()> check) { m_leaseCheck = std::move(check); }
    // Tells every caller "Error" 12018: this server lost its lease, another serves the site. The
    // sessions stay in the store for the desks to resume at the active server.
    void StandBy();

    // A turn of the network's loop: the commands until EndTurn form one group (the top of this
    // file). EndTurn commits the group and hands its texts to Output. Nested calls are not counted:
    // a turn is open or not.
    void BeginTurn() override { m_turn = true; }
    void EndTurn() override;

    // Why the core cannot serve, found when it started (the store could not write the tickets
    // it gave back to their queues); empty when it can.
    const std::string& StartError() const { return m_startError; }
    // Read-only after repeated store failures (docs/architecture.md).
    bool ReadOnly() const { return m_readOnly; }
    // A group's transaction is open: what a read of the store sees may still be taken back.
    bool GroupOpen() const { return m_groupOpen; }

    // A new ticket in a queue, as the ticket command makes one, for the server itself (the
    // arrival generator): no kiosk rights or rate limits apply. Its id, or empty when refused
    // (unknown queue, bad name, client limit, a store failure, read-only).
    std::string AddClient(const std::string& queueId, const std::string& name);

    // The tickets of other systems (SystemTickets.cpp; the intake API, docs/intake.md).
    struct IssuedTicket {
        long long uid = 0;  // 0: refused
        std::string id;
        // Why refused: SERVER_ERROR_BAD_ARGUMENT (unknown queue, bad name), SERVER_ERROR_LIMIT
        // (the clients' limit), SERVER_ERROR_STORE_FAILED, SERVER_ERROR_READ_ONLY; and the reason.
        int code = 0;
        std::string refusal;
    };
    // As AddClient, as one command of the server's own; within (when set) runs inside that command
    // with the new ticket's uid and id, and what it writes through the store is committed with
    // the ticket or, when the command fails, not at all.
    IssuedTicket IssueTicket(
        const std::string& queueId, const std::string& name,
        const std::function<void(Store&, long long uid, const std::string& id)>& within);
    // Where an open ticket is: waiting in a queue (position from 1), called to a worker, or in
    // service with one. Closed: the ticket (uid, id) is not open any more.
    struct TicketPlace {
        enum class State { Closed, Waiting, Called, InService } state = State::Closed;
        std::string queueId;  // waiting: its queue; else the queue it came from
        size_t position = 0;  // waiting: 1 at the head
        std::string workerId;
    };
    TicketPlace PlaceOf(long long uid, const std::string& id) const;
    // Cancels the open ticket (uid, id) as one command of the server's own: it leaves its queue
    // (the queue's watchers see it go, as a desk's removal) or the list of the worker holding it
    // (that worker's desk sees it leave), and its history ends with "cancelled". False when it is
    // not open, or the command failed (a store failure, read-only).
    bool CancelTicket(long long uid, const std::string& id);
    // The steps of the tickets' lives as they are written (Rows.h, TicketEvent), with the ticket's
    // label: sink runs inside the command that wrote each, and what it writes through the store
    // is committed with that command or not at all. It must not call the core. Empty: none.
    using TicketEventSink =
        std::function<void(Store&, const TicketEvent&, const std::string& ticketId)>;
    void SetTicketEventSink(TicketEventSink sink) { m_eventSink = std::move(sink); }
    // The writes of another part of the server (the webhooks' outbox) as a command of the
    // server's own, committed at once with the group under way. False when they failed (a store
    // failure, read-only): nothing of them is stored.
    bool WriteAlone(const std::function<void(Store&)>& write);

    // The ids waiting in a queue, in order, and those held by a worker, current first.
    std::vector<std::string> Waiting(const std::string& queueId) const;
    std::vector<std::string> Held(const std::string& workerId) const;

    // What /metrics shows.
    const CoreMetrics& Metrics() const { return m_metrics; }
    size_t LoggedIn() const;
    // Commands slower than this are logged (kDefaultSlowCommandMs).
    void SetSlowCommandMs(int64_t ms) { m_slowCommandMs = ms; }

    // The throttling rules and the monotonic clock (milliseconds) they run on: tests shorten
    // and step them.
    void SetLoginPolicy(const LoginPolicy& policy);
    void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

private:
    struct Ticket {
        long long uid = 0;
        std::string id;
        std::string name;
        unsigned state = 0;
        std::string lastQueueId;
        std::string place;  // the queue id it waits in, or the id of the worker holding it
        bool held = false;
        time_t arrivedAt = 0;
        long long rank = 0;  // grows along its list; the store keeps the order by it
    };
    // Ticket ids in list order. Queues are called from their head, so the list is one that
    // gives up its head without moving the rest.
    using IdList = std::deque<std::string>;
    struct QueueRuntime {
        const QueueConfig* config = nullptr;
        unsigned state = 0;
        IdList waiting;
    };
    struct Session {
        int connection = 0;
        std::string address;
        const KioskConfig* kiosk = nullptr;  // logged in as a kiosk: may issue tickets
        const WorkerConfig* worker = nullptr;
        const DeskConfig* desk = nullptr;
        bool withClients = false;  // asked for the queues with their clients: a virtual caller
        bool paused = false;
        std::vector<std::string> served;    // queue ids, calling order
        std::vector<std::string> waitList;  // clients this caller put on the wait list
        struct Finished {
            std::string client;
            std::string queue;
            bool scored = false;
        };
        std::vector<Finished> finished;  // served clients, newest last (kMaxFinished at most)
        // The SHA-256 of the resume token issued last (empty: none) and when it expires.
        std::string tokenHash;
        time_t tokenExpiresAt = 0;
        // When the session lost its connection (connection is kDetached then); 0 while attached.
        time_t detachedAt = 0;
        uint64_t serial = 0;    // unique per session made: a late answer finds its own
        bool checking = false;  // a password check of this caller is under way
    };
    struct Peer {
        std::string host;   // what throttling counts by
        std::string label;  // what the log shows
    };
    // A log-in whose password is being checked.
    struct PendingLogin {
        int connection;
        std::string address;
        uint64_t serial;
        Peer peer;
        std::string workerId;
    };
    // Issue times within the last minute, oldest first: a rate limit's window.
    using RateWindow = std::deque<time_t>;
    struct KioskFailures {
        int count = 0;  // failed log-ins in a row
        time_t last = 0;
    };
    // The connection of a detached session: no text goes out to it.
    static constexpr int kDetached = -1;
    struct Request {
        int connection;
        std::string address;
        const std::string& text;
        Session* session;
    };
    using Handler = void (ServerCore::*)(Request&);
    struct Command {
        const char* name;
        bool needsLogin;
        Handler handler;
    };
    static const Command kCommands[];
    // The command of that name in kCommands; null when none.
    static const Command* FindCommand(const std::string& name);

    // Intake (Intake.cpp). A text whose routing field was checked, as one command: timed,
    // counted, and logged when slow.
    void HandleText(int connection, const std::string& address, const std::string& text);
    // Runs it (command null: unknown) inside its transaction.
    void RunCommand(int connection, const std::string& address, const std::string& text,
                    const Command* command);
    // Runs body as one command of the caller at (connection, address), as OnText runs one
    // (BeginCommand ... EndCommand). Inside a command already (a verifier that answers at once),
    // just runs it as part of that one.
    void AsCommand(int connection, const std::string& address, const std::function<void()>& body);
    // Handles the texts that waited for the caller's check, until none is left or one of them
    // began another check.
    void ReplayHeld(int connection, const std::string& address);

    // Log-in, resume, log-off, kiosk log-in (commands/Login.cpp).
    void OnLogin(Request& request);
    // The password check of a log-in has its answer: the log-in is finished if its caller is
    // still there.
    void FinishLogin(const PendingLogin& pending, bool verified);
    void OnResume(Request& request);
    void OnLogOff(Request& request);
    void OnKioskLogin(Request& request);
    // Has password checked against hash for the request's caller, then calls done on the loop
    // with the answer; refuses (12015, and false) while the peer has pendingPerPeer checks under
    // way or the verifier is full. While the check runs the caller is marked checking (its
    // texts wait); done runs inside a command transaction.
    bool CheckPassword(Request& request, std::string password, const std::string& hash,
                       std::function<void(bool verified)> done);
    // The log line of a log-in or resume of the session.
    void LogLogin(const char* event, const Session& session);
    // The connection authenticated: the network is told once the command committed.
    void NoteAuthenticated(int connection) { m_authenticated.push_back(connection); }

    // The desk's calls (commands/Calls.cpp).
    void OnCall(Request& request);
    void OnCallAgain(Request& request);
    void OnBeginService(Request& request);
    void OnEndService(Request& request);
    void OnRemoveClient(Request& request);
    void OnHangUp(Request& request);
    void OnTransfer(Request& request);

    // The caller's queues (commands/QueueCommands.cpp).
    void OnGetMessage(Request& request);
    void OnPause(Request& request);
    void OnAddWait(Request& request);
    void OnClearWait(Request& request);
    void OnQueueState(Request& request);

    // Tickets and scores (commands/TicketCommands.cpp).
    void OnAddClient(Request& request);
    void OnScore(Request& request);
    // Whether a ticket may be issued now by the kiosk for queueId; otherwise the seconds until
    // one may be (and which limit it is in what).
    bool RateAllows(RateWindow& window, size_t perMinute, time_t now, long& retryIn);

    // Group commit (GroupCommit.cpp). One command of the group (opening the group when none
    // is): a savepoint of the store, a part of the undo journal, its texts held back with the
    // group's. EndCommand keeps the command in the group (true; outside a turn, or past the
    // group's bounds, the group is committed then), or takes it back alone and tells the
    // requester at (connection, address) why (false).
    void BeginCommand();
    bool EndCommand(int connection, const std::string& address);
    // Takes the command under way back: its texts, its part of the journal, what it marked.
    void DiscardCommand();
    // Commits the group under way and delivers its texts; or takes it back whole and answers its
    // requesters (docs/architecture.md). True when it committed (or none was open).
    bool CommitGroup();
    // The texts made since the group's last command (refusals of texts outside any command) stand
    // in the group's order: they leave with its texts, whatever its commit does. Outside a group
    // they leave now.
    void Answered();
    void StoreFailed();
    // Tells every logged-in caller, once, that the core is read-only.
    void AnnounceReadOnly();
    // Hands the held-back texts to Output.
    void Deliver();
    // The store, for a write: the command wrote.
    Store& Write();
    // Before a change: the journal keeps the value.
    void KeepSession(const Session& session);
    Ticket& Edit(Ticket& ticket);  // the ticket is also written back at the commit
    void ListInsert(IdList& list, long index, const std::string& id);
    void ListErase(IdList& list, IdList::iterator at);

    // Connections and housekeeping (Connections.cpp).
    const Peer& PeerOf(int connection);
    // Logs off the detached sessions whose grace has ended (a part of Tick).
    void ExpireSessions();
    // One batch of the history's removal (a part of Tick).
    void PruneHistory();
    // Tells every caller (not the detached) the error.
    void TellEveryCaller(int code, const std::string& message);

    // Texts to callers (Events.cpp), held back until the command's commit.
    void SendTo(const Session& session, const std::string& event);
    void SendError(int connection, const std::string& address, int code,
                   const std::string& message);
    void SendError(const Request& request, int code, const std::string& message);
    // "Login"; with a token, its fields /ResumeToken and /ResumeTtl.
    void SendLogin(const Session& session, const std::string& token = {});
    // After a session was taken back: the worker's clients again ("TransferItem", current
    // first); after a resume (withCounts) then "CallMsg", "WaitCount" and "ChildCount" of the
    // served queues as well (a log-in's host asks for them itself).
    void SendResync(const Session& session, bool withCounts);
    void SendQueues(const Session& session);
    void SendCallMsg(const Session& session);
    void SendPauseState(const Session& paused);
    void SendSound(const Session& caller, const Ticket& ticket, const std::string& queueId);
    // To the caller of the worker whose list place is (held), or to every caller that watches
    // queue place, but except.
    void SendToPlace(const std::string& place, bool held, const std::string& event,
                     const Session* except = nullptr);
    // The client leaves the worker's list for newPlace (a queue, or empty when it is done).
    void SendLeaveHeld(const std::string& workerId, const Ticket& ticket,
                       const std::string& newPlace);
    void SendRelease(const std::string& workerId, const Ticket& ticket);
    void SendClientState(const Ticket& ticket);
    // Counts to every caller that serves a queue changed by the command.
    void Flush();
    CQClient* NewClientRecord(const Ticket& ticket) const;
    std::string ClientRecord(const Ticket& ticket) const;

    // Moving tickets (Tickets.cpp), with the events that keep the callers' pictures true.
    void Take(Ticket& ticket);  // out of its place; a queue's watchers are told
    // Inserts the ticket into list at position (-1 or past the end: the tail) with a rank between
    // its neighbours' (renumbering the list when there is no room); returns its index.
    long Insert(IdList& list, long position, Ticket& ticket);
    void PutInQueue(Ticket& ticket, const std::string& queueId, long position);
    void PutInHeld(Ticket& ticket, const std::string& workerId, long position,
                   const std::string& fromPlace);
    void Close(Ticket& ticket);
    // The worker is done with the client: served when its service began, else closed unserved
    // as unserved says ("hungup": it did not come; "passed": the worker called the next without
    // saying, the outcome not recorded).
    void Finish(Ticket& ticket, Session& session, const char* unserved = "hungup");
    // The client was served: its (client, queue) joins the done list, the oldest beyond the
    // list's limit dropped.
    void AddFinished(Session& session, const Ticket& ticket);
    void Log(const Ticket& ticket, const char* kind, const std::string& queueId,
             const std::string& workerId);
    // The worker's clients return to the head of the queues they came from.
    void ReturnHeld(const std::string& workerId);
    Ticket* NewTicket(const std::string& queueId, const std::string& name, const std::string& id,
                      int& code, std::string& message);
    std::string NewTicketId(const std::string& queueId);

    // Sessions and resume tokens (Sessions.cpp).
    // The queues a worker at a desk calls from: the worker's, then the desk's own not among them.
    static std::vector<std::string> ServedQueues(const WorkerConfig& worker,
                                                 const DeskConfig& desk);
    // The session's row is to be written (or deleted, when its worker has no session any more)
    // with the command under way. REQUIRES: session is logged in.
    void Touch(const Session& session);
    void LogOffSession(Session& session);
    // Logs the session off and forgets it when it is detached (a session on a connection stays,
    // not logged in, for its caller's next command). REQUIRES: session is logged in.
    void EndSession(Session& session);
    // A new resume token for the session (its hash and expiry kept, the previous one dead); empty
    // when none could be made, which the log says.
    std::string IssueToken(Session& session);
    // Moves the session to (connection, its address), in place of the entry there; returns it
    // (the same object: references to it stay good).
    Session& Attach(Session& session, int connection);
    // The detached session of the desk at address; null when none.
    Session* DetachedAt(const std::string& address);

    // Lookups (Indexes.cpp).
    Session* FindSession(int connection, const std::string& address);
    Session* SessionOfWorker(const std::string& workerId);
    Session* LoggedInElsewhere(int connection, const std::string& address);
    Ticket* FindTicket(const std::string& id);
    const Ticket* NextToCall(const Session& session, const std::string& queueId) const;
    IdList& PlaceList(const Ticket& ticket);
    // The client the session's worker serves now (the head of its list); null when it holds none.
    Ticket* CurrentOf(const Session& session);
    size_t WaitingFor(const Session& session) const;
    // The tickets held by workers that came from the queue (an index read).
    size_t HeldFrom(const std::string& queueId) const;
    // The indexes below follow the sessions and the held lists as they change: Index after a
    // session logged in (or was moved to its key), Unindex before it is logged off or moved;
    // AdjustHeldFrom when a ticket joins a worker's list (+1) or leaves it (-1). An undone
    // command changed the model behind their back: Reindex builds them again from the model.
    void Index(const Session& session);
    void Unindex(const Session& session);
    void AdjustHeldFrom(const std::string& queueId, int change);
    void Reindex();
    // The logged-in sessions that serve any of the queues, in key order (the order in which
    // the sessions map lists them).
    std::vector<Session*> ServingAny(const std::set<std::string>& queueIds);
    bool Serves(const Session& session, const std::string& queueId) const;
    // A logged-in caller that asked for its queues with their clients.
    static bool IsWatcher(const Session& session);
    // A caller acts on the clients its worker holds and on those waiting in the queues it serves.
    bool MayTouch(const Session& session, const Ticket& ticket) const;

    // The state at the start (Restore.cpp).
    void Restore();
    // The sessions of the store, detached; the ids of the workers whose sessions were kept.
    std::set<std::string> RestoreSessions();
    // Writes the tickets and sessions the command changed (m_dirty, m_dirtySessions).
    void Persist();

    // The whole model at once (Reload.cpp, DailyReset.cpp).
    // Points every queue runtime, session and kiosk log-in at the entries of m_config with their
    // ids. REQUIRES: each has its entry there.
    void Repoint();
    // The daily reset, when one is configured and its hour passed since the last one.
    void DailyReset();

    std::shared_ptr<const Config> m_config;
    Store& m_store;
    Output& m_output;
    // Every text sent is converted to the desks' code page, every text received from it.
    DeskCodePage m_codePage;
    std::map<std::string, Ticket> m_tickets;  // open tickets by id
    std::map<std::string, QueueRuntime> m_queues;
    std::map<std::string, IdList> m_held;            // by worker id
    using SessionKey = std::pair<int, std::string>;  // (connection, address)
    std::map<SessionKey, Session> m_sessions;
    // The logged-in sessions by worker id and by each queue they serve, so that an event reaches
    // the sessions it concerns without a walk of every session; held tickets counted by the queue
    // they came from (lastQueueId), for "ChildCount".
    std::map<std::string, std::set<SessionKey>> m_sessionsOfWorker;
    std::map<std::string, std::set<SessionKey>> m_servedBy;
    std::map<std::string, size_t> m_heldFrom;
    std::map<std::string, int> m_counters;
    PasswordVerifier* m_verifier;
    InlineVerifier m_inlineVerifier;
    LoginPolicy m_loginPolicy;
    LoginThrottle m_workerThrottle{m_loginPolicy.worker};
    LoginThrottle m_peerThrottle{m_loginPolicy.peer};
    std::function<int64_t()> m_clock;
    std::map<int, Peer> m_peers;             // by connection
    std::map<std::string, size_t> m_checks;  // password checks under way, by peer host
    uint64_t m_nextSerial = 1;
    bool m_inCommand = false;          // a command handler runs
    std::vector<int> m_authenticated;  // connections to announce with the command's texts
    std::map<SessionKey, std::deque<std::string>> m_heldTexts;  // waiting for a log-in's check
    // Gone with the core: a late password answer finds it expired.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::map<std::string, RateWindow> m_kioskTickets;  // by kiosk id
    std::map<std::string, RateWindow> m_queueTickets;  // by queue id
    // Failed kiosk log-ins by kiosk id (configured ids, and "" for every unknown one).
    std::map<std::string, KioskFailures> m_kioskFailures;
    long long m_nextUid = 1;
    // Changed by the command under way: tickets to write, queues whose counts callers must learn.
    std::set<std::string> m_dirty;
    std::set<std::string> m_dirtySessions;  // worker ids
    std::set<std::string> m_changedQueues;
    UndoJournal m_journal;
    std::vector<std::pair<int, std::string>> m_pending;  // (connection, text) until the commit
    bool m_wrote = false;                                // the command wrote to the store
    // The group under way: its commands (and standing refusals) in order, each with the end of
    // its texts in m_pending.
    struct GroupEntry {
        int connection;  // -1: the server itself, or texts without a requester
        std::string address;
        size_t textsEnd;
        bool standing;  // its texts leave whatever the commit does
    };
    bool m_turn = false;       // BeginTurn ... EndTurn
    bool m_groupOpen = false;  // the store's transaction of the group is begun
    bool m_groupWrote = false;
    int64_t m_groupStartedMs = 0;
    std::vector<GroupEntry> m_group;
    // Where the command under way began: in the journal, the texts, the authenticated list.
    size_t m_commandJournal = 0;
    size_t m_commandTexts = 0;
    size_t m_commandAuthenticated = 0;
    int m_storeFailures = 0;  // in a row
    bool m_readOnly = false;
    bool m_readOnlyAnnounced = false;
    std::string m_startError;
    CoreMetrics m_metrics;
    int64_t m_slowCommandMs = kDefaultSlowCommandMs;
    std::function<bool()> m_leaseCheck;
    TicketEventSink m_eventSink;
};

}  // namespace qserver
