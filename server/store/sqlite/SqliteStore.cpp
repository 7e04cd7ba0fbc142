#include "store/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "base/Log.h"

namespace qserver {

// How long a statement waits for a lock another connection holds (a report, a backup).
constexpr int kBusyTimeoutMs = 2000;

// One prepared statement; parameters are bound by position (from 1), never spliced into SQL.
class SqliteStore::Statement {
public:
    // Prepared once per store, on first use, and kept: a command runs the same few statements,
    // and preparing them again each time costs more than running them. sql must be a literal
    // (statements are kept by its address).
    Statement(SqliteStore& store, const char* sql) : m_store(store), m_sql(sql) {
        sqlite3_stmt*& kept = store.m_statements[sql];
        if (!kept && store.m_db &&
            sqlite3_prepare_v2(store.m_db, sql, -1, &kept, nullptr) != SQLITE_OK) {
            store.Fail("prepare", sqlite3_errcode(store.m_db));
            kept = nullptr;
        }
        m_stmt = kept;
    }
    ~Statement() {
        if (m_stmt) {
            sqlite3_reset(m_stmt);
            sqlite3_clear_bindings(m_stmt);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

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
        if (!m_stmt) {
            return false;
        }
        // A long step is stopped by the progress handler, a short one here.
        const int rc = m_store.m_interrupted ? SQLITE_INTERRUPT : sqlite3_step(m_stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
            m_store.Fail("read", rc);
        }
        return rc == SQLITE_ROW;
    }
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
    sqlite3_stmt* m_stmt = nullptr;
    int m_bound = 0;
};

namespace {

// Opens a connection to the database at path with flags; null with error set when it cannot.
sqlite3* OpenDatabase(const std::string& path, int flags, std::string& error) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
        error = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

}  // namespace

// The checkpoint thread: its own connection to the file, woken after a commit that left the log
// kCheckpointPages longer than at the last wake. A passive checkpoint copies what it can without
// waiting for the writer (which never waits for it either); once the whole log is in the file,
// the writer's next transaction starts the log from its beginning again. Under a load that never
// pauses, commits land during every checkpoint and the log would never start again: past
// kRestartPages the thread asks for a restart checkpoint, which waits (at most kRestartWaitMs)
// for the writer to be between transactions and holds the next one back while it copies the few
// pages the passive checkpoint left and syncs: one short wait of one turn, far apart.
class SqliteStore::Checkpointer {
public:
    // Opens the connection; Error says why when it could not (the store then checkpoints nothing
    // and the log grows: the server says so and goes on).
    explicit Checkpointer(const std::string& path) {
        m_db = OpenDatabase(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, m_error);
        if (!m_db) {
            return;
        }
        sqlite3_busy_timeout(m_db, kRestartWaitMs);
        m_thread = std::thread([this] { Run(); });
    }
    ~Checkpointer() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        sqlite3_close(m_db);
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    bool IsOpen() const { return m_db != nullptr; }
    const std::string& Error() const { return m_error; }
    // After a commit, on the committing thread, with the log's length: never waits for a
    // checkpoint under way.
    void Committed(int pages) {
        if (pages < m_wakeAt - kCheckpointPages) {
            m_wakeAt = kCheckpointPages;  // the log started again
        }
        if (pages < m_wakeAt) {
            return;
        }
        m_wakeAt = pages + kCheckpointPages;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_wanted = true;
        }
        m_wake.notify_one();
    }
    uint64_t Done() const { return m_done.load(); }
    // A log this long is restarted by the committing connection (the store's wal hook).
    static constexpr int kForcedRestartPages = 3 * kCheckpointPages;

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_wanted || m_stopping; });
            if (m_stopping) {
                return;
            }
            m_wanted = false;
            lock.unlock();
            int logPages = 0;
            int copied = 0;
            int rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages,
                                               &copied);
            if (rc == SQLITE_OK && logPages >= kRestartPages) {
                rc = sqlite3_wal_checkpoint_v2(m_db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                               nullptr);
            }
            if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
                Log(LogLevel::Error, "store_error")
                    .Add("during", "checkpoint")
                    .Add("error", sqlite3_errmsg(m_db));
            }
            ++m_done;
            lock.lock();
        }
    }

    static constexpr int kRestartPages = 2 * kCheckpointPages;
    static constexpr int kRestartWaitMs = 100;

    sqlite3* m_db = nullptr;
    std::string m_error;
    int m_wakeAt = kCheckpointPages;  // the committing thread's
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_wanted = false;
    bool m_stopping = false;
    std::atomic<uint64_t> m_done{0};
    std::thread m_thread;
};

