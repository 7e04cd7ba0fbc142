/*
 * Holds one libpq connection and turns the store's rows into SQL and back. Reads go through Run,
 * which sends at once and takes the site among its values; writes go through Keep, which is given
 * the values after the site and fills in $1 itself. Failures end up in m_error, and a lost
 * connection is closed, after which Run refuses further statements. Either constructor leaves the
 * store closed with the reason in m_error when it cannot finish. Rows are read by column position,
 * so each SELECT and the code that reads its result must change together.
 */
#include "store/postgres/PostgresStore.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "base/SteadyClock.h"
#include "store/postgres/Result.h"

namespace qserver {

namespace {

// Parameters are sent as text, and these are PostgreSQL's own spellings of a boolean.
const char* Flag(bool value) {
    return value ? "t" : "f";
}

}  // namespace

// Searching backwards from position 0 can match only at the start, so this is a prefix test. Only
// the URI forms count: "host=db dbname=q" gives false.
bool PostgresStore::IsConnectionString(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

// Returns an empty string when there is nothing to object to, else the message for the user. The
// parsing is libpq's own, so URIs and keyword strings are both understood. It fills in only what
// the string itself says: a password from the environment or a password file is not reported.
std::string PostgresStore::PasswordProblem(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        // The text is copied before PQfreemem releases libpq's buffer. The pointer stays null when
        // even the message could not be allocated.
        const std::string reason = error ? Trimmed(error) : "out of memory";
        PQfreemem(error);
        return "the database connection string cannot be read: " + reason;
    }
    bool password = false;
    // The array ends with an entry whose keyword is null. Options that the string does not set
    // have a null val, hence the test before it is read; an empty password counts as none.
    for (const PQconninfoOption* option = options; option->keyword; ++option) {
        if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val) {
            password = true;
        }
    }
    PQconninfoFree(options);
    return password ? "the database connection string holds a password: it would be seen in the "
                      "process list; put it in a password file (PGPASSFILE, ~/.pgpass or "
                      "passfile= in the string) and leave it out of the string"
                    : "";
}

// Opens the store for a server, in an order that matters: the tables must exist before the site is
// registered, and the site's row before its lease key can be read. The lease itself is not taken
// here but by TryLease.
PostgresStore::PostgresStore(const std::string& conninfo, const std::string& site)
    : m_site(site), m_clock(SteadyMs) {
    if (!Connect(conninfo, false) || !Migrate()) {
        Close();
        return;
    }
    // Both bounds of the lease: a holder that is silent for longer loses its session.
    const std::string timeout = Number(kLeaseTimeoutMs);
    // set_config takes a bound parameter, which SET does not. The last argument, false, makes the
    // setting last for the session instead of the transaction. A bare number is in milliseconds.
    if (!Run("SELECT set_config('idle_session_timeout', $1, false),"
             " set_config('idle_in_transaction_session_timeout', $1, false)",
             {timeout})
             .Ok()) {
        Close();
        return;
    }
    // A site already registered keeps its row, and with it the lease key that other servers of the
    // site use. The result is not looked at here, because the read that follows shows whether the
    // row is there.
    Run("INSERT INTO sites (site) VALUES ($1) ON CONFLICT (site) DO NOTHING", {m_site});
    const Result key = Run("SELECT lease_key FROM sites WHERE site = $1", {m_site});
    if (key.Rows() != 1) {
        // An error already told by Run says more than this general one, so it is kept.
        m_error = m_error.empty() ? "the site " + m_site + " cannot be registered" : m_error;
        Close();
        return;
    }
    // Advisory locks are named by numbers, so the site's name cannot serve itself; Lease.cpp locks
    // on this key.
    m_leaseKey = key.Int(0, 0);
    // Comes last because it needs the migrated tables and may read all the site's events and
    // scores to build the summaries. It leaves its own reason in m_error.
    if (!PrepareSummaries()) {
        Close();
    }
}

