// The server's memory across restarts: the open tickets (waiting in a queue or held by a worker),
// the logged-in sessions, the life of every ticket as a list of events, the scores, the ticket
// number counters and the queue states.
//
// The server core writes through the Store interface, one transaction per group of commands
// (Begin and Commit: the commands of one turn of its event loop), each command inside a savepoint
// of its own, and reads the open tickets and counters back when it starts. SqliteStore keeps it in
// an SQLite database (a file, or memory only), with prepared statements and bound parameters; what
// a committed group wrote survives a crash of the server's process, and with Durability::Power a
// power loss too.
//
// A transaction is all or nothing: a write that fails marks it failed, the writes after it are not
// tried, and Commit then rolls everything back and returns false. The caller acknowledges nothing
// of a group whose Commit returned false.
//
// Savepoints, one level inside a transaction: Savepoint begins one (the writes until
// ReleaseSavepoint or RollbackToSavepoint belong to it) and clears Error. A write that fails inside
// a savepoint fails the savepoint: the writes after it until its end are not tried, and Error says
// why (non-empty: the core's way of learning that a command's writes failed). RollbackToSavepoint
// takes the savepoint's writes back and keeps the transaction with the writes before the
// savepoint, as if the savepoint had never been; when the database lost the whole transaction
// with the failure (an I/O error, a full disk may do that), the transaction stays failed and
// Commit returns false. ReleaseSavepoint keeps the savepoint's writes in the transaction; released
// after a failed write, the failure is the transaction's (Commit returns false). Without an open
// transaction, or without an open savepoint for the two ends, they do nothing; a savepoint still
// open at Commit is released, at Rollback taken back. Like the transaction, a savepoint costs the
// database nothing until its first write.
//
// Schema versions. A database says which version of the tables it holds (SQLite: PRAGMA
// user_version; a store on another database keeps the same number in a table of its own). A
// store brings an older database up to kSchemaVersion when it opens it, every step in one
// transaction with the new number, and refuses a database of a newer version than it knows
// (written by a newer server: its tables may mean what this one cannot tell). Every schema ever
// written has a version, and every version a step to the next:
//
//   version  what it holds                                   step from the version before
//   1        tickets, events, scores, counters,              (the first server; unnumbered,
//            queue_states; events and scores numbered by      told by AUTOINCREMENT in the
//            AUTOINCREMENT                                    events table)
//   2        as 1, events and scores numbered by their        events and scores copied into
//            rowid (no AUTOINCREMENT bookkeeping)             tables without AUTOINCREMENT
//   3        as 2, and sessions (a done list entry is         sessions created
//            "client:queue")
//   4        as 3, a done list entry is                       every entry without its third part
//            "client:queue:scored"                            gets it: 1 when a score of that
//                                                             worker for that client is kept
//   5        as 4, and indexes of the events by time and      the indexes created
//            by ticket (the report's date range)
//
// Versions 1 to 4 were written before the number was kept (user_version 0): such a database is
// taken for version 1 when its events table has AUTOINCREMENT, else for version 2: the steps from
// 2 on leave what a later version has already as it is, so a database of 3 or 4 goes through
// them unharmed. A database without tables is made at kSchemaVersion at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/Durability.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qserver {

// The schema version this server writes (above: what each version holds).
constexpr int kSchemaVersion = 5;

struct TicketRow {
    long long uid = 0;  // the store's key of the ticket, unique for all time
    std::string id;     // the ticket's label ("A007"), unique among open tickets
    std::string name;
    std::string queueId;      // the queue it waits in; empty while a worker holds it
    std::string holder;       // the worker holding it; empty while it waits
    std::string lastQueueId;  // the queue it came from last
    unsigned state = 0;
    long long position = 0;  // orders it in its queue or worker's list (ascending)
    time_t arrivedAt = 0;
};

// One step of a ticket's life. Kinds: "arrived", "called", "begun", "ended", "transferred",
// "requeued", "hungup"; queueId is the queue concerned (for "transferred" the new place, a queue
// or a worker's id in workerId), workerId the worker who acted.
struct TicketEvent {
    long long uid = 0;
    std::string kind;
    std::string queueId;
    std::string workerId;
    time_t at = 0;
};

// A served client on a session's done list.
struct FinishedRow {
    std::string client;
    std::string queue;  // the queue it was served from
    bool scored = false;
};

