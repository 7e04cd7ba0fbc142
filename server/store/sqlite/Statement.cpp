/*
 * Takes a statement from the store by its SQL's address, prepares it if none is kept, and hands it
 * back reset and unbound when the run ends.
 */
#include "store/sqlite/Statement.h"

namespace qserver {

SqliteStore::Statement::Statement(SqliteStore& store, const char* sql)
    : m_store(store), m_sql(sql) {
    // A reference into the store's map, so that the prepare fills the kept entry itself; after a
    // failure the entry is null, and the next use prepares again.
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

}  // namespace qserver
