#include "store/postgres/PostgresStore.h"

#include <libpq-fe.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/Log.h"
#include "store/postgres/Result.h"

namespace qserver {

namespace {

int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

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

PostgresStore::PostgresStore(const std::string& conninfo, ForReading) : m_clock(SteadyMs) {
    if (!Connect(conninfo, true)) {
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

PostgresStore::Result PostgresStore::Run(const char* sql, const std::vector<std::string>& values) {
    if (!m_conn) {
        m_error = "the connection to the database is closed";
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

std::vector<std::string> PostgresStore::Sites() {
    std::vector<std::string> sites;
    const Result rows = Run("SELECT site FROM sites ORDER BY site");
    for (int row = 0; row < rows.Rows(); ++row) {
        sites.push_back(rows.Text(row, 0));
    }
    return sites;
}

}  // namespace qserver