// Opens the database for reading only: it registers no site, reads no lease key and migrates
// nothing. The schema must therefore already be exactly the version this program knows.
PostgresStore::PostgresStore(const std::string& conninfo, ForReading, int statementTimeoutMs)
    : m_clock(SteadyMs) {
    if (!Connect(conninfo, true)) {
        Close();
        return;
    }
    // With 0 no limit is set here and the session keeps the one it has.
    if (statementTimeoutMs > 0 &&
        !Run("SELECT set_config('statement_timeout', $1, false)", {Number(statementTimeoutMs)})
             .Ok()) {
        Close();
        return;
    }
    // to_regclass gives NULL for a table that does not exist, where selecting from it would be an
    // error. So a foreign or empty database gets the plain message below, and the version is asked
    // only when its table is there.
    const Result table = Run("SELECT to_regclass('schema_version') IS NOT NULL");
    if (table.Rows() != 1 || !table.Bool(0, 0)) {
        m_error = "the database holds no varnet-qserver tables (no schema_version)";
        Close();
        return;
    }
    const int version = DatabaseVersion();
    // Older and newer are both refused, with different advice: a database at version 6 read by a
    // program at 7 must be migrated, while one at 8 needs a newer program.
    if (version != SchemaVersion()) {
        m_error = "the database is of schema version " + std::to_string(version) +
                  ", this program reads version " + std::to_string(SchemaVersion()) +
                  (version < SchemaVersion() ? ": start a varnet-qserver on it to migrate it"
                                             : ": use a newer varnet-qserver");
        Close();
    }
}

PostgresStore::~PostgresStore() {
    Close();
}

// May be called again on a closed store, as the destructor does after a failed constructor.
void PostgresStore::Close() {
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
    // The advisory lock belongs to the session and ends with it, so the flag must not outlive the
    // connection.
    m_leaseHeld = false;
}

bool PostgresStore::Connect(const std::string& conninfo, bool forReading) {
    // Also clears an error left from before, as the answer is empty when the string is acceptable.
    // A string holding a password is refused before any connection is tried.
    m_error = PasswordProblem(conninfo);
    if (!m_error.empty()) {
        return false;
    }
    // Defaults before the string, which overrides them: a server on another machine that stops
    // answering ends a round trip within seconds rather than the kernel's minutes, so that a lost
    // database is seen while the lease's bound still holds.
    const char* keys[] = {"fallback_application_name",
                          "client_encoding",
                          "connect_timeout",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "options",
                          "dbname",
                          nullptr};
    // Paired with keys by position, both ending in null. An idle connection whose peer has
    // vanished is probed after 2 seconds and then at 1-second intervals, and given up after 2
    // unanswered probes, so after about 4 seconds. Sent data may stay unacknowledged for 3000
    // milliseconds.
    const char* values[] = {"varnet-qserver",
                            "UTF8",
                            "5",
                            "2",
                            "1",
                            "2",
                            "3000",
                            forReading ? "-c default_transaction_read_only=on" : "",
                            conninfo.c_str(),
                            nullptr};
    // The 1 lets dbname hold a whole connection string. Later entries win over earlier ones, so
    // dbname must stay last for the string to override the defaults.
    m_conn = PQconnectdbParams(keys, values, 1);
    // A failed attempt still returns a connection object, which holds the message and must be
    // freed: the constructors call Close when this returns false. Null means only that memory ran
    // out.
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        m_error = "cannot connect to the database: " +
                  (m_conn ? Trimmed(PQerrorMessage(m_conn)) : std::string("out of memory"));
        return false;
    }
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);  // "already exists" and the like
    return true;
}

std::vector<std::string> PostgresStore::Sites() {
    std::vector<std::string> sites;
    const Result rows = Run("SELECT site FROM sites ORDER BY site");
    for (int row = 0; row < rows.Rows(); ++row) {
        sites.push_back(rows.Text(row, 0));
    }
    return sites;
}

