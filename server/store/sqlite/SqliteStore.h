// SqliteStore: the server's memory (Store.h) in an SQLite database, a file or memory only, with
// prepared statements and bound parameters. What a committed group wrote survives a crash of the
// server's process, and with Durability::Power a power loss too. A write's failure is known at
// once, at the write, but for the event rows and the day summaries of a transaction: the store
// keeps the events (and the scores' figures) and writes them at Commit, the rows many to a
// statement and the summaries one upsert per row touched (Transaction.cpp says what a failure
// there takes back).
//
// This header declares the whole class; its member functions live in the files of their concern
// in this folder: SqliteStore.cpp (opening and checking the file, closing, the probe; the rows'
// statements), Transaction.cpp (transactions, savepoints, the path of every write), Schema.cpp (the
// tables, the schema version and the migrations, Schema.h), Checkpointer.cpp (the checkpoint
// thread), Pruning.cpp (removing old history), DaySummaries.cpp (the report's day summaries).
// Statement.h is the statement wrapper, Connection.h the opening of a connection; the backup of a
// file, which needs no store, is Backup.h. Of the server, this folder alone includes sqlite3.h.
//
// Threads: as Store.h says; the checkpoint thread (Checkpointer.h) has a connection of its own and
// shares with the store only the wake-up after a commit and the count of its checkpoints.
#pragma once

#include <atomic>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/Durability.h"
#include "store/Store.h"
#include "store/sqlite/Schema.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qserver {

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
    // under a load without pauses, for a moment at the thread's rare restart of a long log:
    // Checkpointer.h); the committing connection never checkpoints, syncs for a checkpoint or
    // cuts the log. The thread ends with the store.
    explicit SqliteStore(const std::string& path, size_t maxBytes = 0,
                         Durability durability = Durability::Power);
    // Opens the database file at path for reading only (the report): it is not changed, also
    // when the server has it open, and need not be writable; a file that is no database is
    // refused, and a damaged page fails the read that comes to it (the quick check of every page
    // is the writer's, at its start).
    struct ForReading {};
    // Its reads can be interrupted (Interrupt: SQLite's progress handler looks every 1000 steps).
    SqliteStore(const std::string& path, ForReading);
    ~SqliteStore() override;
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Error() const override { return m_error; }

    // The fault seam: every statement that writes (the transaction's BEGIN and COMMIT too) asks
    // fault first; a result other than SQLITE_OK (0) fails that statement with that SQLite result
    // code instead of running it. Empty: nothing is injected. For tests.
    //
    // The event rows of a group wait in the store and are written at Commit, many in one
    // statement (kInsertEvent's form with more rows); such a row asks the seam as it is added,
    // with kInsertEvent (it is a write of its command: a command whose row the seam fails fails
    // then, alone), and the statement at Commit asks it again with its own SQL.
    using WriteFault = std::function<int(const char* sql)>;
    void SetWriteFault(WriteFault fault) { m_fault = std::move(fault); }

    // Log pages by which the log grows between wakes of the checkpoint thread (SQLite's own
    // automatic checkpoint would run at 1000, inside the commit).
    static constexpr int kCheckpointPages = 8000;
    // The statement of one event row.
    static constexpr const char* kInsertEvent =
        "INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (?, ?, ?, ?, ?)";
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
    void SaveNames(const std::vector<NameRow>& rows) override;
    void SaveSession(const SessionRow& row) override;
    void DeleteSession(const std::string& workerId) override;
    // AuditTable.cpp: the audit log.
    void AddAuditRow(const AuditRow& row) override;
    std::vector<AuditRow> AuditRows(long long before, size_t limit) override;
    // IntakeTables.cpp: the intake's tickets by client and request key, and by uid.
    void SaveIntakeTicket(const IntakeTicketRow& row) override;
    std::optional<IntakeTicketRow> IntakeTicketByKey(const std::string& client,
                                                     const std::string& requestKey) override;
    std::optional<IntakeTicketRow> IntakeTicketByUid(long long uid) override;
    std::optional<TicketEvent> LastEventOf(long long uid) override;
    // AppointmentTable.cpp: the appointments.
    void SaveAppointment(const AppointmentRow& row) override;
    std::vector<AppointmentRow> OpenAppointments() override;
    std::optional<AppointmentRow> AppointmentById(long long id) override;
    std::optional<AppointmentRow> AppointmentByKey(const std::string& client,
                                                   const std::string& requestKey) override;
    long long LastAppointmentId() override;
    std::vector<AppointmentRow> AppointmentsBetween(time_t from, time_t to) override;
    // OutboxTable.cpp: the webhooks' outbox.
    void AddOutboxEvent(const OutboxRow& row) override;
    std::optional<OutboxRow> OutboxHead(const std::string& client, long long after) override;
    size_t OutboxCount(const std::string& client) override;
    void DeleteOutboxThrough(const std::string& client, long long seq) override;
    void DropOldestOutboxEvent(const std::string& client) override;
    std::vector<TicketRow> OpenTickets() override;
    std::map<std::string, int> Counters() override;
    std::vector<NameRow> Names() override;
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
    // Kept in every writable store (DaySummaries.cpp).
    bool ForEachSummary(int fromDay, int toDay,
                        const std::function<void(const SummaryRow&)>& each) override;

