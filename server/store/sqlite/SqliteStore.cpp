#include "store/sqlite/SqliteStore.h"

#include <sqlite3.h>

#include <algorithm>
#include <string>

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
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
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

}  // namespace qserver
