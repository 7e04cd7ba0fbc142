/*
 * Keeps tickets, events, scores, counters, queue states and sessions in one SQLite database, and
 * reads them back as rows. The save methods bind their values into a Statement and hand it to
 * Write, which opens the SQL transaction at the first write after Begin and remembers a failure
 * until Commit, so a caller learns there whether the whole group was kept. Reads step a Statement
 * directly and copy each row out. The transaction flags, the connection and the map of prepared
 * statements are shared by all of this. When opening fails the connection is null: reads then give
 * nothing and writes fail, with the reason in m_error.
 */
#include "Store.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>

namespace qserver {

// One prepared statement; parameters are bound by position (from 1), never spliced into SQL.
class SqliteStore::Statement {
public:
    // Prepared once per store, on first use, and kept: a command runs the same few statements,
    // and preparing them again each time costs more than running them. sql must be a literal
    // (statements are kept by its address).
    Statement(SqliteStore& store, const char* sql) : m_store(store), m_sql(sql) {
        // A new key starts as a null pointer, and a failed prepare puts null back, so the next use
        // of the same SQL tries again. Two live Statements made from one literal share a single
        // sqlite3_stmt: the second would disturb the first one's row position and bindings, so
        // their lifetimes must not overlap.
        sqlite3_stmt*& kept = store.m_statements[sql];
        if (!kept && store.m_db &&
            sqlite3_prepare_v2(store.m_db, sql, -1, &kept, nullptr) != SQLITE_OK) {
            store.Fail("prepare", sqlite3_errcode(store.m_db));
            kept = nullptr;
        }
        m_stmt = kept;
    }
    // The prepared statement goes back to the map ready for its next use. The reset also ends a
    // read that stopped before its last row, which would otherwise keep its lock; clearing the
    // bindings releases the copied text.
    ~Statement() {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Each call fills the next "?", so the order of the calls must match the order of the
    // placeholders in the SQL. SQLITE_TRANSIENT makes SQLite copy the bytes at once, so text may
    // be a temporary such as the result of JoinIds.
    Statement& Bind(const std::string& text) {
        if (m_stmt) {
            sqlite3_bind_text(m_stmt, ++m_bound, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
        }
        return *this;
    }
    Statement& Bind(long long value) {
        if (m_stmt) {
            sqlite3_bind_int64(m_stmt, ++m_bound, value);
        }
        return *this;
    }
    const char* Sql() const { return m_sql; }
    // Runs a statement that returns no rows: SQLITE_DONE, or the failure's result code (an
    // unprepared statement: SQLITE_ERROR).
    int Run() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR; }
    // Moves to the next row; false at the end (or on failure).
    bool Next() {
        // With no prepared statement there are no rows, so a loop over Next ends at once and the
        // reading methods return empty results.
        if (!m_stmt) {
            return false;
        }
        const int rc = sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            // The caller sees the same false as at the end of the rows, so a read that breaks off
            // leaves the rows fetched so far; the failure shows only in m_error and on stderr.
            m_store.Fail("read", rc);
        }
        return rc == SQLITE_ROW;
    }
    // Valid only after Next has returned true; columns count from 0, while bound parameters count
    // from 1. NULL becomes an empty string. The text is fetched before its byte count, so that the
    // count belongs to the UTF-8 form, and the count keeps zero bytes inside the text.
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(m_stmt, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                    : std::string();
    }
    long long Int(int column) const { return sqlite3_column_int64(m_stmt, column); }

private:
    SqliteStore& m_store;
    const char* m_sql;
    // Borrowed from the store's map, which finalizes it in the store's destructor; null when the
    // store is closed or the prepare failed.
    sqlite3_stmt* m_stmt = nullptr;
    // Position of the last bound parameter, raised before each bind, so the first one lands on 1.
    int m_bound = 0;
};

namespace {

// The events and the scores are ordered by seq, their rowid: rows are never deleted, so every
// insert takes the next one, and no AUTOINCREMENT bookkeeping is kept for each.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS tickets ("
    " uid INTEGER PRIMARY KEY, id TEXT NOT NULL, name TEXT NOT NULL, queue_id TEXT NOT NULL,"
    " holder TEXT NOT NULL, last_queue_id TEXT NOT NULL, state INTEGER NOT NULL,"
    " position INTEGER NOT NULL, arrived_at INTEGER NOT NULL, open INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS events ("
    " seq INTEGER PRIMARY KEY, uid INTEGER NOT NULL, kind TEXT NOT NULL,"
    " queue_id TEXT NOT NULL, worker_id TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS scores ("
    " seq INTEGER PRIMARY KEY, worker_id TEXT NOT NULL, ticket_id TEXT NOT NULL,"
    " queue_id TEXT NOT NULL, score INTEGER NOT NULL, begin_at INTEGER NOT NULL,"
    " end_at INTEGER NOT NULL, at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS counters ("
    " queue_id TEXT PRIMARY KEY, number INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS queue_states ("
    " queue_id TEXT PRIMARY KEY, state INTEGER NOT NULL);"
    // wait_list: client ids separated by ","; finished: "client:queue:scored" (scored 0 or 1)
    // separated by ",". Ids are letters, digits, "_" and "-", so no separator is part of one.
    "CREATE TABLE IF NOT EXISTS sessions ("
    " worker_id TEXT PRIMARY KEY, desk_address TEXT NOT NULL, token_hash TEXT NOT NULL,"
    " token_expires_at INTEGER NOT NULL, paused INTEGER NOT NULL, with_clients INTEGER NOT NULL,"
    " wait_list TEXT NOT NULL, finished TEXT NOT NULL, detached_at INTEGER NOT NULL);";

// An empty list gives an empty string, and {"a", "b"} gives "a,b". The separator depends on text
// already holding something, so an empty id at the front leaves no trace.
std::string JoinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) {
        text += text.empty() ? "" : ",";
        text += id;
    }
    return text;
}