namespace {

// The end of a range for the reads: to, or after every time when it is 0.
long long RangeEnd(time_t to) {
    return to == 0 ? std::numeric_limits<long long>::max() : static_cast<long long>(to);
}

// The tables of kSchemaVersion, for a new database. The events and the scores are ordered by seq,
// their rowid: an insert takes one above the largest kept (only the oldest rows are ever deleted,
// PruneHistory), so the order holds, and no AUTOINCREMENT bookkeeping is kept for each. The report
// reads the events of a date range through events_at and the whole life of those tickets through
// events_uid.
const char* const kSchema =
    "CREATE TABLE tickets ("
    " uid INTEGER PRIMARY KEY, id TEXT NOT NULL, name TEXT NOT NULL, queue_id TEXT NOT NULL,"
    " holder TEXT NOT NULL, last_queue_id TEXT NOT NULL, state INTEGER NOT NULL,"
    " position INTEGER NOT NULL, arrived_at INTEGER NOT NULL, open INTEGER NOT NULL);"
    "CREATE TABLE events ("
    " seq INTEGER PRIMARY KEY, uid INTEGER NOT NULL, kind TEXT NOT NULL,"
    " queue_id TEXT NOT NULL, worker_id TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX events_at ON events (at);"
    "CREATE INDEX events_uid ON events (uid);"
    "CREATE TABLE scores ("
    " seq INTEGER PRIMARY KEY, worker_id TEXT NOT NULL, ticket_id TEXT NOT NULL,"
    " queue_id TEXT NOT NULL, score INTEGER NOT NULL, begin_at INTEGER NOT NULL,"
    " end_at INTEGER NOT NULL, at INTEGER NOT NULL);"
    "CREATE TABLE counters ("
    " queue_id TEXT PRIMARY KEY, number INTEGER NOT NULL);"
    "CREATE TABLE queue_states ("
    " queue_id TEXT PRIMARY KEY, state INTEGER NOT NULL);"
    // wait_list and finished: the text forms of JoinIds and JoinFinished (Store.h).
    "CREATE TABLE sessions ("
    " worker_id TEXT PRIMARY KEY, desk_address TEXT NOT NULL, token_hash TEXT NOT NULL,"
    " token_expires_at INTEGER NOT NULL, paused INTEGER NOT NULL, with_clients INTEGER NOT NULL,"
    " wait_list TEXT NOT NULL, finished TEXT NOT NULL, detached_at INTEGER NOT NULL);";

}  // namespace

std::string JoinIds(const std::vector<std::string>& ids) {
    std::string text;
    for (const std::string& id : ids) {
        text += text.empty() ? "" : ",";
        text += id;
    }
    return text;
}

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

