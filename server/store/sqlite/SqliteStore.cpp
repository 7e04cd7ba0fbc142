#include "store/sqlite/SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "store/sqlite/Checkpointer.h"
#include "store/sqlite/Connection.h"
#include "store/sqlite/Statement.h"

namespace qserver {

SqliteStore::SqliteStore(const std::string& path, size_t maxBytes, Durability durability) {
    const std::string name = path.empty() ? ":memory:" : path;
    // The store is used by one thread only: the connection needs no locking of its own.
    m_db = OpenDatabase(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        m_error);
    if (!m_db) {
        return;
    }
    WaitWhenBusy(m_db, kBusyTimeoutMs);
    // A database in memory starts as a copy of the empty schema made once per process: the
    // tests and the fuzz targets open thousands, and making the tables costs more than what they
    // then do. Where the copy cannot be had, Migrate makes the tables.
    if (path.empty()) {
        LoadEmptySchema();
    }
    const std::string unusable = CheckFile(true);
    if (!unusable.empty()) {
        m_error = unusable;
        sqlite3_close(m_db);
        m_db = nullptr;
        return;
    }
    // A committed group is in the write-ahead log when COMMIT returns, so a crash of the process
    // loses nothing committed. Durability::Process syncs the log at checkpoints only, so that a
    // power loss may take back the last groups but never corrupts the file; Durability::Power
    // syncs it at every commit. Where the log cannot be had, the rollback journal (as safe,
    // slower) stays; a database in memory keeps its own. The checkpoints are the checkpoint
    // thread's, never the commit's (wal_autocheckpoint off).
    if (!path.empty()) {
        Exec(durability == Durability::Power
                 ? "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL"
                 : "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL");
        Statement mode(*this, "PRAGMA journal_mode");
        if (mode.Next() && mode.Text(0) == "wal") {
            StartCheckpoints(path);
        }
    }
    if (maxBytes > 0) {
        Statement pageSize(*this, "PRAGMA page_size");
        const long long bytesPerPage = pageSize.Next() ? pageSize.Int(0) : 4096;
        const std::string bound =
            "PRAGMA max_page_count = " +
            std::to_string(std::max<long long>(1, static_cast<long long>(maxBytes) / bytesPerPage));
        Exec(bound.c_str());
    }
    if (!Migrate() || !PrepareSummaries()) {
        CloseDatabase();
    }
}

SqliteStore::SqliteStore(const std::string& path, ForReading) {
    m_db = OpenDatabase(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, m_error);
    if (!m_db) {
        return;
    }
    WaitWhenBusy(m_db, kBusyTimeoutMs);
    sqlite3_progress_handler(
        m_db, 1000,
        [](void* store) { return static_cast<SqliteStore*>(store)->m_interrupted ? 1 : 0; }, this);
    std::string unusable = CheckFile(false);
    if (unusable.empty()) {
        unusable = CheckVersion();
    }
    m_ticketClasses = SchemaVersion() >= 7;
    if (!unusable.empty()) {
        m_error = unusable;
        CloseDatabase();
    }
}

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
    // A reader (the report) reads the header and the schema only: the quick check reads every
    // page, which for a year's history takes longer than the report itself, most of all from a
    // cold cache; a damaged page in what the report reads fails that read (Error says so).
    sqlite3_stmt* check = nullptr;
    const int prepared = sqlite3_prepare_v2(
        m_db,
        forWriting ? "PRAGMA quick_check"
                   : "SELECT 'ok' WHERE (SELECT COUNT(*) FROM sqlite_master) >= 0",
        -1, &check, nullptr);
    if (prepared != SQLITE_OK) {
        return failure(sqlite3_extended_errcode(m_db) & 0xff);
    }
    std::string verdict;
    const int rc = sqlite3_step(check);
    if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(check, 0);
        verdict = text ? reinterpret_cast<const char*>(text) : "";
    }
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

SqliteStore::~SqliteStore() {
    Rollback();
    CloseDatabase();
}

void SqliteStore::CloseDatabase() {
    // The thread's connection first: the store's, closing last, checkpoints the rest of the log
    // and removes it.
    if (m_db) {
        sqlite3_wal_hook(m_db, nullptr, nullptr);
    }
    m_checkpointer.reset();
    for (const auto& [sql, statement] : m_statements) {
        sqlite3_finalize(statement);
    }
    m_statements.clear();
    sqlite3_close(m_db);
    m_db = nullptr;
}

