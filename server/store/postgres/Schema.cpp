// PostgresStore's schema: the tables of every version, and the migrations that bring a database
// to this server's version when a store opens it.
#include <string>

#include "base/Log.h"
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

namespace {

// Migration N (from 0) takes the schema from version N to N + 1; appended, never changed.
const char* const kMigrations[] = {
    // 1: the tables of SqliteStore, each row with its site; the sites with their lease keys.
    "CREATE TABLE sites (site text PRIMARY KEY, lease_key serial UNIQUE NOT NULL);"
    "CREATE TABLE tickets (site text NOT NULL, uid bigint NOT NULL, id text NOT NULL,"
    " name text NOT NULL, queue_id text NOT NULL, holder text NOT NULL,"
    " last_queue_id text NOT NULL, state bigint NOT NULL, position bigint NOT NULL,"
    " arrived_at bigint NOT NULL, open boolean NOT NULL, PRIMARY KEY (site, uid));"
    "CREATE INDEX tickets_open ON tickets (site) WHERE open;"
    // events and scores keep their order by seq: a site has one writer at a time.
    "CREATE TABLE events (seq bigserial PRIMARY KEY, site text NOT NULL, uid bigint NOT NULL,"
    " kind text NOT NULL, queue_id text NOT NULL, worker_id text NOT NULL, at bigint NOT NULL);"
    "CREATE INDEX events_site ON events (site, seq);"
    "CREATE TABLE scores (seq bigserial PRIMARY KEY, site text NOT NULL,"
    " worker_id text NOT NULL, ticket_id text NOT NULL, queue_id text NOT NULL,"
    " score integer NOT NULL, begin_at bigint NOT NULL, end_at bigint NOT NULL,"
    " at bigint NOT NULL);"
    "CREATE INDEX scores_site ON scores (site, seq);"
    "CREATE TABLE counters (site text NOT NULL, queue_id text NOT NULL,"
    " number integer NOT NULL, PRIMARY KEY (site, queue_id));"
    "CREATE TABLE queue_states (site text NOT NULL, queue_id text NOT NULL,"
    " state bigint NOT NULL, PRIMARY KEY (site, queue_id));"
    // wait_list and finished: the text forms of JoinIds and JoinFinished (Rows.h).
    "CREATE TABLE sessions (site text NOT NULL, worker_id text NOT NULL,"
    " desk_address text NOT NULL, token_hash text NOT NULL, token_expires_at bigint NOT NULL,"
    " paused boolean NOT NULL, with_clients boolean NOT NULL, wait_list text NOT NULL,"
    " finished text NOT NULL, detached_at bigint NOT NULL, PRIMARY KEY (site, worker_id));",
    // 2: the events by time and by ticket, for the removal of old history (PruneHistory).
    "CREATE INDEX events_at ON events (site, at);"
    "CREATE INDEX events_uid ON events (site, uid);",
    // 3: the intake's tickets (IntakeTables.cpp): a client's request key finds its ticket; and
    // the webhooks' outbox.
    "CREATE TABLE intake_tickets (site text NOT NULL, client text NOT NULL,"
    " request_key text NOT NULL, uid bigint NOT NULL, ticket_id text NOT NULL,"
    " queue_id text NOT NULL, name text NOT NULL, at bigint NOT NULL,"
    " PRIMARY KEY (site, client, request_key), UNIQUE (site, uid));"
    // The webhooks' outbox (OutboxTable.cpp): a sequence never gives a seq twice.
    "CREATE TABLE webhook_outbox (seq bigserial PRIMARY KEY, site text NOT NULL,"
    " client text NOT NULL, kind text NOT NULL, uid bigint NOT NULL, ticket_id text NOT NULL,"
    " queue_id text NOT NULL, worker_id text NOT NULL, at bigint NOT NULL);"
    "CREATE INDEX webhook_outbox_client ON webhook_outbox (site, client, seq);",
};
constexpr int kVersion = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));

}  // namespace

bool PostgresStore::Migrate() {
    if (!Run("BEGIN").Ok() ||
        !Run("SELECT pg_advisory_xact_lock($1, 0)", {Number(kLockClass)}).Ok() ||
        !Run("CREATE TABLE IF NOT EXISTS schema_version (version integer NOT NULL)").Ok()) {
        return false;
    }
    Result stored = Run("SELECT version FROM schema_version");
    if (!stored.Ok()) {
        return false;
    }
    int version = 0;
    if (stored.Rows() == 0) {
        Run("INSERT INTO schema_version (version) VALUES (0)");
    } else {
        version = static_cast<int>(stored.Int(0, 0));
    }
    if (version > kVersion) {
        m_error = "the database is of schema version " + std::to_string(version) +
                  ", newer than this server's " + std::to_string(kVersion) +
                  ": use a newer varnet-qserver";
        Run("ROLLBACK");
        return false;
    }
    for (; version < kVersion; ++version) {
        if (!Run(kMigrations[version]).Ok() ||
            !Run("UPDATE schema_version SET version = $1", {Number(version + 1)}).Ok()) {
            m_error = "migration to schema version " + std::to_string(version + 1) +
                      " failed: " + m_error;
            Run("ROLLBACK");
            return false;
        }
        Log(LogLevel::Info, "schema_migrated").Add("store", "postgresql").Add("to", version + 1);
    }
    return Run("COMMIT").Ok();
}

int PostgresStore::SchemaVersion() {
    return kVersion;
}

int PostgresStore::DatabaseVersion() {
    const Result version = Run("SELECT version FROM schema_version");
    return version.Rows() == 1 ? static_cast<int>(version.Int(0, 0)) : 0;
}

}  // namespace qserver
