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
    // 3: the names of the queues, workers and desks as the configuration gave them (SaveNames).
    "CREATE TABLE names (site text NOT NULL, kind text NOT NULL, id text NOT NULL,"
    " name text NOT NULL, PRIMARY KEY (site, kind, id));",
    // 4: a ticket's priority class and when it was first overtaken (the queue's fairness rule).
    "ALTER TABLE tickets ADD COLUMN priority text NOT NULL DEFAULT '';"
    "ALTER TABLE tickets ADD COLUMN overtaken_at bigint NOT NULL DEFAULT -1;"
    "ALTER TABLE tickets ADD COLUMN chosen_worker text NOT NULL DEFAULT '';"
    "ALTER TABLE tickets ADD COLUMN missed_at bigint NOT NULL DEFAULT 0;",
    // 5: the day summaries of the report (store/DaySummary.h, DaySummaries.cpp), the time zone
    // each site's were made in (a site without a row gets them made when a server opens it), and
    // their functions, in PL/pgSQL so that their statements are planned once a session:
    // summary_merge adds two histograms; summary_add adds figures to a row; summary_event adds
    // an event's figure, its wait or service worked out from the ticket's rows before it (the
    // rules of TicketVisits).
    "CREATE TABLE day_summaries (site text NOT NULL, day integer NOT NULL, hour bigint NOT NULL,"
    " queue_id text NOT NULL, worker_id text NOT NULL, ending text NOT NULL,"
    " arrivals bigint NOT NULL, served bigint NOT NULL, not_served bigint NOT NULL,"
    " first_at bigint NOT NULL, last_at bigint NOT NULL, waits jsonb NOT NULL,"
    " services jsonb NOT NULL, scores jsonb NOT NULL,"
    " PRIMARY KEY (site, day, hour, queue_id, worker_id, ending));"
    "CREATE TABLE summary_state (site text PRIMARY KEY, zone text NOT NULL);"
    "CREATE FUNCTION summary_merge(a jsonb, b jsonb) RETURNS jsonb LANGUAGE plpgsql IMMUTABLE AS"
    " $f$ BEGIN IF b = '{}'::jsonb THEN RETURN a; END IF; IF a = '{}'::jsonb THEN RETURN b;"
    " END IF; RETURN (SELECT jsonb_object_agg(key, total) FROM (SELECT key,"
    " SUM(value::bigint) AS total FROM (SELECT * FROM jsonb_each_text(a) UNION ALL"
    " SELECT * FROM jsonb_each_text(b)) pairs GROUP BY key) sums); END $f$;"
    "CREATE FUNCTION summary_add(p_site text, p_day integer, p_hour bigint, p_queue text,"
    " p_worker text, p_ending text, p_arrivals bigint, p_served bigint, p_not_served bigint,"
    " p_first bigint, p_last bigint, p_waits jsonb, p_services jsonb, p_scores jsonb)"
    " RETURNS void LANGUAGE plpgsql AS $f$ BEGIN"
    " INSERT INTO day_summaries (site, day, hour, queue_id, worker_id, ending, arrivals, served,"
    " not_served, first_at, last_at, waits, services, scores) VALUES (p_site, p_day, p_hour,"
    " p_queue, p_worker, p_ending, p_arrivals, p_served, p_not_served, p_first, p_last, p_waits,"
    " p_services, p_scores)"
    " ON CONFLICT (site, day, hour, queue_id, worker_id, ending) DO UPDATE SET"
    " arrivals = day_summaries.arrivals + excluded.arrivals,"
    " served = day_summaries.served + excluded.served,"
    " not_served = day_summaries.not_served + excluded.not_served,"
    " first_at = CASE WHEN day_summaries.first_at = 0 THEN excluded.first_at"
    " WHEN excluded.first_at = 0 THEN day_summaries.first_at"
    " ELSE LEAST(day_summaries.first_at, excluded.first_at) END,"
    " last_at = GREATEST(day_summaries.last_at, excluded.last_at),"
    " waits = summary_merge(day_summaries.waits, excluded.waits),"
    " services = summary_merge(day_summaries.services, excluded.services),"
    " scores = summary_merge(day_summaries.scores, excluded.scores); END $f$;"
    "CREATE FUNCTION summary_event(p_site text, p_uid bigint, p_at bigint, p_day integer,"
    " p_hour bigint, p_queue text, p_worker text, p_ending text, p_arrivals bigint,"
    " p_served bigint, p_not_served bigint, p_call boolean, p_end boolean)"
    " RETURNS void LANGUAGE plpgsql AS $f$ DECLARE waits jsonb := '{}'; services jsonb := '{}';"
    " BEGIN"
    " IF p_call THEN waits := jsonb_build_object((p_at - COALESCE((SELECT CASE WHEN e.kind IN"
    " ('arrived', 'requeued', 'transferred', 'returned') THEN e.at ELSE 0 END FROM events e"
    " WHERE e.site = p_site AND e.uid = p_uid AND e.kind NOT IN ('called', 'begun')"
    " ORDER BY e.seq DESC LIMIT 1), 0))::text, 1); END IF;"
    " IF p_end THEN services := jsonb_build_object(COALESCE((SELECT CASE WHEN e.kind = 'begun'"
    " THEN p_at - e.at ELSE 0 END FROM events e WHERE e.site = p_site AND e.uid = p_uid"
    " ORDER BY e.seq DESC LIMIT 1), 0)::text, 1); END IF;"
    " PERFORM summary_add(p_site, p_day, p_hour, p_queue, p_worker, p_ending, p_arrivals,"
    " p_served, p_not_served, p_at, p_at, waits, services, '{}'); END $f$;",
    // 6: the intake's tickets (IntakeTables.cpp): a client's request key finds its ticket; and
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
    // 7: the day summaries' desk rows per priority class (day_summaries.priority), their
    // functions with the class; every site's summaries are made again from the events (with the
    // class kept with each ticket) when a server opens it (summary_state emptied).
    "DROP FUNCTION summary_event(text, bigint, bigint, integer, bigint, text, text, text, bigint,"
    " bigint, bigint, boolean, boolean);"
    "DROP FUNCTION summary_add(text, integer, bigint, text, text, text, bigint, bigint, bigint,"
    " bigint, bigint, jsonb, jsonb, jsonb);"
    "DROP TABLE day_summaries;"
    "DELETE FROM summary_state;"
    "CREATE TABLE day_summaries (site text NOT NULL, day integer NOT NULL, hour bigint NOT NULL,"
    " queue_id text NOT NULL, worker_id text NOT NULL, ending text NOT NULL,"
    " priority text NOT NULL, arrivals bigint NOT NULL, served bigint NOT NULL,"
    " not_served bigint NOT NULL, first_at bigint NOT NULL, last_at bigint NOT NULL,"
    " waits jsonb NOT NULL, services jsonb NOT NULL, scores jsonb NOT NULL,"
    " PRIMARY KEY (site, day, hour, queue_id, worker_id, ending, priority));"
    "CREATE FUNCTION summary_add(p_site text, p_day integer, p_hour bigint, p_queue text,"
    " p_worker text, p_ending text, p_priority text, p_arrivals bigint, p_served bigint,"
    " p_not_served bigint, p_first bigint, p_last bigint, p_waits jsonb, p_services jsonb,"
    " p_scores jsonb) RETURNS void LANGUAGE plpgsql AS $f$ BEGIN"
    " INSERT INTO day_summaries (site, day, hour, queue_id, worker_id, ending, priority,"
    " arrivals, served, not_served, first_at, last_at, waits, services, scores) VALUES (p_site,"
    " p_day, p_hour, p_queue, p_worker, p_ending, p_priority, p_arrivals, p_served,"
    " p_not_served, p_first, p_last, p_waits, p_services, p_scores)"
    " ON CONFLICT (site, day, hour, queue_id, worker_id, ending, priority) DO UPDATE SET"
    " arrivals = day_summaries.arrivals + excluded.arrivals,"
    " served = day_summaries.served + excluded.served,"
    " not_served = day_summaries.not_served + excluded.not_served,"
    " first_at = CASE WHEN day_summaries.first_at = 0 THEN excluded.first_at"
    " WHEN excluded.first_at = 0 THEN day_summaries.first_at"
    " ELSE LEAST(day_summaries.first_at, excluded.first_at) END,"
    " last_at = GREATEST(day_summaries.last_at, excluded.last_at),"
    " waits = summary_merge(day_summaries.waits, excluded.waits),"
    " services = summary_merge(day_summaries.services, excluded.services),"
    " scores = summary_merge(day_summaries.scores, excluded.scores); END $f$;"
    "CREATE FUNCTION summary_event(p_site text, p_uid bigint, p_at bigint, p_day integer,"
    " p_hour bigint, p_queue text, p_worker text, p_ending text, p_priority text,"
    " p_arrivals bigint, p_served bigint, p_not_served bigint, p_call boolean, p_end boolean)"
    " RETURNS void LANGUAGE plpgsql AS $f$ DECLARE waits jsonb := '{}'; services jsonb := '{}';"
    " BEGIN"
    " IF p_call THEN waits := jsonb_build_object((p_at - COALESCE((SELECT CASE WHEN e.kind IN"
    " ('arrived', 'requeued', 'transferred', 'returned') THEN e.at ELSE 0 END FROM events e"
    " WHERE e.site = p_site AND e.uid = p_uid AND e.kind NOT IN ('called', 'begun')"
    " ORDER BY e.seq DESC LIMIT 1), 0))::text, 1); END IF;"
    " IF p_end THEN services := jsonb_build_object(COALESCE((SELECT CASE WHEN e.kind = 'begun'"
    " THEN p_at - e.at ELSE 0 END FROM events e WHERE e.site = p_site AND e.uid = p_uid"
    " ORDER BY e.seq DESC LIMIT 1), 0)::text, 1); END IF;"
    " PERFORM summary_add(p_site, p_day, p_hour, p_queue, p_worker, p_ending, p_priority,"
    " p_arrivals, p_served, p_not_served, p_at, p_at, waits, services, '{}'); END $f$;",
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
