// PostgresStore: the server's memory (Store.h) in a PostgreSQL database, over one libpq
// connection, for one site; and the lease that makes one server of a site the active one.
//
// Sites: one database holds the rows of several sites (a hospital group); every row carries its
// site id, and a store reads and writes only the rows of its own site. Each site has its own
// lease, so each site has its own active server.
//
// Transactions: the writes of a transaction (Begin ... Commit) are kept in the store and sent at
// Commit as one pipeline (libpq pipeline mode): BEGIN, every statement with its parameters bound
// (never spliced into SQL), COMMIT, one synchronisation: one round trip per command. Commit is
// true only when the database answered COMMIT; a statement that fails there fails the whole
// transaction, nothing of it is stored, and Commit is false with the database's reason in Error.
// So a write's failure is known at Commit, not at the write (SqliteStore knows it at once); for
// the caller, who acknowledges nothing before Commit, it is the same; and a read inside a
// transaction does not see its kept writes (the server reads only when it starts). A large
// transaction (a renumbered queue) is one pipeline as well: libpq reads the answers while it
// sends. Savepoints mark a place in the kept writes: RollbackToSavepoint drops the writes after
// it before they are ever sent.
//
// Schema: created and migrated by the store when it opens, each migration in its own transaction
// under a transaction-level advisory lock, so that servers starting together migrate once; the
// version is the one row of schema_version. A database of a newer version than this server
// knows is refused.
//
// The lease is a session-level advisory lock (pg_try_advisory_lock) on the site's key, held by
// this store's own connection; see docs/standby.md for why. The connection is opened with
// idle_session_timeout and idle_in_transaction_session_timeout of kLeaseTimeoutMs: a holder that
// stops talking to the database (killed, paused with SIGSTOP, its machine or its network lost)
// has its session ended by the database within that time, and with the session the lock. The
// active server asks every kHeartbeatMs (HoldsLease(true)). Fencing: every command's transaction
// runs on the session that holds the lock, so a commit that succeeds was made by the lease's
// holder; a session that was ended (the lease lost) can commit nothing. For answers that need no
// commit (reads), HoldsLease() without a round trip is true only until kLeaseTimeoutMs less a
// margin after the last round trip that proved the lock (a heartbeat or a commit) was sent;
// after that it asks the database. It also looks (without waiting) whether the database has
// ended the session or closed the connection (a restart of the database, pg_terminate_backend,
// which end the lock before its timeout): that is the lease lost at once. A connection that failed
// is not made again: the lease went with it; the server makes a new store and tries for the lease
// anew.
//
// Passwords are never taken from the connection string (it is seen in `ps` and in shell
// histories): one that holds a password is refused (PasswordProblem); libpq reads it from the
// password file (passfile= in the string, PGPASSFILE, or ~/.pgpass).
//
// Threads: one thread uses a store (Store.h).
//
// This header declares the whole class; its member functions live in the files of their concern
// in this folder: PostgresStore.cpp (connecting, the connection string, running a statement,
// failures; the rows' statements), Transaction.cpp (the kept writes and the pipeline of Commit),
// Schema.cpp (the tables and the migrations), Lease.cpp (the lease), Pruning.cpp
// (removing old history), DaySummaries.cpp (the report's day summaries); Result.h is libpq's
// result. Of the server, this folder alone includes libpq-fe.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/Store.h"

struct pg_conn;

namespace qserver {

// How long a lease outlives its holder's silence, and how often the active server proves it.
constexpr int kLeaseTimeoutMs = 3000;
constexpr int kHeartbeatMs = 1000;
// How often a standby tries to take the lease.
constexpr int kLeasePollMs = 200;
// A standby serves within this after the active server's session ended (a crash, kill -9) or fell
// silent (a pause, a lost machine): the lease's timeout, a poll, and a second for loading the
// site's state.
constexpr int kFailoverBoundMs = kLeaseTimeoutMs + kLeasePollMs + 1000;

class PostgresStore : public Store {
public:
    // Whether db names a PostgreSQL database (a postgresql:// or postgres:// URI) rather than an
    // SQLite file.
    static bool IsConnectionString(const std::string& db);
    // Empty when conninfo may be used; else why not: it cannot be parsed, or it holds a password.
    static std::string PasswordProblem(const std::string& conninfo);

    // Connects, creates or migrates the schema and registers the site (an id, Config::site). On
    // failure IsOpen is
    // false and Error says why (the connection string is never repeated: it may name a file of
    // secrets).
    PostgresStore(const std::string& conninfo, const std::string& site);
    // For the report: connects read-only (default_transaction_read_only) and changes nothing;
    // a database without the schema, or of a newer version, is refused. The reads return the
    // rows of the site set with SetSite (none before). statementTimeoutMs above 0 is the
    // connection's statement_timeout: the database ends a read that runs longer.
    struct ForReading {};
    PostgresStore(const std::string& conninfo, ForReading, int statementTimeoutMs = 0);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore&) = delete;
    PostgresStore& operator=(const PostgresStore&) = delete;