// Sends one statement and waits for its result. A success leaves m_error as it was, so an error
// from an earlier statement can still be seen after several calls; MakeSummaries relies on that
// after its reads.
PostgresStore::Result PostgresStore::Run(const char* sql, const std::vector<std::string>& values) {
    if (!m_conn) {
        m_error = "the connection to the database is closed";
        return Result();
    }
    // Checked before sending, so no new statement starts once the flag is set. Like the closed
    // connection above, this sets m_error without a line in the log.
    if (m_interrupted) {
        m_error = "interrupted";
        return Result();
    }
    // These point into the strings of values, which must stay unchanged until the statement has
    // been sent.
    std::vector<const char*> pointers;
    for (const std::string& value : values) {
        pointers.push_back(value.c_str());
    }
    // Without parameters a text may hold several statements (the migrations).
    Result result(values.empty() ? PQexec(m_conn, sql)
                                 : PQexecParams(m_conn, sql, static_cast<int>(values.size()),
                                                nullptr, pointers.data(), nullptr, nullptr, 0));
    if (!result.Ok()) {
        // Fail may close the connection, so m_conn can be null once Run returns. The result can
        // still be read, as libpq keeps it apart from its connection.
        Fail(result.Message());
    }
    return result;
}

// An error in the SQL itself leaves the connection in use; only one that libpq reports as broken
// is closed, which also drops the lease flag. The log line comes last so that it carries the final
// wording.
void PostgresStore::Fail(const std::string& what) {
    m_error = what;
    if (m_conn && PQstatus(m_conn) == CONNECTION_BAD) {
        m_error = "the connection to the database was lost: " + what;
        Close();
    }
    Log(LogLevel::Error, "store_error").Add("store", "postgresql").Add("error", m_error);
}

// Writes the whole row, whether the ticket is new or known. Both branches set open to true, so
// saving a ticket that was closed opens it again.
void PostgresStore::SaveTicket(const TicketRow& row) {
    Keep(
        "INSERT INTO tickets (site, uid, id, name, queue_id, holder, last_queue_id, state,"
        " position, arrived_at, priority, overtaken_at, chosen_worker, missed_at, open)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, true)"
        " ON CONFLICT (site, uid) DO UPDATE SET id = EXCLUDED.id, name = EXCLUDED.name,"
        " queue_id = EXCLUDED.queue_id, holder = EXCLUDED.holder,"
        " last_queue_id = EXCLUDED.last_queue_id, state = EXCLUDED.state,"
        " position = EXCLUDED.position, arrived_at = EXCLUDED.arrived_at,"
        " priority = EXCLUDED.priority, overtaken_at = EXCLUDED.overtaken_at,"
        " chosen_worker = EXCLUDED.chosen_worker, missed_at = EXCLUDED.missed_at, open = true",
        {Number(row.uid), row.id, row.name, row.queueId, row.holder, row.lastQueueId,
         Number(row.state), Number(row.position), Number(static_cast<long long>(row.arrivedAt)),
         row.priorityClass, Number(row.overtakenAt), row.chosenWorker,
         Number(static_cast<long long>(row.missedAt))});
}

// The row is kept and only marked: events still take their priority from it, and LastUid still
// counts its uid.
void PostgresStore::CloseTicket(long long uid) {
    Keep("UPDATE tickets SET open = false WHERE site = $1 AND uid = $2", {Number(uid)});
}

void PostgresStore::AddEvent(const TicketEvent& event) {
    // Must come before the event's own row. The summary is worked out from the rows already
    // written, and a call's wait, say, must not find that same call among the ticket's past
    // events.
    Summarize(event);
    Keep(
        "INSERT INTO events (site, uid, kind, queue_id, worker_id, at)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {Number(event.uid), event.kind, event.queueId, event.workerId,
         Number(static_cast<long long>(event.at))});
}

