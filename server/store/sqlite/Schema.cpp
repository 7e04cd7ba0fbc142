#include "store/sqlite/Schema.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

namespace {

// The tables of kSchemaVersion, for a new database. The events and the scores are ordered by seq,
// their rowid: an insert takes one above the largest kept (only the oldest rows are ever deleted,
// PruneHistory), so the order holds, and no AUTOINCREMENT bookkeeping is kept for each. The report
// reads the events of a date range through events_at and the whole life of those tickets through
// events_uid.
const char* const kSchema =
    "CREATE TABLE tickets ("
    " uid INTEGER PRIMARY KEY, id TEXT NOT NULL, name TEXT NOT NULL, queue_id TEXT NOT NULL,"
    " holder TEXT NOT NULL, last_queue_id TEXT NOT NULL, state INTEGER NOT NULL,"
    " position INTEGER NOT NULL, arrived_at INTEGER NOT NULL, open INTEGER NOT NULL,"
    " priority TEXT NOT NULL DEFAULT '', overtaken_at INTEGER NOT NULL DEFAULT -1,"
    " chosen_worker TEXT NOT NULL DEFAULT '', missed_at INTEGER NOT NULL DEFAULT 0);"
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
    // wait_list and finished: the text forms of JoinIds and JoinFinished (Rows.h).
    "CREATE TABLE sessions ("
    " worker_id TEXT PRIMARY KEY, desk_address TEXT NOT NULL, token_hash TEXT NOT NULL,"
    " token_expires_at INTEGER NOT NULL, paused INTEGER NOT NULL, with_clients INTEGER NOT NULL,"
    " wait_list TEXT NOT NULL, finished TEXT NOT NULL, detached_at INTEGER NOT NULL);"
    "CREATE TABLE names ("
    " kind TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (kind, id));"
    // The day summaries (store/DaySummary.h, DaySummaries.cpp); summary_state holds the time
    // zone they were made in, one row once they are made.
    "CREATE TABLE day_summaries ("
    " day INTEGER NOT NULL, hour INTEGER NOT NULL, queue_id TEXT NOT NULL,"
    " worker_id TEXT NOT NULL, ending TEXT NOT NULL, priority TEXT NOT NULL,"
    " arrivals INTEGER NOT NULL, served INTEGER NOT NULL, not_served INTEGER NOT NULL,"
    " first_at INTEGER NOT NULL, last_at INTEGER NOT NULL, waits BLOB NOT NULL,"
    " services BLOB NOT NULL, scores BLOB NOT NULL,"
    " PRIMARY KEY (day, hour, queue_id, worker_id, ending, priority)) WITHOUT ROWID;"
    "CREATE TABLE summary_state (zone TEXT NOT NULL);"

