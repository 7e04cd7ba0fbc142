#include "store/sqlite/Statement.h"

#include <sqlite3.h>

namespace qserver {

SqliteStore::Statement::Statement(SqliteStore& store, const char* sql)
    : m_store(store), m_sql(sql) {
    sqlite3_stmt*& kept = store.m_statements[sql];
    if (!kept && store.m_db &&
        sqlite3_prepare_v2(store.m_db, sql, -1, &kept, nullptr) != SQLITE_OK) {
        store.Fail("prepare", sqlite3_errcode(store.m_db));
        kept = nullptr;
    }
    m_stmt = kept;
}

SqliteStore::Statement::~Statement() {
    if (m_stmt) {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
    }
}

SqliteStore::Statement& SqliteStore::Statement::Bind(const std::string& text) {
    if (m_stmt) {
        sqlite3_bind_text(m_stmt, ++m_bound, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
    }
    return *this;
}

SqliteStore::Statement& SqliteStore::Statement::Bind(long long value) {
    if (m_stmt) {
        sqlite3_bind_int64(m_stmt, ++m_bound, value);
    }
    return *this;
}

int SqliteStore::Statement::Run() {
    return m_stmt ? sqlite3_step(m_stmt) : SQLITE_ERROR;
}

bool SqliteStore::Statement::Next() {
    if (!m_stmt) {
        return false;
    }
    const int rc = sqlite3_step(m_stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        m_store.Fail("read", rc);
    }
    return rc == SQLITE_ROW;
}

std::string SqliteStore::Statement::Text(int column) const {
    const unsigned char* text = sqlite3_column_text(m_stmt, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              static_cast<size_t>(sqlite3_column_bytes(m_stmt, column)))
                : std::string();
}

long long SqliteStore::Statement::Int(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

}  // namespace qserver