// The score is kept twice: counted into its day's histogram, and as a row of its own from which
// MakeSummaries can count again.
void PostgresStore::AddScore(const ScoreRow& score) {
    Summarize(score);
    Keep(
        "INSERT INTO scores (site, worker_id, ticket_id, queue_id, score, begin_at, end_at, at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {score.workerId, score.ticketId, score.queueId, Number(score.score),
         Number(static_cast<long long>(score.begin)), Number(static_cast<long long>(score.end)),
         Number(static_cast<long long>(score.at))});
}

// Replaces the number instead of adding to it: the caller passes the new value, so 12 after 11
// stores 12.
void PostgresStore::SetCounter(const std::string& queueId, int number) {
    Keep(
        "INSERT INTO counters (site, queue_id, number) VALUES ($1, $2, $3)"
        " ON CONFLICT (site, queue_id) DO UPDATE SET number = EXCLUDED.number",
        {queueId, Number(number)});
}

void PostgresStore::SetQueueState(const std::string& queueId, unsigned state) {
    Keep(
        "INSERT INTO queue_states (site, queue_id, state) VALUES ($1, $2, $3)"
        " ON CONFLICT (site, queue_id) DO UPDATE SET state = EXCLUDED.state",
        {queueId, Number(state)});
}

// Adds or renames the given entries and leaves all others in place, so a name that is missing from
// rows is not removed. If a kind and id occur twice, the later name stays.
void PostgresStore::SaveNames(const std::vector<NameRow>& rows) {
    for (const NameRow& row : rows) {
        Keep(
            "INSERT INTO names (site, kind, id, name) VALUES ($1, $2, $3, $4)"
            " ON CONFLICT (site, kind, id) DO UPDATE SET name = EXCLUDED.name",
            {row.kind, row.id, row.name});
    }
}

// One row per worker and site, replaced as a whole on the next save. The two lists are flattened
// to text by JoinIds and JoinFinished; Sessions reads them back with SplitIds and SplitFinished,
// so each pair must agree on its format.
void PostgresStore::SaveSession(const SessionRow& row) {
    Keep(
        "INSERT INTO sessions (site, worker_id, desk_address, token_hash, token_expires_at,"
        " paused, with_clients, wait_list, finished, detached_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)"
        " ON CONFLICT (site, worker_id) DO UPDATE SET desk_address = EXCLUDED.desk_address,"
        " token_hash = EXCLUDED.token_hash, token_expires_at = EXCLUDED.token_expires_at,"
        " paused = EXCLUDED.paused, with_clients = EXCLUDED.with_clients,"
        " wait_list = EXCLUDED.wait_list, finished = EXCLUDED.finished,"
        " detached_at = EXCLUDED.detached_at",
        {row.workerId, row.deskAddress, row.tokenHash,
         Number(static_cast<long long>(row.tokenExpiresAt)), Flag(row.paused),
         Flag(row.withClients), JoinIds(row.waitList), JoinFinished(row.finished),
         Number(static_cast<long long>(row.detachedAt))});
}

void PostgresStore::DeleteSession(const std::string& workerId) {
    Keep("DELETE FROM sessions WHERE site = $1 AND worker_id = $2", {workerId});
}

// Rows come grouped by holder and queue, then by position within them; the uid settles equal
// positions, so the order is the same at each read.
std::vector<TicketRow> PostgresStore::OpenTickets() {
    std::vector<TicketRow> rows;
    const Result result =
        Run("SELECT uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at,"
            " priority, overtaken_at, chosen_worker, missed_at FROM tickets WHERE site = $1 AND "
            "open ORDER BY "
            "holder, "
            "queue_id, position, uid",
            {m_site});
    for (int i = 0; i < result.Rows(); ++i) {
        // The numbers follow the SELECT above, whose column order differs from that of
        // SaveTicket's INSERT.
        TicketRow row;
        row.uid = result.Int(i, 0);
        row.id = result.Text(i, 1);
        row.name = result.Text(i, 2);
        row.queueId = result.Text(i, 3);
        row.holder = result.Text(i, 4);
        row.lastQueueId = result.Text(i, 5);
        row.state = static_cast<unsigned>(result.Int(i, 6));
        row.position = result.Int(i, 7);
        row.arrivedAt = static_cast<time_t>(result.Int(i, 8));
        row.priorityClass = result.Text(i, 9);
        row.overtakenAt = result.Int(i, 10);
        row.chosenWorker = result.Text(i, 11);
        row.missedAt = static_cast<time_t>(result.Int(i, 12));
        rows.push_back(std::move(row));
    }
    return rows;
}