private:
    class Statement;     // Statement.h
    class Checkpointer;  // Checkpointer.h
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
    // Gives the database (just opened in memory) a copy of the empty schema made once per
    // process; where that fails, it stays empty and Migrate makes the tables.
    void LoadEmptySchema();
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
    // Starts the checkpoint thread on the file at path (in WAL mode) and hands it the commits;
    // where it cannot start, says so and leaves the checkpoints to SQLite's commits.
    void StartCheckpoints(const std::string& path);
    std::vector<TicketEvent> ReadEvents(Statement& statement);
    // The day summaries (DaySummaries.cpp). Summarize writes the figure of an event (before its
    // row: it reads the ticket's earlier events) or a score outside a transaction;
    // SummarizeKept, at Commit, those of the transaction's kept events and scores, folded into
    // one upsert per summary row touched (before the kept rows are written).
    void Summarize(const TicketEvent& event);
    void Summarize(const ScoreRow& score);
    bool SummarizeKept();
    bool WriteSummaries(const DaySummaries& rows);
    // Makes the summaries of the local days [from, to) (local midnights; both 0: every day)
    // again from the events and scores, in the open transaction.
    bool MakeSummaries(time_t from, time_t to);
    // Gives the connection the summaries' SQL function and makes the summaries where they are
    // missing; false with m_error set when that failed.
    bool PrepareSummaries();
    // The summary rows a report of the whole days [from, to) reads, when the summaries serve it
    // (false: the report reads the events).
    bool CountSummaryRows(time_t from, time_t to, size_t& rows);
    // Whether the database holds summaries made in this process's time zone.
    bool SummariesServe();
    // Runs one writing statement of the current transaction (opening the transaction in the
    // database first); false, with the transaction marked failed, when it or an earlier one failed.
    bool Write(Statement& statement);
    // The two halves of Write: Enter opens the transaction and the savepoint in the database
    // where they are not (false when the write may not run: an earlier one failed, or the
    // opening did); Done takes the write's result code and fails the savepoint or the
    // transaction when it is not SQLITE_DONE.
    bool Enter();
    bool Done(int rc);
    // Keeps an event row of the open transaction for Commit (a write as Write is, through the
    // seam).
    bool Keep(const TicketEvent& event);
    // Writes the kept event rows at Commit, in statements of many rows; when one fails and the
    // transaction still stands, the rows it did not write one at a time. False, the
    // transaction marked failed, when a row could not be written.
    bool WriteEventRows();
    static std::optional<IntakeTicketRow> ReadIntakeTicket(Statement& statement);
    // The row a select of the appointments' columns (AppointmentTable.cpp) is on; the next one,
    // none past the end.
    static AppointmentRow AppointmentAt(Statement& statement);
    static std::optional<AppointmentRow> OneAppointment(Statement& statement);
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
    // The tickets keep their priority classes (schema 7 on; a database of an older one read
    // without migrating it has none: its events are read without a class).
    bool m_ticketClasses = true;
    // The transaction's event rows, written at Commit; the open savepoint's begin at
    // m_savepointRows.
    std::vector<TicketEvent> m_eventRows;
    size_t m_savepointRows = 0;
    // The transaction's scores (written at once), summarized at Commit.
    std::vector<ScoreRow> m_keptScores;
    size_t m_savepointScores = 0;
    std::unique_ptr<Checkpointer> m_checkpointer;  // a file's checkpoints
    std::atomic<bool> m_interrupted{false};        // read by the progress handler
};

}  // namespace qserver