    // The intake's tickets (IntakeTables.cpp): a client's request key finds its ticket.
    "CREATE TABLE intake_tickets ("
    " client TEXT NOT NULL, request_key TEXT NOT NULL, uid INTEGER NOT NULL UNIQUE,"
    " ticket_id TEXT NOT NULL, queue_id TEXT NOT NULL, name TEXT NOT NULL, at INTEGER NOT NULL,"
    " PRIMARY KEY (client, request_key));"
    // The webhooks' outbox (OutboxTable.cpp): AUTOINCREMENT, so that an event's seq (its id) is
    // never given twice, also once every row was delivered and removed.
    "CREATE TABLE webhook_outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, client TEXT NOT NULL, kind TEXT NOT NULL,"
    " uid INTEGER NOT NULL, ticket_id TEXT NOT NULL, queue_id TEXT NOT NULL,"
    " worker_id TEXT NOT NULL, at INTEGER NOT NULL);"
    "CREATE INDEX webhook_outbox_client ON webhook_outbox (client, seq);";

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
// be missing). The table in Schema.h says what each version holds.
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
    {6,
     "CREATE TABLE IF NOT EXISTS names ("
     " kind TEXT NOT NULL, id TEXT NOT NULL, name TEXT NOT NULL, PRIMARY KEY (kind, id));",
     nullptr},
    {7,
     "ALTER TABLE tickets ADD COLUMN priority TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE tickets ADD COLUMN overtaken_at INTEGER NOT NULL DEFAULT -1;"
     "ALTER TABLE tickets ADD COLUMN chosen_worker TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE tickets ADD COLUMN missed_at INTEGER NOT NULL DEFAULT 0;",
     nullptr},
    // The summaries are made from the events when the store opens the database after the step
    // (summary_state has no row yet).
    {8,
     "CREATE TABLE IF NOT EXISTS day_summaries ("
     " day INTEGER NOT NULL, hour INTEGER NOT NULL, queue_id TEXT NOT NULL,"
     " worker_id TEXT NOT NULL, ending TEXT NOT NULL, arrivals INTEGER NOT NULL,"
     " served INTEGER NOT NULL, not_served INTEGER NOT NULL, first_at INTEGER NOT NULL,"
     " last_at INTEGER NOT NULL, waits BLOB NOT NULL, services BLOB NOT NULL,"
     " scores BLOB NOT NULL, PRIMARY KEY (day, hour, queue_id, worker_id, ending))"
     " WITHOUT ROWID;"
     "CREATE TABLE IF NOT EXISTS summary_state (zone TEXT NOT NULL);",
     nullptr},
    {9,
     "CREATE TABLE IF NOT EXISTS intake_tickets ("
     " client TEXT NOT NULL, request_key TEXT NOT NULL, uid INTEGER NOT NULL UNIQUE,"
     " ticket_id TEXT NOT NULL, queue_id TEXT NOT NULL, name TEXT NOT NULL, at INTEGER NOT NULL,"
     " PRIMARY KEY (client, request_key));"
     "CREATE TABLE IF NOT EXISTS webhook_outbox ("
     " seq INTEGER PRIMARY KEY AUTOINCREMENT, client TEXT NOT NULL, kind TEXT NOT NULL,"
     " uid INTEGER NOT NULL, ticket_id TEXT NOT NULL, queue_id TEXT NOT NULL,"
     " worker_id TEXT NOT NULL, at INTEGER NOT NULL);"
     "CREATE INDEX IF NOT EXISTS webhook_outbox_client ON webhook_outbox (client, seq);",
     nullptr},
    // The desk rows per priority class: the summaries are made again from the events (with the
    // class kept with each ticket) when the store opens the database after the step.
    {10,
     "DROP TABLE IF EXISTS day_summaries;"
     "CREATE TABLE day_summaries ("
     " day INTEGER NOT NULL, hour INTEGER NOT NULL, queue_id TEXT NOT NULL,"
     " worker_id TEXT NOT NULL, ending TEXT NOT NULL, priority TEXT NOT NULL,"
     " arrivals INTEGER NOT NULL, served INTEGER NOT NULL, not_served INTEGER NOT NULL,"
     " first_at INTEGER NOT NULL, last_at INTEGER NOT NULL, waits BLOB NOT NULL,"
     " services BLOB NOT NULL, scores BLOB NOT NULL,"
     " PRIMARY KEY (day, hour, queue_id, worker_id, ending, priority)) WITHOUT ROWID;"
     "DELETE FROM summary_state;",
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

}  // namespace

void SqliteStore::LoadEmptySchema() {
    const std::vector<unsigned char>& image = EmptySchemaImage();
    auto* copy =
        image.empty() ? nullptr : static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (!copy) {
        return;
    }
    std::memcpy(copy, image.data(), image.size());
    // SQLite owns the copy from here, also when it refuses it.
    sqlite3_deserialize(m_db, "main", copy, static_cast<sqlite3_int64>(image.size()),
                        static_cast<sqlite3_int64>(image.size()),
                        SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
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

}  // namespace qserver