// The inverse of JoinIds, dropping empty pieces: "a,,b" gives {"a", "b"}, and an empty string
// gives an empty list. For "a,b" the first pass takes 0 to 1 and moves start to 2; the second
// finds no comma, takes up to 3 and sets start to 4, which ends the loop.
std::vector<std::string> SplitIds(const std::string& text) {
    std::vector<std::string> ids;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(',', start);
        end = end == std::string::npos ? text.size() : end;
        if (end > start) {
            ids.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return ids;
}

}  // namespace

// An empty path opens a private database in memory that vanishes with the connection. maxBytes of
// 0 leaves the size unbounded.
SqliteStore::SqliteStore(const std::string& path, size_t maxBytes) {
    const std::string name = path.empty() ? ":memory:" : path;
    // The store is used by one thread only: the connection needs no locking of its own.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a connection even when opening fails, and it must still be
        // closed; it is null only when memory ran out, and closing null does nothing.
        m_error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    // A lock held by another connection is waited for up to two seconds before a statement fails
    // as busy. It is set before the check so that the check waits too.
    sqlite3_busy_timeout(m_db, 2000);
    // The check comes before the journal mode and the schema, so a file found damaged is refused
    // before either of them changes it.
    const std::string unusable = CheckFile(true);
    if (!unusable.empty()) {
        m_error = unusable;
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    // A committed command is in the write-ahead log when COMMIT returns, so a crash of the
    // process loses nothing committed; the log is synced at checkpoints rather than at every
    // commit, so that a power loss may take back the last commands but never corrupts the file.
    // Where the log cannot be had, the rollback journal (as safe, slower) stays; a database in
    // memory keeps its own.
    if (!path.empty()) {
        Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
    }
    if (maxBytes > 0) {
        Statement pageSize(*this, "PRAGMA page_size");
        const long long bytesPerPage = pageSize.Next() ? pageSize.Int(0) : 4096;
        // SQLite bounds the file in whole pages, so the limit is rounded down: 1000000 bytes at
        // 4096 per page gives 244 pages. A limit smaller than one page becomes 1, since 0 would
        // not set a bound. Once the bound is reached, a write that needs a new page fails as a
        // full disk does.
        const std::string bound =
            "PRAGMA max_page_count = " +
            std::to_string(std::max<long long>(1, static_cast<long long>(maxBytes) / bytesPerPage));
        Exec(bound.c_str());
    }
    // Each table is created only if absent, so existing data stays. Without its tables the store
    // is of no use, so a failure here closes it, with m_error already set by Exec.
    if (!Exec(kSchema)) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

// Opens an existing file without changing it: a missing file is an error rather than a new
// database, and neither the journal mode, a size bound nor the schema is applied. A table the file
// lacks makes the read of it fail at prepare and return nothing.
SqliteStore::SqliteStore(const std::string& path, ForReading) {
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        m_error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    sqlite3_busy_timeout(m_db, 2000);
    const std::string unusable = CheckFile(false);
    if (!unusable.empty()) {
        m_error = unusable;
        sqlite3_close(m_db);
        m_db = nullptr;
    }
}

// Returns an empty string when the file is usable, otherwise the text for m_error. The caller
// closes the connection.
std::string SqliteStore::CheckFile(bool forWriting) {
    if (forWriting && sqlite3_db_readonly(m_db, "main") == 1) {
        return "the database file cannot be written (read-only file or file system)";
    }
    // The quick check reads every page (without matching the indexes to their tables): a file
    // that is not a database, or whose pages are damaged, is found here rather than at the first
    // write of a command.
    // A file that is no database or has damaged pages fails with SQLITE_NOTADB or SQLITE_CORRUPT
    // (or a verdict other than "ok"); another failure (the log's shared memory cannot be made, an
    // I/O error) is said as it is.
    auto failure = [this](int code) {
        const std::string message = sqlite3_errmsg(m_db);
        return code == SQLITE_NOTADB || code == SQLITE_CORRUPT
                   ? "the database is damaged (" + message +
                         "); restore it from a backup or move it away"
                   : "the database cannot be read: " + message;
    };
    // Prepared by hand rather than through Statement, which would keep it in the map: it has to be
    // finalized before the caller can close the connection.
    sqlite3_stmt* check = nullptr;
    const int prepared = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &check, nullptr);
    if (prepared != SQLITE_OK) {
        // The low byte of an extended code is its primary code, so a special form of corruption
        // such as 267 becomes 11, SQLITE_CORRUPT, and gets the damage message.
        return failure(sqlite3_extended_errcode(m_db) & 0xff);
    }
    std::string verdict;
    const int rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(check, 0);
        // Only the first row is read: a sound database gives the single row "ok", and a damaged
        // one starts with its first problem, which is enough for the message.
        verdict = text ? reinterpret_cast<const char*>(text) : "";
    }
    // Taken before the finalize, so that it is the code of the step itself.
    const int code = sqlite3_extended_errcode(m_db) & 0xff;
    sqlite3_finalize(check);
    if (rc != SQLITE_ROW) {
        return failure(code);
    }
    if (verdict != "ok") {
        return "the database is damaged (quick_check: " + verdict +
               "); restore it from a backup or move it away";
    }
    return {};
}

