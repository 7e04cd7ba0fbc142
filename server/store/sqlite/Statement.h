// SqliteStore::Statement: one prepared statement of a store, used for one run.
#pragma once

#include <sqlite3.h>

#include <string>

#include "store/sqlite/SqliteStore.h"

namespace qserver {

// One prepared statement; parameters are bound by position (from 1), never spliced into SQL. A
// failure to prepare or to read is the store's (SqliteStore::Fail: said in its Error and logged).
// The object lives for one run and must not outlive its store. What runs once per bound value,
// row or column is defined here, to be inlined where the rows are read and written.
class SqliteStore::Statement {
public:
    // Prepared once per store, on first use, and kept: a command runs the same few statements,
    // and preparing them again each time costs more than running them. sql must be a literal
    // (statements are kept by its address).
    Statement(SqliteStore& store, const char* sql);
    // Resets the kept statement and clears its parameters for its next use.
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& Bind(const std::string& text) {
        if (m_stmt) {
            sqlite3_bind_text(m_stmt, ++m_bound, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
        }
        return *this;
    }
    // As Bind, without a copy: text must stay as it is until the run ends.
    Statement& BindKept(const std::string& text) {
        if (m_stmt) {
            sqlite3_bind_text(m_stmt, ++m_bound, text.data(), static_cast<int>(text.size()),
                              SQLITE_STATIC);
        }
        return *this;
    }
    Statement& Bind(long long value) {
        if (m_stmt) {
            sqlite3_bind_int64(m_stmt, ++m_bound, value);
        }
        return *this;
    }
    Statement& BindBlob(const std::string& bytes) {
        if (m_stmt) {
            sqlite3_bind_blob(m_stmt, ++m_bound, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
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
    // The columns of the current row, from 0.
    std::string Text(int column) const {
        const unsigned char* text = sqlite3_column_text(m_stmt, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                    : std::string();
    }
    long long Int(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Blob(int column) const {
        const void* bytes = sqlite3_column_blob(m_stmt, column);
        return bytes ? std::string(static_cast<const char*>(bytes),
                                   static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                     : std::string();
    }

private:
    SqliteStore& m_store;
    const char* m_sql;
    sqlite3_stmt* m_stmt = nullptr;
    int m_bound = 0;
};

}  // namespace qserver