namespace {

// Version 4's step: a done list entry "client:queue" gets ":1" when the worker's score of that
// client is kept, else ":0". An entry with its third part already is left as it is.
bool MarkScoredServices(sqlite3* db, std::string& error) {
    sqlite3_stmt* sessions = nullptr;
    sqlite3_stmt* scored = nullptr;
    sqlite3_stmt* update = nullptr;
    bool ok = sqlite3_prepare_v2(db, "SELECT worker_id, finished FROM sessions", -1, &sessions,
                                 nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db,
                                 "SELECT EXISTS (SELECT 1 FROM scores WHERE worker_id = ? AND"
                                 " ticket_id = ?)",
                                 -1, &scored, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, "UPDATE sessions SET finished = ? WHERE worker_id = ?", -1,
                                 &update, nullptr) == SQLITE_OK;
    std::vector<std::pair<std::string, std::string>> rows;  // worker, finished
    while (ok && sqlite3_step(sessions) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(sessions, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(sessions, 1)));
    }
    for (const auto& [worker, finished] : rows) {
        std::vector<std::string> entries = SplitIds(finished);
        for (std::string& entry : entries) {
            if (!ok || std::count(entry.begin(), entry.end(), ':') != 1) {
                continue;
            }
            const std::string client = entry.substr(0, entry.find(':'));
            sqlite3_bind_text(scored, 1, worker.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(scored, 2, client.c_str(), -1, SQLITE_TRANSIENT);
            ok = sqlite3_step(scored) == SQLITE_ROW;
            entry += ok && sqlite3_column_int(scored, 0) != 0 ? ":1" : ":0";
            sqlite3_reset(scored);
        }
        const std::string joined = JoinIds(entries);
        sqlite3_bind_text(update, 1, joined.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, worker.c_str(), -1, SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
    }
    if (!ok) {
        error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(sessions);
    sqlite3_finalize(scored);
    sqlite3_finalize(update);
    return ok;
}

// The step that brings a database of version - 1 to version: its SQL, then its code (either may
// be missing). The table in Store.h says what each version holds.
struct Migration {
    int version;
    const char* sql;
    bool (*code)(sqlite3* db, std::string& error);
};

const Migration kMigrations[] = {
    {2,
     "CREATE TABLE events_next ("
     " seq INTEGER PRIMARY KEY, uid INTEGER NOT NULL, kind TEXT NOT NULL,"
     " queue_id TEXT NOT NULL, worker_id TEXT NOT NULL, at INTEGER NOT NULL);"
     "INSERT INTO events_next SELECT seq, uid, kind, queue_id, worker_id, at FROM events;"
     "DROP TABLE events;"
     "ALTER TABLE events_next RENAME TO events;"
     "CREATE TABLE scores_next ("
     " seq INTEGER PRIMARY KEY, worker_id TEXT NOT NULL, ticket_id TEXT NOT NULL,"
     " queue_id TEXT NOT NULL, score INTEGER NOT NULL, begin_at INTEGER NOT NULL,"
     " end_at INTEGER NOT NULL, at INTEGER NOT NULL);"
     "INSERT INTO scores_next"
     " SELECT seq, worker_id, ticket_id, queue_id, score, begin_at, end_at, at FROM scores;"
     "DROP TABLE scores;"
     "ALTER TABLE scores_next RENAME TO scores;",
     nullptr},
    {3,
     "CREATE TABLE IF NOT EXISTS sessions ("
     " worker_id TEXT PRIMARY KEY, desk_address TEXT NOT NULL, token_hash TEXT NOT NULL,"
     " token_expires_at INTEGER NOT NULL, paused INTEGER NOT NULL, with_clients INTEGER NOT NULL,"
     " wait_list TEXT NOT NULL, finished TEXT NOT NULL, detached_at INTEGER NOT NULL);",
     nullptr},
    {4, nullptr, MarkScoredServices},
    {5,
     "CREATE INDEX IF NOT EXISTS events_at ON events (at);"
     "CREATE INDEX IF NOT EXISTS events_uid ON events (uid);",
     nullptr},
};
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == kSchemaVersion - 1,
              "every version above 1 has its step");

// The bytes of an empty database at kSchemaVersion, made once per process; empty when SQLite could
// not make them (each database in memory then makes its tables itself).
const std::vector<unsigned char>& EmptySchemaImage() {
    static const std::vector<unsigned char> image = [] {
        std::vector<unsigned char> bytes;
        sqlite3* db = nullptr;
        const std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
        if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) == SQLITE_OK &&
            sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, version.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            sqlite3_int64 size = 0;
            unsigned char* serialized = sqlite3_serialize(db, "main", &size, 0);
            if (serialized) {
                bytes.assign(serialized, serialized + size);
                sqlite3_free(serialized);
            }
        }
        sqlite3_close(db);
        return bytes;
    }();
    return image;
}

