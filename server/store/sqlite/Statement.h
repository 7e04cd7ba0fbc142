// SqliteStore::Statement: one prepared statement of a store, used for one run.
#pragma once

#include <string>

#include "store/sqlite/SqliteStore.h"

namespace qserver {

// One prepared statement; parameters are bound by position (from 1), never spliced into SQL. A
// failure to prepare or to read is the store's (SqliteStore::Fail: said in its Error and logged).
// The object lives for one run and must not outlive its store.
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

    Statement& Bind(const std::string& text);
    Statement& Bind(long long value);
    const char* Sql() const { return m_sql; }
    // Runs a statement that returns no rows: SQLITE_DONE, or the failure's result code (an
    // unprepared statement: SQLITE_ERROR).
    int Run();
    // Moves to the next row; false at the end (or on failure).
    bool Next();
    // The columns of the current row, from 0.
    std::string Text(int column) const;
    long long Int(int column) const;

private:
    SqliteStore& m_store;
    const char* m_sql;
    sqlite3_stmt* m_stmt = nullptr;
    int m_bound = 0;
};

}  // namespace qserver
