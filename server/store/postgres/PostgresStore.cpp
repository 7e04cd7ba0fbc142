#include "store/postgres/PostgresStore.h"

#include <libpq-fe.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Log.h"

namespace qserver {

namespace {

// The first key of every advisory lock of varnet-qserver ("VARN"); the second is the site's
// lease key (from 1), or 0 for the lock that serialises migrations.
constexpr long long kLockClass = 0x5641524E;
// The lease is taken as proven for this much less than kLeaseTimeoutMs after the round trip that
// proved it was sent: room for the clocks of two machines and a late timer.
constexpr int kLeaseMarginMs = 500;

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
    // wait_list and finished: the text forms of JoinIds and JoinFinished (Store.h).
    "CREATE TABLE sessions (site text NOT NULL, worker_id text NOT NULL,"
    " desk_address text NOT NULL, token_hash text NOT NULL, token_expires_at bigint NOT NULL,"
    " paused boolean NOT NULL, with_clients boolean NOT NULL, wait_list text NOT NULL,"
    " finished text NOT NULL, detached_at bigint NOT NULL, PRIMARY KEY (site, worker_id));",
    // 2: the events by time and by ticket, for the removal of old history (PruneHistory).
    "CREATE INDEX events_at ON events (site, at);"
    "CREATE INDEX events_uid ON events (site, uid);",
};
constexpr int kVersion = static_cast<int>(sizeof(kMigrations) / sizeof(kMigrations[0]));

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string Number(long long value) {
    return std::to_string(value);
}

const char* Flag(bool value) {
    return value ? "t" : "f";
}

// libpq's messages span lines (and end with a line break): one line, for the log.
std::string Trimmed(const char* message) {
    std::string text;
    for (const char* at = message ? message : ""; *at; ++at) {
        const bool space = *at == '\n' || *at == '\t' || *at == ' ';
        if (!space || (!text.empty() && text.back() != ' ')) {
            text += space ? ' ' : *at;
        }
    }
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text.empty() ? "no reason given" : text;
}

}  // namespace

// One result of libpq, cleared with the object.
class PostgresStore::Result {
public:
    explicit Result(PGresult* result = nullptr) : m_result(result) {}
    ~Result() { PQclear(m_result); }
    Result(Result&& other) noexcept : m_result(other.m_result) { other.m_result = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&&) = delete;

    bool Ok() const {
        const ExecStatusType status = PQresultStatus(m_result);
        return m_result && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK);
    }
    int Rows() const { return Ok() ? PQntuples(m_result) : 0; }
    std::string Text(int row, int column) const {
        return std::string(PQgetvalue(m_result, row, column),
                           static_cast<size_t>(PQgetlength(m_result, row, column)));
    }
    long long Int(int row, int column) const {
        return std::strtoll(PQgetvalue(m_result, row, column), nullptr, 10);
    }
    bool Bool(int row, int column) const { return PQgetvalue(m_result, row, column)[0] == 't'; }
    std::string Message() const { return Trimmed(PQresultErrorMessage(m_result)); }

private:
    PGresult* m_result;
};

bool PostgresStore::IsConnectionString(const std::string& db) {
    return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0;
}

std::string PostgresStore::PasswordProblem(const std::string& conninfo) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (!options) {
        const std::string reason = error ? Trimmed(error) : "out of memory";
        PQfreemem(error);
        return "the database connection string cannot be read: " + reason;
    }
    bool password = false;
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

PostgresStore::PostgresStore(const std::string& conninfo, const std::string& site)
    : m_site(site), m_clock(SteadyMs) {
    if (!Connect(conninfo, false) || !Migrate()) {
        Close();
        return;
    }
    // Both bounds of the lease: a holder that is silent for longer loses its session.
    const std::string timeout = Number(kLeaseTimeoutMs);
    if (!Run("SELECT set_config('idle_session_timeout', $1, false),"
             " set_config('idle_in_transaction_session_timeout', $1, false)",
             {timeout})
             .Ok()) {
        Close();
        return;
    }
    Run("INSERT INTO sites (site) VALUES ($1) ON CONFLICT (site) DO NOTHING", {m_site});
    const Result key = Run("SELECT lease_key FROM sites WHERE site = $1", {m_site});
    if (key.Rows() != 1) {
        m_error = m_error.empty() ? "the site " + m_site + " cannot be registered" : m_error;
        Close();
        return;
    }
    m_leaseKey = key.Int(0, 0);
}

