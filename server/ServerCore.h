// ServerCore: the protocol logic of the queue server, apart from any I/O.
//
// It takes the texts that arrive on a connection (OnText) and answers through Output::Send with
// the texts to write on a connection, each beginning with the routing field of the caller it is
// for. A connection carries the callers of one host; a caller is known by its physical address
// from its first text on.
//
// The model: queues of waiting tickets (clients) in queue order; for every logged-in worker the
// worker's own list (the clients called to the worker, the current one first); and the sessions
// of the callers. Every command runs to completion in one store transaction, and every caller
// whose picture the command changed receives the events that bring it in line. docs/protocol.md
// describes the texts.
//
// Nothing is acknowledged that is not committed: the texts a command produces are held back
// until its transaction committed. When the commit fails, the texts are dropped, the model is
// taken back to what it was before the command (an undo journal of what the command changed),
// and the requester is told "Error" 12012. After kStoreFailuresBeforeReadOnly failures in a row
// the core is read-only until the process ends: a command that would write is taken back and
// answered with 12013, reads are answered as before, and every logged-in caller is told 12013
// once.
#pragma once

#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Config.h"
#include "Store.h"
#include "UndoJournal.h"

class CQClient;

namespace qserver {

// Error codes of the "Error" event.
enum ErrorCode : int {
    kErrorUnknownCommand = 12001,
    kErrorNoRoutingField = 12002,
    kErrorNotLoggedIn = 12003,
    kErrorAddressInUse = 12004,
    kErrorNobodyWaiting = 12005,
    kErrorBadCredentials = 12006,
    kErrorUnknownDesk = 12008,
    kErrorBadArgument = 12009,
    kErrorLoggedInElsewhere = 12010,
    kErrorLimit = 12011,
    kErrorStoreFailed = 12012,
    kErrorReadOnly = 12013,
    kErrorNotPermitted = 12014,
    kErrorThrottled = 12015,
    kErrorShutdown = 12016,
};

// Store failures in a row (commands whose commit failed) after which the core is read-only.
constexpr int kStoreFailuresBeforeReadOnly = 3;

// Client state bits beyond the ones of the client record (QCLIENT_SUSPENDED 0x10: on a wait
// list, skipped when calling the next client).
constexpr unsigned kClientCalled = 0x1;
constexpr unsigned kClientInService = 0x2;
// Queue state bit: the queue is closed; nobody is called from it by "call next".
constexpr unsigned kQueueClosed = 0x1;

class Output {
public:
    virtual ~Output() = default;
    virtual void Send(int connection, const std::string& text) = 0;
};

class ServerCore {
public:
    // Reads the open tickets back from store: waiting tickets return to their queues in order;
    // tickets that a worker held return to the head of the queue they came from.
    ServerCore(const Config& config, Store& store, Output& output);
    ServerCore(const ServerCore&) = delete;
    ServerCore& operator=(const ServerCore&) = delete;

    // One text received on a connection.
    void OnText(int connection, const std::string& text);
    // The connection is gone: its callers are logged off (their clients return to their queues).
    void OnDisconnect(int connection);
    // Tells every caller "Error" 12016. The held clients stay held in the store, so that a
    // restart gives them back to their queues.
    void Shutdown();

    // Why the core cannot serve, found when it started (the store could not write the tickets
    // it gave back to their queues); empty when it can.
    const std::string& StartError() const { return m_startError; }
    // Read-only after repeated store failures (see above).
    bool ReadOnly() const { return m_readOnly; }

    // A new ticket in a queue, as the ticket command makes one, for the server itself (the
    // arrival generator): no kiosk rights or rate limits apply. Its id, or empty when refused
    // (unknown queue, bad name, client limit, a store failure, read-only).
    std::string AddClient(const std::string& queueId, const std::string& name);

    // The ids waiting in a queue, in order, and those held by a worker, current first.
    std::vector<std::string> Waiting(const std::string& queueId) const;
    std::vector<std::string> Held(const std::string& workerId) const;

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
    };
    // Issue times within the last minute, oldest first: a rate limit's window.
    using RateWindow = std::deque<time_t>;
    struct KioskFailures {
        int count = 0;  // failed log-ins in a row
        time_t last = 0;
    };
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

    // Commands.
    void OnLogin(Request& request);
    void OnLogOff(Request& request);
    void OnGetMessage(Request& request);
    void OnCall(Request& request);
    void OnCallAgain(Request& request);
    void OnBeginService(Request& request);
    void OnEndService(Request& request);
    void OnRemoveClient(Request& request);
    void OnHangUp(Request& request);
    void OnTransfer(Request& request);
    void OnPause(Request& request);
    void OnAddWait(Request& request);
    void OnClearWait(Request& request);
    void OnQueueState(Request& request);
    void OnScore(Request& request);
    void OnAddClient(Request& request);
    void OnKioskLogin(Request& request);