// A logged-in worker's session: what a restart needs for the desk to resume it. The clients the
// worker holds are the tickets whose holder is the worker. Never the resume token itself: only
// its SHA-256.
struct SessionRow {
    std::string workerId;  // one session per worker
    std::string deskAddress;
    std::string tokenHash;  // empty: no token was issued
    time_t tokenExpiresAt = 0;
    bool paused = false;
    bool withClients = false;           // asked for its queues with their clients
    std::vector<std::string> waitList;  // the clients it put on the wait list
    std::vector<FinishedRow> finished;  // newest last
    time_t detachedAt = 0;              // when its connection closed; 0 while it had one
};

struct ScoreRow {
    std::string workerId;
    std::string ticketId;
    std::string queueId;
    int score = 0;
    time_t begin = 0;
    time_t end = 0;
    time_t at = 0;
};

// The text forms of a session's lists in one column, the same in every store: ids separated by
// ",", and finished services as "client:queue:scored" (scored 0 or 1) separated by ",". Ids are
// letters, digits, "_" and "-", so no separator is part of one.
std::string JoinIds(const std::vector<std::string>& ids);
std::vector<std::string> SplitIds(const std::string& text);
std::string JoinFinished(const std::vector<FinishedRow>& finished);
std::vector<FinishedRow> SplitFinished(const std::string& text);

class Store {
public:
    virtual ~Store() = default;

    // Begins a transaction (nothing when one is open). The writes until Commit or Rollback belong
    // to it.
    virtual void Begin() = 0;
    // Ends the transaction: true when every write of it is stored; false when a write or the
    // commit itself failed, and then none of its writes is stored (Error says why).
    virtual bool Commit() = 0;
    // Ends the transaction, storing none of its writes.
    virtual void Rollback() = 0;
    // Savepoints inside the transaction (see above).
    virtual void Savepoint() = 0;
    virtual void ReleaseSavepoint() = 0;
    virtual void RollbackToSavepoint() = 0;
    // The last failure, empty when none (Begin and Savepoint empty it).
    virtual const std::string& Error() const = 0;

    // Inserts or replaces the open ticket with row.uid.
    virtual void SaveTicket(const TicketRow& row) = 0;
    // The ticket is neither waiting nor held any more.
    virtual void CloseTicket(long long uid) = 0;
    virtual void AddEvent(const TicketEvent& event) = 0;
    virtual void AddScore(const ScoreRow& score) = 0;
    // The last ticket number given out in a queue.
    virtual void SetCounter(const std::string& queueId, int number) = 0;
    virtual void SetQueueState(const std::string& queueId, unsigned state) = 0;
    // Inserts or replaces the session of row.workerId.
    virtual void SaveSession(const SessionRow& row) = 0;
    // The worker's session ended.
    virtual void DeleteSession(const std::string& workerId) = 0;

    // The open tickets, by place and then position.
    virtual std::vector<TicketRow> OpenTickets() = 0;
    virtual std::map<std::string, int> Counters() = 0;
    virtual std::map<std::string, unsigned> QueueStates() = 0;
    // The sessions, by worker id.
    virtual std::vector<SessionRow> Sessions() = 0;
    // The largest uid ever given (0 when none).
    virtual long long LastUid() = 0;
    // Every event in the order written.
    virtual std::vector<TicketEvent> Events() = 0;
    virtual std::vector<ScoreRow> Scores() = 0;

