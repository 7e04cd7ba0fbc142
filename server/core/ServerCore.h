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
// DailyReset.cpp, HallDisplays.cpp (the desks' states and the visits' outcomes for the hall
// displays), LiveView.cpp (the supervisor's live view and its alerts). In core/commands/: Login.cpp
// (log-in, resume, log-off, kiosk log-in, password checks), Calls.cpp (calls, services, hang-ups,
// transfers), QueueCommands.cpp (pause, wait list, queue state, messages), TicketCommands.cpp
// (tickets, scores); SystemTickets.cpp (the tickets of other systems: registered, looked up,
// cancelled).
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
#include "core/QueueOrder.h"
#include "core/UndoJournal.h"
#include "platform/Time.h"
#include "protocol/ErrorCodes.h"
#include "store/DaySummary.h"
#include "store/Store.h"
#include "wire/DeskCodePage.h"
#include "wire/EventText.h"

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
    // PruneHistory), between groups: the group under way is committed first; last, raises and
    // clears the console's alerts (Live). The server calls it about once a second; the tests call
    // it after moving the clock.
    void Tick();
    // Replaces the configuration with next, as one command of the server's own, without closing
    // a connection: queues, workers, desks, kiosks, the announcement, the sessions' times and the
    // limits the core applies (callers, callersPerConnection, clients, ticketsPerQueuePerMinute,
    // scores) take effect at once. A logged-in caller whose worker or desk is gone is told
    // "Error" 12003 and logged off (its clients back at the head of their queues), a kiosk that
    // is gone loses its log-in; the others get their "Login" again when their desk's or worker's
    // record or the announcement changed, and their queues' records ("Queues") and counts when
    // the queues they serve changed or one of them was renamed. What the
    // network or the store hold since the start (codepage, limits.connections, maxTextBytes,
    // maxSendQueueBytes, maxPendingBytes, maxDatabaseBytes, network, tls) is kept as it is
    // until a restart, and the log names what of it changed. Refused, with nothing changed,
    // when a queue to be removed still has clients, or the store fails: the reason is returned
    // (empty when applied) and logged.
    std::string Reload(const Config& next);
    // What Reload(next) would do now, without doing it: the reason it would be refused (empty:
    // it would apply), the desks' sessions it would log off and the kiosks' log-ins it would end
    // (each with its reason, as the log would say it), and the settings kept until a restart.
    // The same rules as Reload, read from the same model (the web console shows it first).
    struct ReloadEffects {
        struct LoggedOff {
            std::string desk;       // the caller's address
            std::string worker;     // the worker logged in there
            bool deskGone = false;  // else the worker is gone
        };
        std::string refused;
        std::vector<LoggedOff> loggedOff;
        std::vector<std::string> kiosksLoggedOff;  // their ids
        std::vector<std::string> restartOnly;      // the settings' names
    };
    ReloadEffects PreviewReload(const Config& next) const;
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
    // priority and worker (empty: none) are the ticket's class and chosen worker, which the
    // caller checked against the configuration (Refusal below).
    IssuedTicket IssueTicket(
        const std::string& queueId, const std::string& name,
        const std::function<void(Store&, long long uid, const std::string& id)>& within,
        const std::string& priority = "", const std::string& worker = "");
    // Why a ticket of queueId may not have the priority class or the chosen worker (each empty:
    // none): "priority" or "worker" and the sentence; an empty field when it may.
    struct Refusal {
        std::string field;
        std::string message;
    };
    Refusal CheckRuleFields(const std::string& queueId, const std::string& priority,
                            const std::string& worker) const;

    // Appointments (Appointments.cpp; docs/operations.md, "Appointments and check-in"): booked
    // patients known before they arrive, checked in by their booking code ("CheckIn" with
    // /BookingCode from a kiosk or a desk).
    // Books rows (each with client, requestKey, code, name, queueId, slotAt and maybe workerId and
    // priority, checked by the caller) as one command of the server's own, all or none: each gets
    // its id, createdAt and the state "booked". Empty when booked; else why not (a queue, worker
    // or class the configuration lacks, a booking code another booked appointment has, the
    // appointments' limit, a store failure), with failed the index of the row it concerns (rows
    // .size() for the whole).
    std::string BookAppointments(std::vector<AppointmentRow>& rows, size_t& failed);
    // Cancels the booked appointment with id as one command; false when it is not booked (or the
    // command failed).
    bool CancelAppointment(long long id);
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
    // A reload asked for that was refused before the core saw it (a file that cannot be read);
    // Reload records its own outcome.
    void RecordReload(bool applied);
    // The longest wait in seconds of the tickets waiting in a queue now (0: nobody waits).
    int64_t OldestWait(const std::string& queueId) const;
    // The desks logged in (not the displays), by what they do now.
    struct DeskStates {
        size_t serving = 0;  // a client called or in service
        size_t idle = 0;     // nobody at the desk
        size_t paused = 0;
    };
    DeskStates Desks() const;
    size_t LoggedIn() const;
    // The floor as the supervisor's live view shows it (LiveView.cpp), made from the model on the
    // loop's thread. The figures, exactly:
    struct LiveQueue {
        std::string id;
        std::string name;
        // The tickets waiting in the queue now (not those put aside as missed), and the longest
        // wait among them in seconds, from the ticket's issue (0: nobody waits): what /metrics
        // shows as varnet_waiting_clients and varnet_oldest_wait_seconds.
        size_t waiting = 0;
        int64_t oldestWaitSeconds = 0;
        // The calls from the queue in the last hour (those of the current minute of the clock and
        // of the 59 minutes before it), and the mean of their waits in whole seconds, rounded
        // down; a wait runs from the ticket's arrival in the queue (its issue, transfer or
        // return) to its call, as the report counts it. -1: no call in the hour.
        size_t callsLastHour = 0;
        int64_t meanWaitSeconds = -1;
        // Services ended of the queue's clients since the day of service began (the last time
        // the daily reset's hour passed; local midnight without a daily reset). At the start it
        // is counted from the store's events, so a restart does not zero it.
        uint64_t servedToday = 0;
    };
    struct LiveDesk {
        std::string address;
        std::string name;  // the desk's name (not its call name)
        // As the hall displays are told ("DeskState"): "closed" (nobody logged in), "paused",
        // "serving" (its worker holds a client, called or in service) or "idle"; "display" when
        // a hall display (a caller that asked for the queues with their clients) is logged in
        // there.
        std::string state;
        // When the desk took that state; the start of the server for a state it has had since
        // before then.
        time_t since = 0;
        std::string workerId;  // the worker logged in; empty when closed
        std::string workerName;
        bool detached = false;  // the session lost its connection and is within its grace
        // serving: the client the worker serves now (the head of its list), and whether its
        // service began (else it is called).
        std::string ticketId;
        std::string ticketName;
        bool inService = false;
    };
    // An alert raised by the console's thresholds (Config.h, AlertsConfig), evaluated by Tick.
    struct LiveAlert {
        std::string queueId;
        std::string kind;       // "oldest_wait" (seconds) or "waiting" (tickets)
        int64_t value = 0;      // at the last evaluation
        int64_t threshold = 0;  // in the same unit
        time_t since = 0;       // when it was raised
    };
    struct LiveFloor {
        time_t at = 0;                  // the server's clock when it was made
        std::vector<LiveQueue> queues;  // in the configuration's order
        std::vector<LiveDesk> desks;    // in the configuration's order
        std::vector<LiveAlert> alerts;  // raised now, by queue in the configuration's order
    };
    LiveFloor Live();
    // The alerts raised at the last evaluation.
    const std::vector<LiveAlert>& Alerts() const { return m_alerts; }
    // Commands slower than this are logged (kDefaultSlowCommandMs).
    void SetSlowCommandMs(int64_t ms) { m_slowCommandMs = ms; }

    // The throttling rules and the monotonic clock (milliseconds) they run on: tests shorten
    // and step them.
    void SetLoginPolicy(const LoginPolicy& policy);
    void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

    // The wall clock of the whole process (CTime's) becomes the one a kiosk sends ("Clock":
    // seconds, never backwards), standing still in between: for the capacity simulator, which
    // plays days faster than time passes, so that the fairness rule's aging, the wait for a
    // chosen doctor, the ticket rates and every time stored count the simulated day. Without it
    // "Clock" is an unknown command. Before the first command.
    void UseSimulatedClock();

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
        long long rank = 0;         // grows along its list; the store keeps the order by it
        std::string priorityClass;  // its class's id (config priorityClasses); empty: none
        int64_t overtakenAt = -1;   // when first overtaken (core/QueueOrder.h); -1: never
        std::string chosenWorker;   // the worker it waits for; empty: any desk of its queue
        time_t missedAt = 0;        // put aside as missed then: in its queue's missed list; 0: not
        time_t bookedSlot = 0;      // checked in for an appointment of this slot; 0: a walk-in
    };
    // What a new ticket has beyond its queue and name: the rules' fields, and for a booked
    // patient the time it counts as arrived at (placeAt, 0: now, at the tail) and its slot.
    struct TicketTraits {
        std::string priorityClass;
        std::string chosenWorker;
        time_t placeAt = 0;
        time_t bookedSlot = 0;
    };
    // Ticket ids in list order. Queues are called from their head, so the list is one that
    // gives up its head without moving the rest.
    using IdList = std::deque<std::string>;
    struct QueueRuntime {
        const QueueConfig* config = nullptr;
        unsigned state = 0;
        IdList waiting;
        unsigned priorityRun = 0;  // the fairness rule's run of calls (core/QueueOrder.h)
        IdList missed;             // called, did not come, put aside: oldest first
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
        // "/CallerAddr <address> ", made at the first text to the session and shared by every
        // text to it (RouteOf).
        mutable std::shared_ptr<const std::string> route;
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
    // The tickets issued in each second of the last minute, oldest first: a rate limit's window,
    // at most 60 entries whatever the rate.
    struct RateWindow {
        std::deque<std::pair<time_t, size_t>> seconds;
        size_t total = 0;
        void Add(time_t now);
    };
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
    // A missed patient checked in again, at a kiosk or a desk (commands/TicketCommands.cpp).
    void OnCheckIn(Request& request);
    // "CheckIn" with /BookingCode: a booked patient arrives (Appointments.cpp).
    void CheckInBooking(Request& request);
    // The booked appointments of the store in memory, their tickets marked (at the start).
    void RestoreAppointments();
    // The "Ticket" answer of a waiting ticket: where it stands in its queue, its class and
    // chosen worker.
    std::string TicketAnswer(const Ticket& ticket) const;
    // Adds the ticket's /Priority and /Worker, when it has them, to the head of event: the desks
    // and displays that know them read them from the text, the library passes them over.
    static Event& WithRuleFields(Event& event, const Ticket& ticket);
    // A desk with the role "priority" sets or clears a waiting ticket's class.
    void OnSetPriority(Request& request);
    // The simulated clock's time (commands/SimulatedClock.cpp).
    void OnClock(Request& request);
    // Reload's work (Reload.cpp); Reload records its outcome.
    std::string ApplyReload(const Config& next);
    // Why a reload to next is refused now (a removed queue with open clients); empty when it is
    // not.
    std::string ReloadRefusal(const Config& next) const;
    // Whether a reload to next logs the session's worker off (its worker or its desk is gone).
    static bool LoggedOffBy(const Session& session, const Config& next);
    // One more in counts[key], taken back with the command if it is undone.
    void Count(std::map<std::string, uint64_t>& counts, const std::string& key);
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
    // The text held is shared: an event sent to many watchers is one body behind each
    // watcher's routing field.
    using SharedText = std::shared_ptr<const std::string>;
    void SendTo(const Session& session, const std::string& event);
    void SendTo(const Session& session, SharedText event);
    static const SharedText& RouteOf(const Session& session);
    // fields: more fields of the "Error" after its message ("/Key value", escaped), for a
    // refusal that tells more (a check-in too early: when to come back).
    void SendError(int connection, const std::string& address, int code, const std::string& message,
                   const std::string& fields = "");
    void SendError(const Request& request, int code, const std::string& message,
                   const std::string& fields = "");
    // "Login"; with a token, its fields /ResumeToken and /ResumeTtl.
    void SendLogin(const Session& session, const std::string& token = {});
    // After a session was taken back: the worker's clients again ("TransferItem", current
    // first); after a resume (withCounts) then "CallMsg", "WaitCount" and "ChildCount" of the
    // served queues as well (a log-in's host asks for them itself).
    void SendResync(const Session& session, bool withCounts);
    void SendQueues(const Session& session);
    void SendCallMsg(const Session& session);
    std::string CallMsgText(const Session& session) const;
    // The counts Flush tells a session of the queues changed: "WaitCount", a "ChildCount" per
    // changed queue it serves, "CallMsg"; none when it serves none of them.
    std::vector<SharedText> CountTexts(const Session& session);
    void SendPauseState(const Session& paused);
    // The hall displays' picture of the desks (HallDisplays.cpp). NoteDesk marks the desk at
    // address, where workerId is (or was), as maybe changed by the command under way;
    // SendDeskStates tells the watchers of each marked desk's queues its new state, when it
    // changed; SendAllDeskStates tells the watcher the state of every configured desk.
    void NoteDesk(const std::string& address, const std::string& workerId);
    // NoteDesk of the desk where the worker is logged in, if it is.
    void NoteHolder(const std::string& workerId);
    void SendDeskStates();
    void SendAllDeskStates(const Session& watcher);
    // To the watchers of the ticket's queue: its visit at desk closed ("ended", "hungup",
    // "passed"), the ticket gone for good.
    void SendClientDone(const Ticket& ticket, const std::string& outcome, const Session& desk);
    // "closed" (null: no session), "paused", "serving" (its worker holds a client) or "idle".
    std::string DeskStateOf(const Session* session) const;
    static std::string CallNameOf(const DeskConfig& desk);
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
    // A new ticket in the queue with traits, at the tail, or for placeAt behind the last waiting
    // ticket that arrived no later (ahead of those that came after it).
    Ticket* NewTicket(const std::string& queueId, const std::string& name, const std::string& id,
                      int& code, std::string& message, const TicketTraits& traits);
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
    // The waiting tickets of a queue as its fairness rule sees them (core/QueueOrder.h); with no
    // priority class configured the queue is first come, first served and this is not needed.
    // Eligible are the tickets session may call: not suspended, and not waiting for another
    // worker (a choice counts while the chosen worker serves the queue).
    std::vector<OrderEntry> OrderOf(const QueueRuntime& queue, const Session& session) const;
    // Whether any queue needs the rule: a priority class configured or a ticket that chose a
    // worker.
    bool Ruled() const { return !m_config->priorityClasses.empty() || !m_chosenTickets.empty(); }
    // Tickets whose chosen worker has been away for the queue's chosenWorkerMinutes return to
    // the common order (a command of the server's own, from Tick).
    void ReleaseChosenTickets();
    // The called ticket that did not come, out of the worker's list already, put aside in its
    // queue's missed list (the queue's missedReturnAfter is above 0). Displays are told.
    void PutAside(Ticket& ticket, const Session& session);
    // The queue's missed list to the displays that watch it ("Missed").
    void SendMissed(const std::string& queueId);
    std::string MissedText(const std::string& queueId) const;
    // The ids of the next count tickets session's "call next" would take, in that order, if
    // nothing else changed: its queues in calling order, each by its rule.
    std::vector<std::string> Upcoming(const Session& session, size_t count) const;
    // Each desk serving one of queueIds whose list of the next to prepare changed tells it to the
    // displays watching its queues ("Prepare"); a desk logging off tells an empty one.
    void SendPrepareLists(const std::set<std::string>& queueIds);
    void SendPrepare(const Session& desk, const std::vector<std::string>& ids);
    std::string PrepareText(const Session& desk, const std::vector<std::string>& ids) const;
    QueueOrder OrderRule(const QueueRuntime& queue) const;
    // The rule's bookkeeping of a call by the rule from queueId: the tickets it overtakes, the
    // queue's run. Before the ticket leaves the queue.
    void RecordRuleCall(const std::string& queueId, const Ticket& called, const Session& session);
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
    std::vector<Session*> ServingAny(const std::string& queueId);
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
    // Writes the names the configuration gives the queues, workers and desks (at the start and
    // with each configuration applied), for the reports made without it.
    void SaveNames();

    // The live view's figures (LiveView.cpp). The events the commands write wait in m_liveEvents
    // (taken back with their command) until their group committed; FoldLive then counts them.
    void NoteLiveEvent(const TicketEvent& event);
    void FoldLive();
    // Counts the events of the day of service and of the last hour from the store (at the start).
    void RestoreLive();
    // A new day of service: the served counts begin again.
    void RollServiceDay(time_t now);
    // Raises and clears the alerts (a part of Tick); each change is logged once.
    void EvaluateAlerts();
    // When the day of service of now began: the last time the daily reset's hour passed, or the
    // local midnight without a daily reset.
    time_t ServiceDayStart(time_t now) const;
    // The last time hour (local) passed at or before now.
    static CTime HourBoundary(const CTime& now, size_t hour);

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
    std::map<long long, AppointmentRow> m_booked;      // the booked appointments by id
    std::map<std::string, long long> m_bookingCodes;   // their ids by booking code
    long long m_nextAppointment = 1;
    std::set<std::string> m_chosenTickets;         // ids of tickets that may have a chosen worker
    std::map<std::string, time_t> m_workerLeftAt;  // when each worker last logged off
    time_t m_startedAt = 0;  // a worker not seen since the start has been away since then
    std::map<std::string, std::vector<std::string>> m_prepared;  // by desk: the list last told
    bool m_simulatedClock = false;                               // UseSimulatedClock
    std::map<std::string, RateWindow> m_queueTickets;            // by queue id
    // Failed kiosk log-ins by kiosk id (configured ids, and "" for every unknown one).
    std::map<std::string, KioskFailures> m_kioskFailures;
    long long m_nextUid = 1;
    // Changed by the command under way: tickets to write, queues whose counts callers must learn.
    std::set<std::string> m_dirty;
    std::set<std::string> m_dirtySessions;  // worker ids
    std::set<std::string> m_changedQueues;
    // Desks whose state the command may have changed: address -> the workers marked there.
    std::map<std::string, std::set<std::string>> m_changedDesks;
    // What the watchers were told last of each desk, and the queues it served then (the
    // watchers of those hear that it closed).
    struct DeskTold {
        std::string state;
        std::set<std::string> queues;
        time_t since = 0;  // when it took that state
    };
    std::map<std::string, DeskTold> m_deskTold;
    UndoJournal m_journal;
    // A text held until the commit: route (null for a text with its own routing field, as an
    // "Error") and body, written as one text to connection.
    struct PendingText {
        int connection;
        SharedText route;
        SharedText body;
    };
    std::vector<PendingText> m_pending;
    std::vector<PendingText> m_delivering;  // the texts Deliver writes (kept for its capacity)
    std::string m_deskScratch;              // Deliver's conversions to the desks' code page
    std::string m_routeScratch;
    bool m_wrote = false;  // the command wrote to the store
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
    uint64_t m_groups = 0;     // groups begun so far: the number of the open one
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
    // The live view's counts by queue: the calls of the last hour by minute of the clock (at
    // most 60 entries, oldest first: minute, calls, the sum of their waits) and the services
    // ended in the day of service that began at m_serviceDay.
    struct CallMinute {
        time_t minute = 0;
        size_t calls = 0;
        long long waitSeconds = 0;
    };
    struct LiveCounts {
        std::deque<CallMinute> lastHour;
        uint64_t servedToday = 0;
    };
    std::map<std::string, LiveCounts> m_live;
    time_t m_serviceDay = 0;
    TicketVisits m_liveVisits;              // the open visits, for the waits of the calls
    std::vector<TicketEvent> m_liveEvents;  // written, not yet committed and counted
    std::vector<LiveAlert> m_alerts;
};

}  // namespace qserver