    // One command's transaction: the store's, the undo journal's and the held-back texts'.
    // EndCommand commits and sends the texts (true), or takes everything back and tells the
    // requester at (connection, address) why (false).
    void BeginCommand();
    bool EndCommand(int connection, const std::string& address);
    void Discard();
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

    // Texts to callers (held back until the command's commit).
    void SendTo(const Session& session, const std::string& event);
    void SendError(int connection, const std::string& address, int code,
                   const std::string& message);
    void SendError(const Request& request, int code, const std::string& message);
    void SendLogin(const Session& session);
    void SendQueues(const Session& session);
    void SendCallMsg(const Session& session);
    void SendPauseState(const Session& paused);
    void SendSound(const Session& caller, const Ticket& ticket, const std::string& queueId);
    // To the caller of the worker whose list place is (held), or to every caller that watches
    // queue place, but except.
    void SendToPlace(const std::string& place, bool held, const std::string& event,
                     const Session* except = nullptr);
    // Counts to every caller that serves a queue changed by the command.
    void Flush();

    // Moving tickets, with the events that keep the callers' pictures true.
    void Take(Ticket& ticket);  // out of its place; a queue's watchers are told
    // Inserts the ticket into list at position (-1 or past the end: the tail) with a rank between
    // its neighbours' (renumbering the list when there is no room); returns its index.
    long Insert(IdList& list, long position, Ticket& ticket);
    void PutInQueue(Ticket& ticket, const std::string& queueId, long position);
    void PutInHeld(Ticket& ticket, const std::string& workerId, long position,
                   const std::string& fromPlace);
    // The client leaves the worker's list for newPlace (a queue, or empty when it is done).
    void SendLeaveHeld(const std::string& workerId, const Ticket& ticket,
                       const std::string& newPlace);
    void SendRelease(const std::string& workerId, const Ticket& ticket);
    void SendClientState(const Ticket& ticket);
    void Close(Ticket& ticket);
    // The worker is done with the client: served when its service began, else it did not come.
    void Finish(Ticket& ticket, Session& session);
    Ticket* NewTicket(const std::string& queueId, const std::string& name, const std::string& id,
                      int& code, std::string& message);
    void Log(const Ticket& ticket, const char* kind, const std::string& queueId,
             const std::string& workerId);
    // The worker's clients return to the head of the queues they came from.
    void ReturnHeld(const std::string& workerId);
    void LogOffSession(Session& session);
    void AddFinished(Session& session, const Ticket& ticket);
    // Whether a ticket may be issued now by the kiosk for queueId; otherwise the seconds until
    // one may be (and which limit it is in what).
    bool RateAllows(RateWindow& window, size_t perMinute, time_t now, long& retryIn);

    // Lookups.
    Session* FindSession(int connection, const std::string& address);
    Session* SessionOfWorker(const std::string& workerId);
    Session* LoggedInElsewhere(int connection, const std::string& address);
    Ticket* FindTicket(const std::string& id);
    const Ticket* NextToCall(const Session& session, const std::string& queueId) const;
    IdList& PlaceList(const Ticket& ticket);
    size_t WaitingFor(const Session& session) const;
    size_t HeldFrom(const std::string& queueId) const;
    bool Serves(const Session& session, const std::string& queueId) const;
    // A logged-in caller that asked for its queues with their clients.
    static bool IsWatcher(const Session& session);
    // A caller acts on the clients its worker holds and on those waiting in the queues it serves.
    bool MayTouch(const Session& session, const Ticket& ticket) const;
    CQClient* NewClientRecord(const Ticket& ticket) const;
    std::string ClientRecord(const Ticket& ticket) const;
    std::string NewTicketId(const std::string& queueId);

    void Restore();
    void Persist();

    const Config& m_config;
    Store& m_store;
    Output& m_output;
    std::map<std::string, Ticket> m_tickets;  // open tickets by id
    std::map<std::string, QueueRuntime> m_queues;
    std::map<std::string, IdList> m_held;            // by worker id
    using SessionKey = std::pair<int, std::string>;  // (connection, address)
    std::map<SessionKey, Session> m_sessions;
    std::map<std::string, int> m_counters;
    std::map<int, int> m_failedLogins;                 // by connection
    std::map<std::string, RateWindow> m_kioskTickets;  // by kiosk id
    std::map<std::string, RateWindow> m_queueTickets;  // by queue id
    // Failed kiosk log-ins by kiosk id (configured ids, and "" for every unknown one).
    std::map<std::string, KioskFailures> m_kioskFailures;
    long long m_nextUid = 1;
    // Changed by the command under way: tickets to write, queues whose counts callers must learn.
    std::set<std::string> m_dirty;
    std::set<std::string> m_changedQueues;
    UndoJournal m_journal;
    std::vector<std::pair<int, std::string>> m_pending;  // (connection, text) until the commit
    bool m_wrote = false;                                // the command wrote to the store
    int m_storeFailures = 0;                             // in a row
    bool m_readOnly = false;
    bool m_readOnlyAnnounced = false;
    std::string m_startError;
};

}  // namespace qserver