// Gives db (just opened in memory) a copy of the empty schema; where that fails, db stays empty.
void LoadEmptySchema(sqlite3* db) {
    const std::vector<unsigned char>& image = EmptySchemaImage();
    auto* copy =
        image.empty() ? nullptr : static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (!copy) {
        return;
    }
    std::memcpy(copy, image.data(), image.size());
    // SQLite owns the copy from here, also when it refuses it.
    sqlite3_deserialize(db, "main", copy, static_cast<sqlite3_int64>(image.size()),
                        static_cast<sqlite3_int64>(image.size()),
                        SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
}

}  // namespace
std::string JoinFinished(const std::vector<FinishedRow>& finished) {
    std::vector<std::string> items;
    for (const FinishedRow& service : finished) {
        items.push_back(service.client + ":" + service.queue + (service.scored ? ":1" : ":0"));
    }
    return JoinIds(items);
}

std::vector<FinishedRow> SplitFinished(const std::string& text) {
    std::vector<FinishedRow> finished;
    for (const std::string& item : SplitIds(text)) {
        const size_t first = item.find(':');
        const size_t second = item.rfind(':');
        if (first != std::string::npos && second != first) {
            finished.push_back({item.substr(0, first), item.substr(first + 1, second - first - 1),
                                item.substr(second + 1) == "1"});
        }
    }
    return finished;
}

