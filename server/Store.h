// The server's memory across restarts: the open tickets (waiting in a queue or held by a worker),
// the logged-in sessions, the life of every ticket as a list of events, the scores, the ticket
// number counters and the queue states.
//
// The server core writes through the Store interface, one transaction per command (Begin and
// Commit), and reads the open tickets and counters back when it starts. SqliteStore keeps it in an
// SQLite database (a file, or memory only), with prepared statements and bound parameters; what a
// committed command wrote survives a crash of the server's process.
//
// A transaction is all or nothing: a write that fails marks it failed, the writes after it are not
// tried, and Commit then rolls everything back and returns false. The caller acknowledges nothing
// of a command whose Commit returned false.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qserver {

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
    // The last failure, empty when none.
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

class SqliteStore : public Store {
public:
    // Opens (and creates the tables of) the database at path; in memory when path is empty. The
    // file is refused when SQLite's quick check finds it damaged or when it cannot be written. A
    // maxBytes above 0 bounds the size of the database: a write that would grow it beyond fails
    // as on a full disk. On failure the store is not usable: IsOpen is false and Error says why.
    explicit SqliteStore(const std::string& path, size_t maxBytes = 0);
    // Opens the database file at path for reading only (the report): it is not changed, also
    // when the server has it open, and need not be writable; a damaged one is refused.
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

    void Begin() override;
    bool Commit() override;
    void Rollback() override;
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
    // Step through the tables' rows: a row's strings live while each runs.
    void ForEachEvent(const std::function<void(const TicketEvent&)>& each) override;
    void ForEachScore(const std::function<void(const ScoreRow&)>& each) override;

private:
    class Statement;
    bool Exec(const char* sql);
    void Fail(const char* what, int code);
    // Why the database at path cannot serve (damaged, read-only where writes are wanted); empty
    // when it can.
    std::string CheckFile(bool forWriting);
    // Runs one writing statement of the current transaction (opening the transaction in the
    // database first); false, with the transaction marked failed, when it or an earlier one failed.
    bool Write(Statement& statement);
    void RollbackOpen();

    sqlite3* m_db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_statements;  // prepared, by their SQL text
    std::string m_error;
    WriteFault m_fault;
    bool m_inTransaction = false;  // between Begin and Commit or Rollback
    bool m_open = false;           // BEGIN ran: the database holds the transaction
    bool m_failed = false;         // a write of the transaction failed
};

}  // namespace qserver