PostgresStore::PostgresStore(const std::string& conninfo, ForReading, int statementTimeoutMs)
    : m_clock(SteadyMs) {
    if (!Connect(conninfo, true)) {
        Close();
        return;
    }
    if (statementTimeoutMs > 0 &&
        !Run("SELECT set_config('statement_timeout', $1, false)", {Number(statementTimeoutMs)})
             .Ok()) {
        Close();
        return;
    }
    const Result table = Run("SELECT to_regclass('schema_version') IS NOT NULL");
    if (table.Rows() != 1 || !table.Bool(0, 0)) {
        m_error = "the database holds no varnet-qserver tables (no schema_version)";
        Close();
        return;
    }
    const int version = DatabaseVersion();
    if (version != kVersion) {
        m_error = "the database is of schema version " + std::to_string(version) +
                  ", this program reads version " + std::to_string(kVersion) +
                  (version < kVersion ? ": start a varnet-qserver on it to migrate it"
                                      : ": use a newer varnet-qserver");
        Close();
    }
}

PostgresStore::~PostgresStore() {
    Close();
}

void PostgresStore::Close() {
    if (m_conn) {
        PQfinish(m_conn);
        m_conn = nullptr;
    }
    m_leaseHeld = false;
}

bool PostgresStore::Connect(const std::string& conninfo, bool forReading) {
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
    m_conn = PQconnectdbParams(keys, values, 1);
    if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) {
        m_error = "cannot connect to the database: " +
                  (m_conn ? Trimmed(PQerrorMessage(m_conn)) : std::string("out of memory"));
        return false;
    }
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);  // "already exists" and the like
    return true;
}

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

std::vector<std::string> PostgresStore::Sites() {
    std::vector<std::string> sites;
    const Result rows = Run("SELECT site FROM sites ORDER BY site");
    for (int row = 0; row < rows.Rows(); ++row) {
        sites.push_back(rows.Text(row, 0));
    }
    return sites;
}

PostgresStore::Result PostgresStore::Run(const char* sql, const std::vector<std::string>& values) {
    if (!m_conn) {
        m_error = "the connection to the database is closed";
        return Result();
    }
    if (m_interrupted) {
        m_error = "interrupted";
        return Result();
    }
    std::vector<const char*> pointers;
    for (const std::string& value : values) {
        pointers.push_back(value.c_str());
    }
    // Without parameters a text may hold several statements (the migrations).
    Result result(values.empty() ? PQexec(m_conn, sql)
                                 : PQexecParams(m_conn, sql, static_cast<int>(values.size()),
                                                nullptr, pointers.data(), nullptr, nullptr, 0));
    if (!result.Ok()) {
        Fail(result.Message());
    }
    return result;
}

void PostgresStore::Fail(const std::string& what) {
    m_error = what;
    if (m_conn && PQstatus(m_conn) == CONNECTION_BAD) {
        m_error = "the connection to the database was lost: " + what;
        Close();
    }
    Log(LogLevel::Error, "store_error").Add("store", "postgresql").Add("error", m_error);
}

bool PostgresStore::TryLease() {
    if (m_leaseHeld) {
        return HoldsLease();
    }
    const int64_t sent = m_clock();
    const Result taken =
        Run("SELECT pg_try_advisory_lock($1, $2)", {Number(kLockClass), Number(m_leaseKey)});
    if (taken.Rows() == 1 && taken.Bool(0, 0)) {
        m_leaseHeld = true;
        m_leaseProvenAt = sent;
        m_error.clear();
    }
    return m_leaseHeld;
}