SqliteStore::SqliteStore(const std::string& path, size_t maxBytes, Durability durability) {
    const std::string name = path.empty() ? ":memory:" : path;
    // The store is used by one thread only: the connection needs no locking of its own.
    m_db = OpenDatabase(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        m_error);
    if (!m_db) {
        return;
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    // A database in memory starts as a copy of the empty schema made once per process: the
    // tests and the fuzz targets open thousands, and making the tables costs more than what they
    // then do. Where the copy cannot be had, Migrate makes the tables.
    if (path.empty()) {
        LoadEmptySchema(m_db);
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
            m_checkpointer = std::make_unique<Checkpointer>(path);
            if (m_checkpointer->IsOpen()) {
                // The log file is cut back to 16 MiB when it starts again after a long run.
                Exec("PRAGMA wal_autocheckpoint = 0; PRAGMA journal_size_limit = 16777216");
                // After each commit: wakes the checkpoint thread once the log is long.
                auto onCommit = [](void* checkpointer, sqlite3* db, const char*, int pages) {
                    static_cast<Checkpointer*>(checkpointer)->Committed(pages);
                    if (pages >= Checkpointer::kForcedRestartPages) {
                        // The thread's restart found the writer busy every time (a load that
                        // never pauses, many pages per commit): the committing connection,
                        // between two transactions now, restarts the log itself; the passive
                        // checkpoints left it the last pages to copy.
                        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr,
                                                  nullptr);
                    }
                    return SQLITE_OK;
                };
                sqlite3_wal_hook(m_db, onCommit, m_checkpointer.get());
            } else {
                Log(LogLevel::Warn, "store_error")
                    .Add("during", "checkpoint thread start")
                    .Add("error", m_checkpointer->Error())
                    .Add("effect", "SQLite checkpoints inside the commits");
                m_checkpointer.reset();
            }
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
    if (!Migrate()) {
        CloseDatabase();
    }
}

SqliteStore::SqliteStore(const std::string& path, ForReading) {
    m_db = OpenDatabase(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, m_error);
    if (!m_db) {
        return;
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_progress_handler(
        m_db, 1000,
        [](void* store) { return static_cast<SqliteStore*>(store)->m_interrupted ? 1 : 0; }, this);
    std::string unusable = CheckFile(false);
    if (unusable.empty()) {
        unusable = CheckVersion();
    }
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
    sqlite3_stmt* check = nullptr;
    const int prepared = sqlite3_prepare_v2(m_db, "PRAGMA quick_check", -1, &check, nullptr);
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

int SqliteStore::SchemaVersion() {
    Statement statement(*this, "PRAGMA user_version");
    return statement.Next() ? static_cast<int>(statement.Int(0)) : 0;
}

std::string SqliteStore::CheckVersion() {
    const int version = SchemaVersion();
    if (version > kSchemaVersion) {
        return "the database has schema version " + std::to_string(version) +
               ", newer than this server's " + std::to_string(kSchemaVersion) +
               ": it was written by a newer varnet-qserver; run that one, or restore a backup "
               "made by this one";
    }
    return {};
}

int SqliteStore::UnnumberedVersion() {
    Statement tables(*this,
                     "SELECT COUNT(*), COALESCE(SUM(name = 'tickets'), 0),"
                     " COALESCE(SUM(name = 'events' AND sql LIKE '%AUTOINCREMENT%'), 0)"
                     " FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!tables.Next() || tables.Int(0) == 0) {
        return 0;
    }
    if (tables.Int(1) == 0) {
        return -1;  // tables, but not ours
    }
    return tables.Int(2) != 0 ? 1 : 2;
}

bool SqliteStore::Migrate() {
    m_error = CheckVersion();
    if (!m_error.empty()) {
        return false;
    }
    int version = SchemaVersion();
    if (version == 0) {
        version = UnnumberedVersion();
    }
    if (version < 0) {
        m_error =
            "the database holds tables of another program (no tickets table): not a "
            "varnet-qserver database";
        return false;
    }
    if (version == 0) {
        return Step(kSchema, nullptr, kSchemaVersion);
    }
    const int from = version;
    for (const Migration& step : kMigrations) {
        if (step.version > version) {
            if (!Step(step.sql, step.code, step.version)) {
                m_error = "cannot bring the database from schema version " +
                          std::to_string(version) + " to " + std::to_string(step.version) + ": " +
                          m_error;
                return false;
            }
            version = step.version;
        }
    }
    if (version != from) {
        Log(LogLevel::Info, "schema_migrated")
            .Add("store", "sqlite")
            .Add("from", from)
            .Add("to", version);
    }
    return true;
}

bool SqliteStore::Step(const char* sql, bool (*code)(sqlite3*, std::string&), int version) {
    // The step and its new number in one transaction: a step that fails leaves the database at
    // the version before it, to be tried again at the next start.
    const std::string number = "PRAGMA user_version = " + std::to_string(version);
    bool ok = Exec("BEGIN IMMEDIATE") && (!sql || Exec(sql));
    std::string error;
    if (ok && code && !code(m_db, error)) {
        m_error = error;
        ok = false;
    }
    ok = ok && Exec(number.c_str()) && Exec("COMMIT");
    if (!ok && sqlite3_get_autocommit(m_db) == 0) {
        const std::string failure = m_error;
        Exec("ROLLBACK");
        m_error = failure;
    }
    return ok;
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
    sqlite3_busy_timeout(m_db, 0);
    char* message = nullptr;
    std::string error;
    if (sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, &message) != SQLITE_OK) {
        error = message ? message : sqlite3_errmsg(m_db);
        sqlite3_free(message);
    } else {
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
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

int SqliteStore::Control(const char* sql, const char* what) {
    Statement statement(*this, sql);
    const int injected = m_fault ? m_fault(statement.Sql()) : SQLITE_OK;
    const int rc = injected != SQLITE_OK ? injected : statement.Run();
    if (rc != SQLITE_DONE) {
        Fail(what, rc);
    }
    return rc;
}

bool SqliteStore::TransactionAlive() const {
    return m_open && m_db && sqlite3_get_autocommit(m_db) == 0;
}

bool SqliteStore::Write(Statement& statement) {
    if (m_inTransaction && (m_failed || (m_inSavepoint && m_savepointFailed))) {
        return false;
    }
    if (m_inTransaction && !m_open) {
        if (Control("BEGIN IMMEDIATE", "begin") != SQLITE_DONE) {
            m_failed = true;
            m_savepointFailed = m_inSavepoint;
            return false;
        }
        m_open = true;
    }
    if (m_inSavepoint && !m_savepointOpen) {
        if (Control("SAVEPOINT command", "savepoint") != SQLITE_DONE) {
            m_savepointFailed = true;
            m_failed = !TransactionAlive();
            return false;
        }
        m_savepointOpen = true;
    }
    const int injected = m_fault ? m_fault(statement.Sql()) : SQLITE_OK;
    const int rc = injected != SQLITE_OK ? injected : statement.Run();
    if (rc != SQLITE_DONE) {
        Fail("write", rc);
        if (m_inSavepoint) {
            // The savepoint is taken back alone, unless the database ended the transaction.
            m_savepointFailed = true;
            m_failed = !TransactionAlive();
        } else {
            m_failed = m_inTransaction;
        }
        return false;
    }
    return true;
}

void SqliteStore::RollbackOpen() {
    // After some failures (a full disk, an I/O error) SQLite has rolled the transaction back on
    // its own already.
    // Not through the fault seam: a rollback that did not run would leave the transaction open.
    if (TransactionAlive()) {
        Statement rollback(*this, "ROLLBACK");
        const int rc = rollback.Run();
        if (rc != SQLITE_DONE) {
            Fail("rollback", rc);
        }
    }
    m_open = false;
    m_inSavepoint = m_savepointOpen = m_savepointFailed = false;
}

void SqliteStore::Begin() {
    if (!m_inTransaction) {
        m_inTransaction = true;
        m_open = false;
        m_failed = false;
        m_inSavepoint = m_savepointOpen = m_savepointFailed = false;
        m_error.clear();
    }
}

void SqliteStore::Savepoint() {
    if (m_inTransaction) {
        ReleaseSavepoint();
        m_inSavepoint = true;
        m_savepointOpen = false;
        m_savepointFailed = false;
        m_error.clear();
    }
}

void SqliteStore::ReleaseSavepoint() {
    if (!m_inSavepoint) {
        return;
    }
    m_inSavepoint = false;
    if (m_savepointFailed) {
        m_failed = true;  // its writes stay, and with them their failure
    } else if (m_savepointOpen && !m_failed &&
               Control("RELEASE command", "release") != SQLITE_DONE) {
        m_failed = true;
    }
    m_savepointOpen = false;
}

void SqliteStore::RollbackToSavepoint() {
    if (!m_inSavepoint) {
        return;
    }
    m_inSavepoint = false;
    if (m_savepointOpen && !m_failed) {
        // ROLLBACK TO leaves the savepoint open, empty; the RELEASE ends it.
        if (!TransactionAlive() || Control("ROLLBACK TO command", "rollback to") != SQLITE_DONE ||
            Control("RELEASE command", "release") != SQLITE_DONE) {
            m_failed = true;
        }
    }
    m_savepointOpen = false;
    m_savepointFailed = false;
}

bool SqliteStore::Commit() {
    if (!m_inTransaction) {
        return true;
    }
    ReleaseSavepoint();
    m_inTransaction = false;
    if (m_failed) {
        RollbackOpen();
        return false;
    }
    if (!m_open) {
        return true;  // nothing was written
    }
    if (Control("COMMIT", "commit") != SQLITE_DONE) {
        RollbackOpen();
        return false;
    }
    m_open = false;
    return true;
}

void SqliteStore::Rollback() {
    if (m_inTransaction) {
        m_inTransaction = false;
        RollbackOpen();
    }
}

uint64_t SqliteStore::Checkpoints() const {
    return m_checkpointer ? m_checkpointer->Done() : 0;
}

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

void SqliteStore::CloseTicket(long long uid) {
    Write(Statement(*this, "UPDATE tickets SET open = 0 WHERE uid = ?").Bind(uid));
}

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

void SqliteStore::SaveSession(const SessionRow& row) {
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
              .Bind(JoinFinished(row.finished))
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
                          static_cast<time_t>(statement.Int(4))});
    }
    return events;
}

std::vector<ScoreRow> SqliteStore::Scores() {
    std::vector<ScoreRow> scores;
    ForEachScore([&scores](const ScoreRow& score) { scores.push_back(score); });
    return scores;
}

void SqliteStore::ForEachEvent(const std::function<void(const TicketEvent&)>& each) {
    Statement statement(*this,
                        "SELECT uid, kind, queue_id, worker_id, at FROM events ORDER BY seq");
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
    Statement statement(*this,
                        "SELECT uid, kind, queue_id, worker_id, at FROM events WHERE uid IN"
                        " (SELECT uid FROM events WHERE at >= ? AND at < ?) ORDER BY seq");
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

size_t SqliteStore::PruneHistory(time_t before, size_t maxRows) {
    if (m_inTransaction || !m_db || maxRows == 0) {
        return 0;
    }
    m_error.clear();
    // The tickets to remove, oldest first, read whole before anything is deleted.
    std::vector<long long> uids;
    size_t events = 0;
    {
        Statement old(*this,
                      "SELECT e.uid FROM events e WHERE e.at < ?1"
                      " AND NOT EXISTS (SELECT 1 FROM tickets t WHERE t.uid = e.uid AND t.open = 1)"
                      " AND NOT EXISTS (SELECT 1 FROM events l WHERE l.uid = e.uid AND l.at >= ?1)"
                      " ORDER BY e.at");
        old.Bind(static_cast<long long>(before));
        std::set<long long> seen;
        while (events < maxRows && old.Next()) {
            const long long uid = old.Int(0);
            if (!seen.insert(uid).second) {
                continue;
            }
            Statement count(*this, "SELECT COUNT(*) FROM events WHERE uid = ?");
            const size_t its = count.Bind(uid).Next() ? static_cast<size_t>(count.Int(0)) : 0;
            if (events > 0 && events + its > maxRows) {
                break;
            }
            uids.push_back(uid);
            events += its;
        }
    }
    if (!m_error.empty()) {
        return 0;  // a read failed
    }
    size_t removed = 0;
    Begin();
    for (long long uid : uids) {
        if (!Write(Statement(*this, "DELETE FROM events WHERE uid = ?").Bind(uid))) {
            break;
        }
        removed += static_cast<size_t>(sqlite3_changes(m_db));
        if (!Write(Statement(*this,
                             "DELETE FROM tickets WHERE uid = ? AND open = 0"
                             " AND uid < (SELECT MAX(uid) FROM tickets)")
                       .Bind(uid))) {
            break;
        }
        removed += static_cast<size_t>(sqlite3_changes(m_db));
    }
    // The scores are written in the order of their times: the oldest by seq are the oldest, so
    // only the first rows need a look (the table has no index of the times).
    if (events < maxRows &&
        Write(Statement(*this,
                        "DELETE FROM scores WHERE seq IN (SELECT seq FROM"
                        " (SELECT seq, at FROM scores ORDER BY seq LIMIT ?) WHERE at < ?)")
                  .Bind(static_cast<long long>(maxRows - events))
                  .Bind(static_cast<long long>(before)))) {
        removed += static_cast<size_t>(sqlite3_changes(m_db));
    }
    return Commit() ? removed : 0;
}

std::vector<TicketEvent> Store::EventsOfTicketsBetween(time_t from, time_t to) {
    const long long end = RangeEnd(to);
    std::vector<TicketEvent> events = Events();
    std::set<long long> inRange;
    for (const TicketEvent& event : events) {
        if (event.at >= from && event.at < end) {
            inRange.insert(event.uid);
        }
    }
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&inRange](const TicketEvent& event) {
                                    return inRange.count(event.uid) == 0;
                                }),
                 events.end());
    return events;
}