    bool IsOpen() const { return m_conn != nullptr; }
    const std::string& Error() const override { return m_error; }
    // The schema version this server writes, and the one the database has.
    static int SchemaVersion();
    int DatabaseVersion();
    // The sites that have rows in the database, in order.
    std::vector<std::string> Sites();
    void SetSite(const std::string& site) { m_site = site; }
    const std::string& Site() const { return m_site; }

    // Takes the site's lease when it is free; true when this store holds it (now or already).
    // False when another server holds it or the connection failed (IsOpen tells which). Taking
    // it clears Error, so that a failure after it (a read of the site's state) is seen there.
    bool TryLease();
    // Whether this store holds the lease. Without roundTrip, true within the bound after the last
    // proof (see above), else it asks the database; with it, it always asks. False once the lease
    // is lost, for good (the connection is closed then).
    bool HoldsLease(bool roundTrip = false);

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
    // The statements after it fail without being sent; one already sent runs on until the
    // connection's statement_timeout (ForReading's statementTimeoutMs) ends it. It never waits:
    // a cancel request (PQcancel) would connect to the database from the caller's thread, which
    // is the loop's.
    void Interrupt() override { m_interrupted = true; }
    // Filtered by the site; one statement and the summaries of its days made again, in a
    // transaction of their own, run at once.
    size_t PruneHistory(time_t before, size_t maxRows) override;
    // The site's (DaySummaries.cpp).
    bool ForEachSummary(int fromDay, int toDay,
                        const std::function<void(const SummaryRow&)>& each) override;

    // The monotonic clock (milliseconds) the lease's bound runs on; tests step it.
    void SetClock(std::function<int64_t()> clock) { m_clock = std::move(clock); }

private:
    class Result;  // Result.h
    // The first key of every advisory lock of varnet-qserver ("VARN"); the second is the site's
    // lease key (from 1), or 0 for the lock that serialises migrations.
    static constexpr long long kLockClass = 0x5641524E;
    struct KeptWrite {
        const char* sql;
        std::vector<std::string> values;
    };
    bool Connect(const std::string& conninfo, bool forReading);
    bool Migrate();
    // Runs one statement at once (outside the kept writes); its rows, or a failed Result.
    Result Run(const char* sql, const std::vector<std::string>& values = {});
    // The rows of a read of events (uid, kind, queue_id, worker_id, at) and of scores.
    static std::vector<TicketEvent> EventRows(const Result& result);
    static std::vector<ScoreRow> ScoreRows(const Result& result);
    // The one row of a select of intake_tickets' columns in their order; none when it has none.
    static std::optional<IntakeTicketRow> IntakeTicketRowOf(const Result& result);
    // The rows of a select of the appointments' columns (AppointmentTable.cpp); the one row.
    static std::vector<AppointmentRow> AppointmentsOf(const Result& result);
    static std::optional<AppointmentRow> OneAppointment(const Result& result);
    void Keep(const char* sql, std::vector<std::string> values);
    // The day summaries (DaySummaries.cpp). Summarize keeps the upserts of an event's figure
    // (before its row: they read the ticket's earlier rows) or of a score.
    void Summarize(const TicketEvent& event);
    void Summarize(const ScoreRow& score);
    // Makes the site's summaries of the local days [from, to) (local midnights; both 0: every
    // day) again from its events and scores, at once, in the transaction the caller began.
    bool MakeSummaries(time_t from, time_t to);
    // Makes the site's summaries where they are missing; false with m_error set when that
    // failed.
    bool PrepareSummaries();
    // The summary rows a report of the whole days [from, to) reads, when the summaries serve it
    // (false: the report reads the events).
    bool CountSummaryRows(time_t from, time_t to, size_t& rows);
    // The rows (queue id, number) of sql, which selects them for the site ($1).
    template <typename Number>
    std::map<std::string, Number> QueueNumbers(const char* sql);
    // Records a failure; a broken connection also ends the lease and the connection.
    void Fail(const std::string& what);
    void Close();

    pg_conn* m_conn = nullptr;
    std::atomic<bool> m_interrupted{false};
    std::string m_site;
    std::string m_error;
    std::function<int64_t()> m_clock;
    long long m_leaseKey = 0;         // the site's key of the advisory lock
    bool m_leaseHeld = false;         // this session took the lock
    int64_t m_leaseProvenAt = 0;      // when the last round trip that proved it was sent
    bool m_inTransaction = false;     // between Begin and Commit or Rollback
    std::vector<KeptWrite> m_writes;  // the transaction's, sent at Commit
    size_t m_savepoint = SIZE_MAX;    // m_writes.size() at the savepoint; SIZE_MAX: none
};

}  // namespace qserver