std::string SqliteStore::Probe() {
    if (!m_db) {
        return "the database is not open";
    }
    if (m_inTransaction) {
        return {};  // a command's transaction is open: its commit will tell
    }
    // The probe runs on the server's loop: it does not wait for a lock, it reports it.
    WaitWhenBusy(m_db, 0);
    char* message = nullptr;
    std::string error;
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
    } else {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    WaitWhenBusy(m_db, kBusyTimeoutMs);
    return error;
}

bool SqliteStore::Exec(const char* sql) {
    if (!m_db) {
        return false;
    }
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        m_error = message ? message : "failed";
        sqlite3_free(message);
        Log(LogLevel::Error, "store_error").Add("error", m_error);
        return false;
    }
    return true;
}

void SqliteStore::Fail(const char* what, int code) {
    m_error = std::string(what) + ": " + sqlite3_errstr(code);
    if (m_db && sqlite3_errcode(m_db) == code) {
        m_error += " (" + std::string(sqlite3_errmsg(m_db)) + ")";
    }
    Log(LogLevel::Error, "store_error").Add("error", m_error);
}

void SqliteStore::SaveTicket(const TicketRow& row) {
    // The row (and the temporaries of the statement's expression) outlive its run: no copies.
    Write(
        Statement(*this,
                  "INSERT OR REPLACE INTO tickets (uid, id, name, queue_id, holder, last_queue_id,"
                  " state, position, arrived_at, priority, overtaken_at, chosen_worker,"
                  " missed_at, open) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)")
            .Bind(row.uid)
            .BindKept(row.id)
            .BindKept(row.name)
            .BindKept(row.queueId)
            .BindKept(row.holder)
            .BindKept(row.lastQueueId)
            .Bind(static_cast<long long>(row.state))
            .Bind(row.position)
            .Bind(static_cast<long long>(row.arrivedAt))
            .BindKept(row.priorityClass)
            .Bind(row.overtakenAt)
            .BindKept(row.chosenWorker)
            .Bind(static_cast<long long>(row.missedAt)));
}

void SqliteStore::CloseTicket(long long uid) {
    Write(Statement(*this, "UPDATE tickets SET open = 0 WHERE uid = ?").Bind(uid));
}

void SqliteStore::AddEvent(const TicketEvent& event) {
    if (m_inTransaction) {
        Keep(event);  // summarized and written at Commit
        return;
    }
    Summarize(event);
    Write(Statement(*this, kInsertEvent)
              .Bind(event.uid)
              .Bind(event.kind)
              .Bind(event.queueId)
              .Bind(event.workerId)
              .Bind(static_cast<long long>(event.at)));
}