size_t Store::CountReportRows(time_t from, time_t to) {
    if (from == 0 && to == 0) {
        return Events().size() + Scores().size();
    }
    return EventsOfTicketsBetween(from, to).size() + ScoresBetween(from, to).size();
}

std::vector<ScoreRow> Store::ScoresBetween(time_t from, time_t to) {
    const long long end = RangeEnd(to);
    std::vector<ScoreRow> scores = Scores();
    scores.erase(std::remove_if(scores.begin(), scores.end(),
                                [from, end](const ScoreRow& score) {
                                    return score.at < from || score.at >= end;
                                }),
                 scores.end());
    return scores;
}

namespace {

// Writes the whole database of source into the file at path (made empty, mode 0600: it holds the
// clients' names) and leaves it a single file, checked; false with the reason in error.
bool CopyInto(sqlite3* source, const std::string& path, std::string& error) {
    sqlite3* copy = nullptr;
    if (sqlite3_open_v2(path.c_str(), &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = "cannot open " + path + ": " + (copy ? sqlite3_errmsg(copy) : "out of memory");
        sqlite3_close(copy);
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
    if (!backup) {
        error = sqlite3_errmsg(copy);
        sqlite3_close(copy);
        return false;
    }
    // All pages in one step: one read transaction, so one consistent snapshot, which in WAL mode
    // never holds up the server's writes. Busy only while another connection recovers the log:
    // tried again for up to 10 s.
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 200; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            break;
        }
        sqlite3_sleep(50);
    }
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) {
        error = std::string("cannot read the database: ") + sqlite3_errstr(rc) + " (" +
                sqlite3_errmsg(copy) + ")";
        sqlite3_close(copy);
        return false;
    }
    // The copy carries the source's WAL mark: back to a rollback journal, so that the file alone
    // is the whole database.
    std::string verdict;
    sqlite3_stmt* check = nullptr;
    if (sqlite3_exec(copy, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr) ==
            SQLITE_OK &&
        sqlite3_prepare_v2(copy, "PRAGMA quick_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(check, 0);
        verdict = text ? reinterpret_cast<const char*>(text) : "";
    } else {
        verdict = sqlite3_errmsg(copy);
    }
    sqlite3_finalize(check);
    sqlite3_close(copy);
    if (verdict != "ok") {
        error = "the copy fails its check: " + verdict;
        return false;
    }
    return true;
}

// Flushes the file (or directory) at path to the disk; false with errno set when it could not.
bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return synced;
}

}  // namespace