// The order matters: an unfinished transaction is undone while the connection still works, then
// the kept statements are finalized, because sqlite3_close refuses a connection that still has
// some. Null entries from failed prepares do no harm here.
SqliteStore::~SqliteStore() {
    Rollback();
    for (const auto& [sql, statement] : m_statements) {
        sqlite3_finalize(statement);
    }
    sqlite3_close(m_db);
}

// For fixed SQL without parameters or results; it may hold several statements, which run in order
// until one fails. The message is allocated by SQLite and must be freed with sqlite3_free.
bool SqliteStore::Exec(const char* sql) {
    if (!m_db) {
        return false;
    }
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        m_error = message ? message : "failed";
        sqlite3_free(message);
        std::fprintf(stderr, "varnet-qserver: database: %s\n", m_error.c_str());
        return false;
    }
    return true;
}

void SqliteStore::Fail(const char* what, int code) {
    m_error = std::string(what) + ": " + sqlite3_errstr(code);
    // The connection's own message is added only if it belongs to this code. A code that came from
    // m_fault did not come from SQLite, so the last message there could be about something else.
    if (m_db && sqlite3_errcode(m_db) == code) {
        m_error += " (" + std::string(sqlite3_errmsg(m_db)) + ")";
    }
    std::fprintf(stderr, "varnet-qserver: database %s\n", m_error.c_str());
}