bool PostgresStore::HoldsLease(bool roundTrip) {
    if (!m_leaseHeld || !m_conn) {
        return false;
    }
    // A session that the database ended (a restart, pg_terminate_backend) or whose server went
    // away has said so on the socket: that is seen at once, without a round trip.
    pollfd socket{PQsocket(m_conn), POLLIN, 0};
    if (poll(&socket, 1, 0) > 0 &&
        (PQconsumeInput(m_conn) == 0 || PQstatus(m_conn) != CONNECTION_OK)) {
        Fail("the connection to the database was lost: " + Trimmed(PQerrorMessage(m_conn)));
        Close();
        return false;
    }
    const int64_t now = m_clock();
    if (!roundTrip && now - m_leaseProvenAt < kLeaseTimeoutMs - kLeaseMarginMs) {
        return true;
    }
    const Result held = Run(
        "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND classid = $1::bigint::oid"
        " AND objid = $2::bigint::oid AND objsubid = 2 AND pid = pg_backend_pid() AND granted",
        {Number(kLockClass), Number(m_leaseKey)});
    if (held.Rows() == 1 && held.Int(0, 0) == 1) {
        m_leaseProvenAt = now;
        return true;
    }
    if (m_conn) {
        Fail("the lease of site " + m_site + " is no longer held by this server's session");
        Close();
    }
    return false;
}

void PostgresStore::Begin() {
    if (!m_inTransaction) {
        m_inTransaction = true;
        m_writes.clear();
        m_savepoint = SIZE_MAX;
    }
}

void PostgresStore::Savepoint() {
    if (m_inTransaction) {
        m_savepoint = m_writes.size();
        // A command's writes fail only at the commit here (they are sent then): a failure told
        // before belongs to what came before, not to the command that begins. Begin keeps it, so
        // that a read of the state that failed at the start is still seen after the core's first
        // transaction.
        m_error.clear();
    }
}

void PostgresStore::ReleaseSavepoint() {
    m_savepoint = SIZE_MAX;
}

void PostgresStore::RollbackToSavepoint() {
    if (m_savepoint != SIZE_MAX) {
        m_writes.resize(m_savepoint);
    }
    m_savepoint = SIZE_MAX;
}

void PostgresStore::Rollback() {
    m_inTransaction = false;
    m_writes.clear();
    m_savepoint = SIZE_MAX;
}

bool PostgresStore::Commit() {
    if (!m_inTransaction) {
        return true;
    }
    std::vector<KeptWrite> writes;
    writes.swap(m_writes);
    Rollback();
    if (writes.empty()) {
        return true;  // nothing was written
    }
    if (!m_conn) {
        m_error = "the connection to the database is closed";
        return false;
    }
    const int64_t sent = m_clock();
    if (PQenterPipelineMode(m_conn) != 1) {
        Fail("cannot begin a pipeline: " + Trimmed(PQerrorMessage(m_conn)));
        return false;
    }
    auto send = [this](const char* sql, const std::vector<std::string>& values) {
        std::vector<const char*> pointers;
        for (const std::string& value : values) {
            pointers.push_back(value.c_str());
        }
        return PQsendQueryParams(m_conn, sql, static_cast<int>(values.size()), nullptr,
                                 pointers.data(), nullptr, nullptr, 0) == 1;
    };
    bool sentAll = send("BEGIN", {});
    for (const KeptWrite& write : writes) {
        sentAll = sentAll && send(write.sql, write.values);
    }
    sentAll = sentAll && send("COMMIT", {}) && PQpipelineSync(m_conn) == 1;
    // The results: one (then a null) per query, BEGIN first and COMMIT last, then the
    // synchronisation. After a failure the rest of the pipeline is skipped (aborted).
    const size_t queries = writes.size() + 2;
    size_t query = 0;
    bool committed = false;
    std::string failure = sentAll ? "" : Trimmed(PQerrorMessage(m_conn));
    for (size_t nulls = 0; sentAll && nulls <= queries;) {
        PGresult* raw = PQgetResult(m_conn);
        if (!raw) {
            ++query;
            ++nulls;
            if (PQstatus(m_conn) == CONNECTION_BAD) {
                break;
            }
            continue;
        }
        const Result result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_PIPELINE_SYNC) {
            break;
        }
        if (status == PGRES_FATAL_ERROR && failure.empty()) {
            failure = result.Message();
        }
        if (query == queries - 1 && status == PGRES_COMMAND_OK &&
            std::strcmp(PQcmdStatus(raw), "COMMIT") == 0) {
            committed = true;
        }
        if (PQstatus(m_conn) == CONNECTION_BAD) {
            break;
        }
    }
    if (m_conn && PQstatus(m_conn) != CONNECTION_BAD) {
        PQexitPipelineMode(m_conn);
    }
    if (committed) {
        if (m_leaseHeld) {
            m_leaseProvenAt = sent;
        }
        return true;
    }
    Fail("commit: " + (failure.empty() ? std::string("no answer to COMMIT") : failure));
    // An explicit transaction that failed stays open, aborted, after the pipeline.
    if (m_conn && PQtransactionStatus(m_conn) != PQTRANS_IDLE) {
        Run("ROLLBACK");
    }
    return false;
}