bool BackupSqliteDatabase(const std::string& from, const std::string& to, std::string& error) {
    char fromReal[PATH_MAX];
    char toReal[PATH_MAX];
    if (!::realpath(from.c_str(), fromReal)) {
        error = from + ": " + std::strerror(errno);
        return false;
    }
    if (::realpath(to.c_str(), toReal) && std::strcmp(fromReal, toReal) == 0) {
        error = "the backup " + to + " is the database itself";
        return false;
    }
    sqlite3* source = nullptr;
    if (sqlite3_open_v2(from.c_str(), &source, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        error = from + ": " + (source ? sqlite3_errmsg(source) : "out of memory");
        sqlite3_close(source);
        return false;
    }
    sqlite3_busy_timeout(source, kBusyTimeoutMs);
    const size_t slash = to.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    const std::string partial = to + ".partial-" + std::to_string(::getpid());
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot write " + partial + ": " + std::strerror(errno);
        sqlite3_close(source);
        return false;
    }
    ::close(fd);
    bool ok = CopyInto(source, partial, error);
    sqlite3_close(source);
    if (ok && !SyncPath(partial, O_RDONLY)) {
        error = "cannot sync " + partial + ": " + std::strerror(errno);
        ok = false;
    }
    if (ok && ::rename(partial.c_str(), to.c_str()) != 0) {
        error = "cannot rename " + partial + " to " + to + ": " + std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        for (const char* suffix : {"", "-journal"}) {
            ::unlink((partial + suffix).c_str());
        }
        return false;
    }
    if (!SyncPath(folder, O_RDONLY | O_DIRECTORY)) {
        error = "cannot sync the folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace qserver