// Runs one write, inside the transaction if Begin was called, otherwise committed on its own.
// Begin, SaveTicket, AddEvent, Commit thus sends BEGIN IMMEDIATE, two INSERTs and COMMIT.
bool SqliteStore::Write(Statement& statement) {
    // After one failure the rest of the group is skipped. SQLite may already have ended the
    // transaction by itself, and a later statement would then be committed alone, leaving half a
    // command in the file.
    if (m_inTransaction && m_failed) {
        return false;
    }
    if (m_inTransaction && !m_open) {
        // IMMEDIATE takes the write lock now, so a conflict with another writer shows here, before
        // any row has changed, and not halfway through the group.
        Statement begin(*this, "BEGIN IMMEDIATE");
        const int injected = m_fault ? m_fault(begin.Sql()) : SQLITE_OK;
        const int rc = injected != SQLITE_OK ? injected : begin.Run();
        if (rc != SQLITE_DONE) {
            Fail("begin", rc);
            m_failed = true;
            return false;
        }
        m_open = true;
    }
    // m_fault, if set, is given the SQL text and can return a failure code that is used in place
    // of running the statement; SQLITE_OK lets it run.
    const int injected = m_fault ? m_fault(statement.Sql()) : SQLITE_OK;
    const int rc = injected != SQLITE_OK ? injected : statement.Run();
    if (rc != SQLITE_DONE) {
        Fail("write", rc);
        // Outside a transaction the failure concerns this write alone, so it must not block the
        // next one.
        m_failed = m_inTransaction;
        return false;
    }
    return true;
}

// Ends only the SQL transaction; the callers have cleared m_inTransaction before. The autocommit
// test matters because a ROLLBACK with no transaction open is itself an error, which Exec would
// store over the real cause in m_error.
void SqliteStore::RollbackOpen() {
    // After some failures (a full disk, an I/O error) SQLite has rolled the transaction back on
    // its own already.
    if (m_open && m_db && sqlite3_get_autocommit(m_db) == 0) {
        Exec("ROLLBACK");
    }
    m_open = false;
}

// Sends no SQL: the transaction is only marked, so a command that writes nothing takes no lock. A
// second Begin changes nothing and does not nest, so the first Commit or Rollback ends the whole
// group.
void SqliteStore::Begin() {
    if (!m_inTransaction) {
        m_inTransaction = true;
        m_open = false;
        m_failed = false;
    }
}

// True when everything written since Begin is committed, or when there was nothing to commit;
// false when the group was given up and none of it is kept.
bool SqliteStore::Commit() {
    if (!m_inTransaction) {
        return true;
    }
    // Cleared before the outcome is known, so that the next Begin starts afresh after a failure
    // too.
    m_inTransaction = false;
    if (m_failed) {
        RollbackOpen();
        return false;
    }
    if (!m_open) {
        return true;  // nothing was written
    }
    Statement commit(*this, "COMMIT");
    const int injected = m_fault ? m_fault(commit.Sql()) : SQLITE_OK;
    const int rc = injected != SQLITE_OK ? injected : commit.Run();
    if (rc != SQLITE_DONE) {
        Fail("commit", rc);
        // A failed COMMIT, for example on a busy database, can leave the transaction open; without
        // this the next BEGIN would fail.
        RollbackOpen();
        return false;
    }
    m_open = false;
    return true;
}

// Does nothing without a Begin, so it may be called after Commit, as the destructor may do.
void SqliteStore::Rollback() {
    if (m_inTransaction) {
        m_inTransaction = false;
        RollbackOpen();
    }
}

// Replaces the whole row of this uid and sets open to 1, so saving a closed ticket opens it again.
// Like the other save methods it returns nothing: within a transaction a failure comes out at
// Commit, outside one only in m_error and the log.
void SqliteStore::SaveTicket(const TicketRow& row) {
    Write(
        Statement(*this,
                  "INSERT OR REPLACE INTO tickets (uid, id, name, queue_id, holder, last_queue_id,"
                  " state, position, arrived_at, open) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)")
            .Bind(row.uid)
            .Bind(row.id)
            .Bind(row.name)
            .Bind(row.queueId)
            .Bind(row.holder)
            .Bind(row.lastQueueId)
            .Bind(static_cast<long long>(row.state))
            .Bind(row.position)
            .Bind(static_cast<long long>(row.arrivedAt)));
}