// The query must select the queue's id first and its number second, and take the site as its only
// parameter. Inside this template Number is the type parameter, which hides the function of that
// name used elsewhere for values.
template <typename Number>
std::map<std::string, Number> PostgresStore::QueueNumbers(const char* sql) {
    std::map<std::string, Number> numbers;
    const Result result = Run(sql, {m_site});
    for (int i = 0; i < result.Rows(); ++i) {
        // The database's number is narrowed to the caller's type: int for counters, unsigned for
        // states.
        numbers[result.Text(i, 0)] = static_cast<Number>(result.Int(i, 1));
    }
    return numbers;
}

std::map<std::string, int> PostgresStore::Counters() {
    return QueueNumbers<int>("SELECT queue_id, number FROM counters WHERE site = $1");
}

std::map<std::string, unsigned> PostgresStore::QueueStates() {
    return QueueNumbers<unsigned>("SELECT queue_id, state FROM queue_states WHERE site = $1");
}

// The counterpart of SaveSession, column by column, in order of worker.
std::vector<SessionRow> PostgresStore::Sessions() {
    std::vector<SessionRow> rows;
    const Result result =
        Run("SELECT worker_id, desk_address, token_hash, token_expires_at, paused,"
            " with_clients, wait_list, finished, detached_at FROM sessions WHERE site = $1"
            " ORDER BY worker_id",
            {m_site});
    for (int i = 0; i < result.Rows(); ++i) {
        SessionRow row;
        row.workerId = result.Text(i, 0);
        row.deskAddress = result.Text(i, 1);
        row.tokenHash = result.Text(i, 2);
        row.tokenExpiresAt = static_cast<time_t>(result.Int(i, 3));
        row.paused = result.Bool(i, 4);
        row.withClients = result.Bool(i, 5);
        row.waitList = SplitIds(result.Text(i, 6));
        row.finished = SplitFinished(result.Text(i, 7));
        row.detachedAt = static_cast<time_t>(result.Int(i, 8));
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<NameRow> PostgresStore::Names() {
    std::vector<NameRow> rows;
    // A database not yet brought to version 3 (read by a report before a server of this version
    // opened it) keeps none.
    if (DatabaseVersion() < 3) {
        return rows;
    }
    const Result result =
        Run("SELECT kind, id, name FROM names WHERE site = $1 ORDER BY kind, id", {m_site});
    for (int i = 0; i < result.Rows(); ++i) {
        rows.push_back({result.Text(i, 0), result.Text(i, 1), result.Text(i, 2)});
    }
    return rows;
}

// Looks at closed tickets as well as open ones, so a uid once given to a stored ticket stays below
// or at the answer. A site without tickets gives 0.
long long PostgresStore::LastUid() {
    const Result result =
        Run("SELECT COALESCE(MAX(uid), 0) FROM tickets WHERE site = $1", {m_site});
    return result.Rows() == 1 ? result.Int(0, 0) : 0;
}

// Expects uid, kind, queue, worker, time and priority, in that order. The priority is not a column
// of events: the queries join it from tickets.
std::vector<TicketEvent> PostgresStore::EventRows(const Result& result) {
    std::vector<TicketEvent> events;
    for (int i = 0; i < result.Rows(); ++i) {
        events.push_back({result.Int(i, 0), result.Text(i, 1), result.Text(i, 2), result.Text(i, 3),
                          static_cast<time_t>(result.Int(i, 4)), result.Text(i, 5)});
    }
    return events;
}

// Expects the seven columns in the order that Scores and ScoresBetween select them.
std::vector<ScoreRow> PostgresStore::ScoreRows(const Result& result) {
    std::vector<ScoreRow> scores;
    for (int i = 0; i < result.Rows(); ++i) {
        scores.push_back({result.Text(i, 0), result.Text(i, 1), result.Text(i, 2),
                          static_cast<int>(result.Int(i, 3)), static_cast<time_t>(result.Int(i, 4)),
                          static_cast<time_t>(result.Int(i, 5)),
                          static_cast<time_t>(result.Int(i, 6))});
    }
    return scores;
}

// Ordered by seq, the order of writing, because TicketVisits follows each ticket from event to
// event. The LEFT JOIN keeps events whose ticket has no row, with an empty priority.
std::vector<TicketEvent> PostgresStore::Events() {
    return EventRows(
        Run("SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at, COALESCE(t.priority, '')"
            " FROM events e LEFT JOIN tickets t ON t.site = e.site AND t.uid = e.uid"
            " WHERE e.site = $1 ORDER BY e.seq",
            {m_site}));
}

std::vector<ScoreRow> PostgresStore::Scores() {
    return ScoreRows(
        Run("SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at FROM scores"
            " WHERE site = $1 ORDER BY seq",
            {m_site}));
}

// The report's reads over [$2, $3), where $3 = 0 is no end.
std::vector<TicketEvent> PostgresStore::EventsOfTicketsBetween(time_t from, time_t to) {
    // The inner query picks the tickets with at least one event in the range, the outer one reads
    // all their events, also those outside it. A ticket that arrived at 90 and was called at 110
    // comes with both events for the range from 100, so its wait of 20 can be worked out.
    // MakeSummaries then leaves out the events outside the range.
    return EventRows(
        Run("SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at, COALESCE(t.priority, '')"
            " FROM events e LEFT JOIN tickets t ON t.site = e.site AND t.uid = e.uid"
            " WHERE e.site = $1 AND e.uid IN (SELECT uid FROM events WHERE site = $1 AND at >= $2"
            " AND ($3::bigint = 0 OR at < $3::bigint)) ORDER BY e.seq",
            {m_site, Number(from), Number(to)}));
}

// Unlike events, a score stands alone, so only those given within the range are read.
std::vector<ScoreRow> PostgresStore::ScoresBetween(time_t from, time_t to) {
    return ScoreRows(
        Run("SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at FROM scores"
            " WHERE site = $1 AND at >= $2 AND ($3::bigint = 0 OR at < $3::bigint) ORDER BY seq",
            {m_site, Number(from), Number(to)}));
}

// Tells how many rows a report over the range would read. For whole days that is the number of
// summary rows, if CountSummaryRows can answer, which needs summaries made in the current zone.
size_t PostgresStore::CountReportRows(time_t from, time_t to) {
    size_t summaries = 0;
    if (WholeDays(from, to) && CountSummaryRows(from, to, summaries)) {
        return summaries;
    }
    // Otherwise events and scores are counted under the same conditions as EventsOfTicketsBetween
    // and ScoresBetween. If a ticket has 5 events and only 1 lies in the range, all 5 count. With
    // both bounds 0 everything is wanted, and the inner query is spared.
    const Result result = from == 0 && to == 0
                              ? Run("SELECT (SELECT count(*) FROM events WHERE site = $1)"
                                    " + (SELECT count(*) FROM scores WHERE site = $1)",
                                    {m_site})
                              : Run("SELECT (SELECT count(*) FROM events WHERE site = $1 AND uid IN"
                                    " (SELECT uid FROM events WHERE site = $1 AND at >= $2"
                                    " AND ($3::bigint = 0 OR at < $3::bigint)))"
                                    " + (SELECT count(*) FROM scores WHERE site = $1 AND at >= $2"
                                    " AND ($3::bigint = 0 OR at < $3::bigint))",
                                    {m_site, Number(from), Number(to)});
    return result.Rows() == 1 ? static_cast<size_t>(result.Int(0, 0)) : 0;
}

}  // namespace qserver