void PostgresStore::Keep(const char* sql, std::vector<std::string> values) {
    values.insert(values.begin(), m_site);
    if (m_inTransaction) {
        m_writes.push_back({sql, std::move(values)});
    } else {
        Run(sql, values);
    }
}

void PostgresStore::SaveTicket(const TicketRow& row) {
    Keep(
        "INSERT INTO tickets (site, uid, id, name, queue_id, holder, last_queue_id, state,"
        " position, arrived_at, open) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, true)"
        " ON CONFLICT (site, uid) DO UPDATE SET id = EXCLUDED.id, name = EXCLUDED.name,"
        " queue_id = EXCLUDED.queue_id, holder = EXCLUDED.holder,"
        " last_queue_id = EXCLUDED.last_queue_id, state = EXCLUDED.state,"
        " position = EXCLUDED.position, arrived_at = EXCLUDED.arrived_at, open = true",
        {Number(row.uid), row.id, row.name, row.queueId, row.holder, row.lastQueueId,
         Number(row.state), Number(row.position), Number(static_cast<long long>(row.arrivedAt))});
}

void PostgresStore::CloseTicket(long long uid) {
    Keep("UPDATE tickets SET open = false WHERE site = $1 AND uid = $2", {Number(uid)});
}

void PostgresStore::AddEvent(const TicketEvent& event) {
    Keep(
        "INSERT INTO events (site, uid, kind, queue_id, worker_id, at)"
        " VALUES ($1, $2, $3, $4, $5, $6)",
        {Number(event.uid), event.kind, event.queueId, event.workerId,
         Number(static_cast<long long>(event.at))});
}

void PostgresStore::AddScore(const ScoreRow& score) {
    Keep(
        "INSERT INTO scores (site, worker_id, ticket_id, queue_id, score, begin_at, end_at, at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {score.workerId, score.ticketId, score.queueId, Number(score.score),
         Number(static_cast<long long>(score.begin)), Number(static_cast<long long>(score.end)),
         Number(static_cast<long long>(score.at))});
}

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

std::vector<TicketRow> PostgresStore::OpenTickets() {
    std::vector<TicketRow> rows;
    const Result result =
        Run("SELECT uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at"
            " FROM tickets WHERE site = $1 AND open ORDER BY holder, queue_id, position, uid",
            {m_site});
    for (int i = 0; i < result.Rows(); ++i) {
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
        rows.push_back(std::move(row));
    }
    return rows;
}