    // The report's reads over [from, to) (seconds since the epoch; to 0: no end): every event,
    // in the order written, of the tickets that have an event in the range (so that a wait that
    // began before from is measured from its start); the scores given in the range. This default
    // filters Events() and Scores(); a store with an index does better.
    virtual std::vector<TicketEvent> EventsOfTicketsBetween(time_t from, time_t to);
    virtual std::vector<ScoreRow> ScoresBetween(time_t from, time_t to);
    // How many rows the report reads over [from, to): those of EventsOfTicketsBetween and
    // ScoresBetween, or with from and to both 0 every event and score: what a report checks
    // against its budget before it reads them. 0 when the count failed (Error says why). This
    // default counts what the reads return; a store with an index does better.
    virtual size_t CountReportRows(time_t from, time_t to);
    // Abandons the read running now and every read after it (a report past its time limit, the
    // server stopping): they fail, and Error says so. The one member another thread than the
    // store's may call, at any time while the store lives; it never waits. This default knows no
    // way to.
    virtual void Interrupt() {}
    // Removes one batch of the history from before (seconds since the epoch), in a transaction of
    // its own, and returns the rows it removed: the events of the closed tickets whose last event
    // is older than before, all of a ticket's events together (a ticket whose life straddles
    // before keeps every event, so that a report of the time after it measures the ticket whole),
    // with those tickets' rows; and the scores given before it. An open ticket (waiting or held)
    // and its events are never removed, nor the row of the ticket with the largest uid (LastUid
    // gives the next uid from it: uids stay unique for all time). At most maxRows events and
    // scores go in one batch (the oldest tickets first, and then the oldest scores), except that
    // a ticket with more than maxRows events goes whole in a batch of its own; each ticket row
    // goes with its events besides. Called outside a transaction only (between two groups of
    // commands); inside one it removes nothing. 0 as well when nothing is left to remove, or
    // when the batch failed: then nothing of it is removed and Error says why.
    virtual size_t PruneHistory(time_t before, size_t maxRows) = 0;
    // Why the store could not take a write now (the health check asks, between two commands);
    // empty when it can. The default knows of no way to ask.
    virtual std::string Probe() { return {}; }
    // The same rows handed to each one at a time, in the same order, for a reader that folds
    // them (the report): a store that can stream them holds none but the current one. each must
    // not use the store.
    virtual void ForEachEvent(const std::function<void(const TicketEvent&)>& each) {
        for (const TicketEvent& event : Events()) {
            each(event);
        }
    }
    virtual void ForEachScore(const std::function<void(const ScoreRow&)>& each) {
        for (const ScoreRow& score : Scores()) {
            each(score);
        }
    }
};

// Copies the SQLite database file at from into the file at to with SQLite's online backup API,
// while a server may run on from: it reads one consistent snapshot of the database (committed
// transactions only, those in the write-ahead log included) and needs neither the server's lock
// file nor a write to from, so the server goes on serving meanwhile (in WAL mode a reader does
// not block the writer). The copy is written beside to under a temporary name, checked (quick
// check), synced and then renamed over to, so that to is either the whole backup or left as it
// was. The copy is a single file in rollback-journal mode, ready to be copied into place (restore:
// docs/operations.md). false with the reason in error when it could not be made; from and to
// must differ.
bool BackupSqliteDatabase(const std::string& from, const std::string& to, std::string& error);

class SqliteStore : public Store {
public:
    // Opens (and creates the tables of) the database at path; in memory when path is empty. The
    // file is refused when SQLite's quick check finds it damaged or when it cannot be written. A
    // maxBytes above 0 bounds the size of the database: a write that would grow it beyond fails
    // as on a full disk. On failure the store is not usable: IsOpen is false and Error says why.
    //
    // A file is in WAL mode, shared with other processes (a backup, the report read it while the
    // server runs: no exclusive locking). Its checkpoints (the log copied into the file, and the
    // file synced) run on a thread of the store with its own connection, started each time the
    // log grew by kCheckpointPages, so that the thread that commits does not wait for them (only,
    // under a load without pauses, for the rare restart of a long log, which the committing
    // connection does itself when the thread could not: Store.cpp); the thread ends with the
    // store.
    explicit SqliteStore(const std::string& path, size_t maxBytes = 0,
                         Durability durability = Durability::Power);
    // Opens the database file at path for reading only (the report): it is not changed, also
    // when the server has it open, and need not be writable; a damaged one is refused.
    // Its reads can be interrupted (Interrupt: SQLite's progress handler looks every 1000 steps).
    struct ForReading {};
    SqliteStore(const std::string& path, ForReading);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Error() const override { return m_error; }

    // The fault seam: every statement that writes (the transaction's BEGIN and COMMIT too) asks
    // fault first; a result other than SQLITE_OK (0) fails that statement with that SQLite result
    // code instead of running it. Empty: nothing is injected. For tests.
    using WriteFault = std::function<int(const char* sql)>;
    void SetWriteFault(WriteFault fault) { m_fault = std::move(fault); }

    // Log pages by which the log grows between wakes of the checkpoint thread (SQLite's own
    // automatic checkpoint would run at 1000, inside the commit).
    static constexpr int kCheckpointPages = 1000;
    // Checkpoints the thread has finished (for tests).
    uint64_t Checkpoints() const;