// The row stays, which keeps its uid counted by LastUid. A uid that is not in the table changes
// nothing and is no failure.
void SqliteStore::CloseTicket(long long uid) {
    Write(Statement(*this, "UPDATE tickets SET open = 0 WHERE uid = ?").Bind(uid));
}

// Adds a row each time, so the same event given twice is stored twice; seq is left to SQLite and
// gives the order of reading.
void SqliteStore::AddEvent(const TicketEvent& event) {
    Write(
        Statement(*this,
                  "INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (?, ?, ?, ?, ?)")
            .Bind(event.uid)
            .Bind(event.kind)
            .Bind(event.queueId)
            .Bind(event.workerId)
            .Bind(static_cast<long long>(event.at)));
}

void SqliteStore::AddScore(const ScoreRow& score) {
    Write(
        Statement(*this,
                  "INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?)")
            .Bind(score.workerId)
            .Bind(score.ticketId)
            .Bind(score.queueId)
            .Bind(static_cast<long long>(score.score))
            .Bind(static_cast<long long>(score.begin))
            .Bind(static_cast<long long>(score.end))
            .Bind(static_cast<long long>(score.at)));
}

void SqliteStore::SetCounter(const std::string& queueId, int number) {
    Write(Statement(*this, "INSERT OR REPLACE INTO counters (queue_id, number) VALUES (?, ?)")
              .Bind(queueId)
              .Bind(static_cast<long long>(number)));
}

void SqliteStore::SetQueueState(const std::string& queueId, unsigned state) {
    Write(Statement(*this, "INSERT OR REPLACE INTO queue_states (queue_id, state) VALUES (?, ?)")
              .Bind(queueId)
              .Bind(static_cast<long long>(state)));
}