template <typename Number>
std::map<std::string, Number> PostgresStore::QueueNumbers(const char* sql) {
    std::map<std::string, Number> numbers;
    const Result result = Run(sql, {m_site});
    for (int i = 0; i < result.Rows(); ++i) {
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

long long PostgresStore::LastUid() {
    const Result result =
        Run("SELECT COALESCE(MAX(uid), 0) FROM tickets WHERE site = $1", {m_site});
    return result.Rows() == 1 ? result.Int(0, 0) : 0;
}

std::vector<TicketEvent> PostgresStore::EventRows(const Result& result) {
    std::vector<TicketEvent> events;
    for (int i = 0; i < result.Rows(); ++i) {
        events.push_back({result.Int(i, 0), result.Text(i, 1), result.Text(i, 2), result.Text(i, 3),
                          static_cast<time_t>(result.Int(i, 4))});
    }
    return events;
}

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

std::vector<TicketEvent> PostgresStore::Events() {
    return EventRows(
        Run("SELECT uid, kind, queue_id, worker_id, at FROM events WHERE site = $1 ORDER BY seq",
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
    return EventRows(
        Run("SELECT uid, kind, queue_id, worker_id, at FROM events WHERE site = $1"
            " AND uid IN (SELECT uid FROM events WHERE site = $1 AND at >= $2"
            " AND ($3::bigint = 0 OR at < $3::bigint)) ORDER BY seq",
            {m_site, Number(from), Number(to)}));
}

std::vector<ScoreRow> PostgresStore::ScoresBetween(time_t from, time_t to) {
    return ScoreRows(
        Run("SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at FROM scores"
            " WHERE site = $1 AND at >= $2 AND ($3::bigint = 0 OR at < $3::bigint) ORDER BY seq",
            {m_site, Number(from), Number(to)}));
}

size_t PostgresStore::CountReportRows(time_t from, time_t to) {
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

size_t PostgresStore::PruneHistory(time_t before, size_t maxRows) {
    if (m_inTransaction || maxRows == 0) {
        return 0;
    }
    // One statement, so one transaction: the tickets of the oldest maxRows events that may go
    // (so that a batch reads a bounded part of a long backlog), oldest first, as many as fit in
    // maxRows events (the first one always), with their events and rows; then the oldest scores,
    // by seq (written in the order of their times), in what is left of maxRows.
    const Result result = Run(
        "WITH oldest AS ("
        "  SELECT e.uid, e.seq FROM events e WHERE e.site = $1 AND e.at < $2"
        "  AND NOT EXISTS (SELECT 1 FROM tickets t WHERE t.site = $1 AND t.uid = e.uid AND t.open)"
        "  AND NOT EXISTS (SELECT 1 FROM events l WHERE l.site = $1 AND l.uid = e.uid"
        "   AND l.at >= $2)"
        "  ORDER BY e.at LIMIT $3::bigint),"
        " old AS (SELECT o.uid, MIN(o.seq) AS first, (SELECT COUNT(*) FROM events c"
        "  WHERE c.site = $1 AND c.uid = o.uid) AS events FROM oldest o GROUP BY o.uid),"
        " counted AS (SELECT uid, events, SUM(events) OVER (ORDER BY first) AS upto FROM old),"
        " chosen AS (SELECT uid, events FROM counted WHERE upto <= $3::bigint OR upto = events),"
        " gone_events AS (DELETE FROM events e USING chosen c"
        "  WHERE e.site = $1 AND e.uid = c.uid RETURNING 1),"
        " gone_tickets AS (DELETE FROM tickets t USING chosen c"
        "  WHERE t.site = $1 AND t.uid = c.uid AND NOT t.open"
        "  AND t.uid < (SELECT MAX(uid) FROM tickets WHERE site = $1) RETURNING 1),"
        " gone_scores AS (DELETE FROM scores WHERE seq IN (SELECT seq FROM"
        "  (SELECT seq, at FROM scores WHERE site = $1 ORDER BY seq"
        "   LIMIT GREATEST(0, $3::bigint - (SELECT COALESCE(SUM(events), 0) FROM chosen)::bigint))"
        "   head"
        "  WHERE at < $2) RETURNING 1)"
        " SELECT (SELECT COUNT(*) FROM gone_events) + (SELECT COUNT(*) FROM gone_tickets)"
        " + (SELECT COUNT(*) FROM gone_scores)",
        {m_site, Number(static_cast<long long>(before)), Number(static_cast<long long>(maxRows))});
    return result.Rows() == 1 ? static_cast<size_t>(result.Int(0, 0)) : 0;
}

}  // namespace qserver