    void Begin() override;
    bool Commit() override;
    void Rollback() override;
    void Savepoint() override;
    void ReleaseSavepoint() override;
    void RollbackToSavepoint() override;
    void SaveTicket(const TicketRow& row) override;
    void CloseTicket(long long uid) override;
    void AddEvent(const TicketEvent& event) override;
    void AddScore(const ScoreRow& score) override;
    void SetCounter(const std::string& queueId, int number) override;
    void SetQueueState(const std::string& queueId, unsigned state) override;
    void SaveSession(const SessionRow& row) override;
    void DeleteSession(const std::string& workerId) override;
    std::vector<TicketRow> OpenTickets() override;
    std::map<std::string, int> Counters() override;
    std::map<std::string, unsigned> QueueStates() override;
    std::vector<SessionRow> Sessions() override;
    long long LastUid() override;
    std::vector<TicketEvent> Events() override;
    std::vector<ScoreRow> Scores() override;
    std::vector<TicketEvent> EventsOfTicketsBetween(time_t from, time_t to) override;
    std::vector<ScoreRow> ScoresBetween(time_t from, time_t to) override;
    size_t CountReportRows(time_t from, time_t to) override;
    // A store opened ForReading: its reads fail with SQLITE_INTERRUPT from the next step on.
    void Interrupt() override { m_interrupted = true; }
    // Finds the tickets through events_at and events_uid.
    size_t PruneHistory(time_t before, size_t maxRows) override;

    // The schema version of the open database (after the migrations of a writable store).
    int SchemaVersion();
    // Takes the database's write lock and lets it go (BEGIN IMMEDIATE, ROLLBACK), without waiting
    // for it: a database that is read-only, locked by another writer or gone says so.
    std::string Probe() override;
    // Step through the tables' rows: a row's strings live while each runs.
    void ForEachEvent(const std::function<void(const TicketEvent&)>& each) override;
    void ForEachScore(const std::function<void(const ScoreRow&)>& each) override;

private:
    class Statement;
    class Checkpointer;
    bool Exec(const char* sql);
    // Runs a statement of the transaction's own (BEGIN, SAVEPOINT ...) through the fault seam:
    // SQLITE_DONE or the failure's code (said in Error).
    int Control(const char* sql, const char* what);
    // Whether the database still holds the open transaction (a failure may have ended it).
    bool TransactionAlive() const;
    void Fail(const char* what, int code);
    // Why the database at path cannot serve (damaged, read-only where writes are wanted); empty
    // when it can.
    std::string CheckFile(bool forWriting);
    // Why the database's schema version cannot be served (newer than kSchemaVersion); empty when
    // it can.
    std::string CheckVersion();
    // Makes the tables of a new database, or brings an older one to kSchemaVersion; false with
    // m_error set when a step failed (the database is then as it was before that step).
    bool Migrate();
    // The version of a database whose user_version is 0: 0 when it has no tables, -1 when its
    // tables are not this server's.
    int UnnumberedVersion();
    // Runs sql, then code, and sets the version, in one transaction; false (m_error set, the
    // database as before) when any of it failed.
    bool Step(const char* sql, bool (*code)(sqlite3* db, std::string& error), int version);
    std::vector<TicketEvent> ReadEvents(Statement& statement);
    // Runs one writing statement of the current transaction (opening the transaction in the
    // database first); false, with the transaction marked failed, when it or an earlier one failed.
    bool Write(Statement& statement);
    void RollbackOpen();
    // Finalizes the kept statements and closes the database (IsOpen is false after it).
    void CloseDatabase();

    sqlite3* m_db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // prepared, by their SQL text
    std::string m_error;
    WriteFault m_fault;
    bool m_inTransaction = false;  // between Begin and Commit or Rollback
    bool m_open = false;           // BEGIN ran: the database holds the transaction
    bool m_failed = false;         // a write of the transaction failed
    bool m_inSavepoint = false;    // between Savepoint and its end
    bool m_savepointOpen = false;  // SAVEPOINT ran: the database holds it
    bool m_savepointFailed = false;
    std::unique_ptr<Checkpointer> m_checkpointer;  // a file's checkpoints
    std::atomic<bool> m_interrupted{false};        // read by the progress handler
};

}  // namespace qserver