// Overwrites the worker's earlier row as a whole, both lists included. A finished service of
// client c1 in queue q1 that was scored is packed as "c1:q1:1".
void SqliteStore::SaveSession(const SessionRow& row) {
    std::vector<std::string> finished;
    for (const FinishedRow& service : row.finished) {
        finished.push_back(service.client + ":" + service.queue + (service.scored ? ":1" : ":0"));
    }
    Write(Statement(*this,
                    "INSERT OR REPLACE INTO sessions (worker_id, desk_address, token_hash,"
                    " token_expires_at, paused, with_clients, wait_list, finished, detached_at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
              .Bind(row.workerId)
              .Bind(row.deskAddress)
              .Bind(row.tokenHash)
              .Bind(static_cast<long long>(row.tokenExpiresAt))
              .Bind(row.paused ? 1LL : 0LL)
              .Bind(row.withClients ? 1LL : 0LL)
              .Bind(JoinIds(row.waitList))
              .Bind(JoinIds(finished))
              .Bind(static_cast<long long>(row.detachedAt)));
}

void SqliteStore::DeleteSession(const std::string& workerId) {
    Write(Statement(*this, "DELETE FROM sessions WHERE worker_id = ?").Bind(workerId));
}

std::vector<SessionRow> SqliteStore::Sessions() {
    std::vector<SessionRow> rows;
    Statement statement(*this,
                        "SELECT worker_id, desk_address, token_hash, token_expires_at, paused,"
                        " with_clients, wait_list, finished, detached_at FROM sessions"
                        " ORDER BY worker_id");
    while (statement.Next()) {
        SessionRow row;
        row.workerId = statement.Text(0);
        row.deskAddress = statement.Text(1);
        row.tokenHash = statement.Text(2);
        row.tokenExpiresAt = static_cast<time_t>(statement.Int(3));
        row.paused = statement.Int(4) != 0;
        row.withClients = statement.Int(5) != 0;
        row.waitList = SplitIds(statement.Text(6));
        for (const std::string& item : SplitIds(statement.Text(7))) {
            const size_t first = item.find(':');
            const size_t second = item.rfind(':');
            // Both separators must be there: an item with a single colon gives the same position
            // twice and is skipped. In "c1:q1:1" they are at 2 and 5, which gives c1, q1 and a
            // last part of "1", so scored is true.
            if (first != std::string::npos && second != first) {
                row.finished.push_back({item.substr(0, first),
                                        item.substr(first + 1, second - first - 1),
                                        item.substr(second + 1) == "1"});
            }
        }
        row.detachedAt = static_cast<time_t>(statement.Int(8));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::map<std::string, unsigned> SqliteStore::QueueStates() {
    std::map<std::string, unsigned> states;
    Statement statement(*this, "SELECT queue_id, state FROM queue_states");
    while (statement.Next()) {
        states[statement.Text(0)] = static_cast<unsigned>(statement.Int(1));
    }
    return states;
}

// Rows of one holder and queue come together in position order; equal positions are settled by
// uid, so the order is the same at each load.
std::vector<TicketRow> SqliteStore::OpenTickets() {
    std::vector<TicketRow> rows;
    Statement statement(*this,
                        "SELECT uid, id, name, queue_id, holder, last_queue_id, state, position,"
                        " arrived_at FROM tickets WHERE open = 1"
                        " ORDER BY holder, queue_id, position, uid");
    while (statement.Next()) {
        TicketRow row;
        row.uid = statement.Int(0);
        row.id = statement.Text(1);
        row.name = statement.Text(2);
        row.queueId = statement.Text(3);
        row.holder = statement.Text(4);
        row.lastQueueId = statement.Text(5);
        row.state = static_cast<unsigned>(statement.Int(6));
        row.position = statement.Int(7);
        row.arrivedAt = static_cast<time_t>(statement.Int(8));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::map<std::string, int> SqliteStore::Counters() {
    std::map<std::string, int> counters;
    Statement statement(*this, "SELECT queue_id, number FROM counters");
    while (statement.Next()) {
        counters[statement.Text(0)] = static_cast<int>(statement.Int(1));
    }
    return counters;
}

// Looks at closed tickets as well, so a uid above the result is unused. MAX over an empty table is
// NULL, which COALESCE turns into 0; a failed read gives 0 too.
long long SqliteStore::LastUid() {
    Statement statement(*this, "SELECT COALESCE(MAX(uid), 0) FROM tickets");
    return statement.Next() ? statement.Int(0) : 0;
}

std::vector<TicketEvent> SqliteStore::Events() {
    std::vector<TicketEvent> events;
    ForEachEvent([&events](const TicketEvent& event) { events.push_back(event); });
    return events;
}

std::vector<ScoreRow> SqliteStore::Scores() {
    std::vector<ScoreRow> scores;
    ForEachScore([&scores](const ScoreRow& score) { scores.push_back(score); });
    return scores;
}

// Passes the rows one at a time in the order of insertion, without holding them all in memory. The
// callback must not call ForEachEvent or Events on this store, because they would restart the
// shared statement.
void SqliteStore::ForEachEvent(const std::function<void(const TicketEvent&)>& each) {
    Statement statement(*this,
                        "SELECT uid, kind, queue_id, worker_id, at FROM events ORDER BY seq");
    // One object is refilled for every row, so a callback that keeps an event has to copy it, as
    // Events does.
    TicketEvent event;
    while (statement.Next()) {
        event.uid = statement.Int(0);
        event.kind = statement.Text(1);
        event.queueId = statement.Text(2);
        event.workerId = statement.Text(3);
        event.at = static_cast<time_t>(statement.Int(4));
        each(event);
    }
}

// Works as ForEachEvent does, with the same rules for the callback: copy what is kept, and do not
// read the scores again from inside it.
void SqliteStore::ForEachScore(const std::function<void(const ScoreRow&)>& each) {
    Statement statement(*this,
                        "SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at"
                        " FROM scores ORDER BY seq");
    ScoreRow score;
    while (statement.Next()) {
        score.workerId = statement.Text(0);
        score.ticketId = statement.Text(1);
        score.queueId = statement.Text(2);
        score.score = static_cast<int>(statement.Int(3));
        score.begin = static_cast<time_t>(statement.Int(4));
        score.end = static_cast<time_t>(statement.Int(5));
        score.at = static_cast<time_t>(statement.Int(6));
        each(score);
    }
}

}  // namespace qserver