void SqliteStore::AddScore(const ScoreRow& score) {
    if (!m_inTransaction) {
        Summarize(score);
    }
    const bool written = Write(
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
    if (written && m_inTransaction) {
        m_keptScores.push_back(score);  // summarized at Commit, with the group's events
    }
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

void SqliteStore::SaveNames(const std::vector<NameRow>& rows) {
    for (const NameRow& row : rows) {
        Write(Statement(*this, "INSERT OR REPLACE INTO names (kind, id, name) VALUES (?, ?, ?)")
                  .Bind(row.kind)
                  .Bind(row.id)
                  .Bind(row.name));
    }
}

void SqliteStore::SaveSession(const SessionRow& row) {
    Write(Statement(*this,
                    "INSERT OR REPLACE INTO sessions (worker_id, desk_address, token_hash,"
                    " token_expires_at, paused, with_clients, wait_list, finished, detached_at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
              .BindKept(row.workerId)
              .BindKept(row.deskAddress)
              .BindKept(row.tokenHash)
              .Bind(static_cast<long long>(row.tokenExpiresAt))
              .Bind(row.paused ? 1LL : 0LL)
              .Bind(row.withClients ? 1LL : 0LL)
              .BindKept(JoinIds(row.waitList))
              .BindKept(JoinFinished(row.finished))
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
        row.finished = SplitFinished(statement.Text(7));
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

std::vector<TicketRow> SqliteStore::OpenTickets() {
    std::vector<TicketRow> rows;
    Statement statement(*this,
                        "SELECT uid, id, name, queue_id, holder, last_queue_id, state, position,"
                        " arrived_at, priority, overtaken_at, chosen_worker, missed_at FROM tickets"
                        " WHERE open = 1"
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
        row.priorityClass = statement.Text(9);
        row.overtakenAt = statement.Int(10);
        row.chosenWorker = statement.Text(11);
        row.missedAt = static_cast<time_t>(statement.Int(12));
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

std::vector<NameRow> SqliteStore::Names() {
    std::vector<NameRow> rows;
    // A database not yet brought to version 6 (read by a report before a server of this version
    // opened it) keeps none.
    if (SchemaVersion() < 6) {
        return rows;
    }
    Statement statement(*this, "SELECT kind, id, name FROM names ORDER BY kind, id");
    while (statement.Next()) {
        rows.push_back({statement.Text(0), statement.Text(1), statement.Text(2)});
    }
    return rows;
}

long long SqliteStore::LastUid() {
    Statement statement(*this, "SELECT COALESCE(MAX(uid), 0) FROM tickets");
    return statement.Next() ? statement.Int(0) : 0;
}

std::vector<TicketEvent> SqliteStore::Events() {
    std::vector<TicketEvent> events;
    ForEachEvent([&events](const TicketEvent& event) { events.push_back(event); });
    return events;
}

std::vector<TicketEvent> SqliteStore::ReadEvents(Statement& statement) {
    std::vector<TicketEvent> events;
    while (statement.Next()) {
        events.push_back({statement.Int(0), statement.Text(1), statement.Text(2), statement.Text(3),
                          static_cast<time_t>(statement.Int(4)), statement.Text(5)});
    }
    return events;
}

std::vector<ScoreRow> SqliteStore::Scores() {
    std::vector<ScoreRow> scores;
    ForEachScore([&scores](const ScoreRow& score) { scores.push_back(score); });
    return scores;
}

void SqliteStore::ForEachEvent(const std::function<void(const TicketEvent&)>& each) {
    Statement statement(*this, m_ticketClasses
                                   ? "SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at,"
                                     " COALESCE(t.priority, '') FROM events e LEFT JOIN tickets t"
                                     " ON t.uid = e.uid ORDER BY e.seq"
                                   : "SELECT uid, kind, queue_id, worker_id, at, '' FROM events"
                                     " ORDER BY seq");
    TicketEvent event;
    while (statement.Next()) {
        event.uid = statement.Int(0);
        event.kind = statement.Text(1);
        event.queueId = statement.Text(2);
        event.workerId = statement.Text(3);
        event.at = static_cast<time_t>(statement.Int(4));
        event.priorityClass = statement.Text(5);
        each(event);
    }
}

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

std::vector<TicketEvent> SqliteStore::EventsOfTicketsBetween(time_t from, time_t to) {
    Statement statement(*this, m_ticketClasses
                                   ? "SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at,"
                                     " COALESCE(t.priority, '') FROM events e LEFT JOIN tickets t"
                                     " ON t.uid = e.uid WHERE e.uid IN (SELECT uid FROM events"
                                     " WHERE at >= ? AND at < ?) ORDER BY e.seq"
                                   : "SELECT uid, kind, queue_id, worker_id, at, '' FROM events"
                                     " WHERE uid IN (SELECT uid FROM events WHERE at >= ? AND"
                                     " at < ?) ORDER BY seq");
    statement.Bind(static_cast<long long>(from)).Bind(RangeEnd(to));
    return ReadEvents(statement);
}

std::vector<ScoreRow> SqliteStore::ScoresBetween(time_t from, time_t to) {
    Statement statement(*this,
                        "SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at"
                        " FROM scores WHERE at >= ? AND at < ? ORDER BY seq");
    statement.Bind(static_cast<long long>(from)).Bind(RangeEnd(to));
    std::vector<ScoreRow> scores;
    while (statement.Next()) {
        scores.push_back({statement.Text(0), statement.Text(1), statement.Text(2),
                          static_cast<int>(statement.Int(3)), static_cast<time_t>(statement.Int(4)),
                          static_cast<time_t>(statement.Int(5)),
                          static_cast<time_t>(statement.Int(6))});
    }
    return scores;
}

size_t SqliteStore::CountReportRows(time_t from, time_t to) {
    size_t summaries = 0;
    if (WholeDays(from, to) && CountSummaryRows(from, to, summaries)) {
        return summaries;
    }
    if (from == 0 && to == 0) {
        Statement all(*this,
                      "SELECT (SELECT COUNT(*) FROM events) + (SELECT COUNT(*) FROM scores)");
        return all.Next() ? static_cast<size_t>(all.Int(0)) : 0;
    }
    Statement range(*this,
                    "SELECT (SELECT COUNT(*) FROM events WHERE uid IN"
                    " (SELECT uid FROM events WHERE at >= ?1 AND at < ?2))"
                    " + (SELECT COUNT(*) FROM scores WHERE at >= ?1 AND at < ?2)");
    range.Bind(static_cast<long long>(from)).Bind(RangeEnd(to));
    return range.Next() ? static_cast<size_t>(range.Int(0)) : 0;
}

}  // namespace qserver
