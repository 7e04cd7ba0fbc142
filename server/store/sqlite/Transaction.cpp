// SqliteStore's transactions and savepoints (Store.h), and the path every write takes through
// them: BEGIN IMMEDIATE and SAVEPOINT run at the first write, so that a group or a command that
// writes nothing costs the database nothing; the fault seam is asked before every statement that
// writes.
#include <sqlite3.h>

#include "store/sqlite/Checkpointer.h"
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

void SqliteStore::Begin() {
    if (!m_inTransaction) {
        m_inTransaction = true;
        m_open = false;
        m_failed = false;
        m_inSavepoint = m_savepointOpen = m_savepointFailed = false;
        m_error.clear();
    }
}

void SqliteStore::Savepoint() {
    if (m_inTransaction) {
        ReleaseSavepoint();
        m_inSavepoint = true;
        m_savepointOpen = false;
        m_savepointFailed = false;
        m_error.clear();
    }
}

void SqliteStore::ReleaseSavepoint() {
    if (!m_inSavepoint) {
        return;
    }
    m_inSavepoint = false;
    if (m_savepointFailed) {
        m_failed = true;  // its writes stay, and with them their failure
    } else if (m_savepointOpen && !m_failed &&
               Control("RELEASE command", "release") != SQLITE_DONE) {
        m_failed = true;
    }
    m_savepointOpen = false;
}

void SqliteStore::RollbackToSavepoint() {
    if (!m_inSavepoint) {
        return;
    }
    m_inSavepoint = false;
    if (m_savepointOpen && !m_failed) {
        // ROLLBACK TO leaves the savepoint open, empty; the RELEASE ends it.
        if (!TransactionAlive() || Control("ROLLBACK TO command", "rollback to") != SQLITE_DONE ||
            Control("RELEASE command", "release") != SQLITE_DONE) {
            m_failed = true;
        }
    }
    m_savepointOpen = false;
    m_savepointFailed = false;
}

bool SqliteStore::Commit() {
    if (!m_inTransaction) {
        return true;
    }
    ReleaseSavepoint();
    m_inTransaction = false;
    if (m_failed) {
        RollbackOpen();
        return false;
    }
    if (!m_open) {
        return true;  // nothing was written
    }
    if (Control("COMMIT", "commit") != SQLITE_DONE) {
        RollbackOpen();
        return false;
    }
    m_open = false;
    return true;
}

void SqliteStore::Rollback() {
    if (m_inTransaction) {
        m_inTransaction = false;
        RollbackOpen();
    }
}

bool SqliteStore::Write(Statement& statement) {
    if (m_inTransaction && (m_failed || (m_inSavepoint && m_savepointFailed))) {
        return false;
    }
    if (m_inTransaction && !m_open) {
        if (m_checkpointer) {
            m_checkpointer->WaitForLogStart();
        }
        if (Control("BEGIN IMMEDIATE", "begin") != SQLITE_DONE) {
            m_failed = true;
            m_savepointFailed = m_inSavepoint;
            return false;
        }
        m_open = true;
    }
    if (m_inSavepoint && !m_savepointOpen) {
        if (Control("SAVEPOINT command", "savepoint") != SQLITE_DONE) {
            m_savepointFailed = true;
            m_failed = !TransactionAlive();
            return false;
        }
        m_savepointOpen = true;
    }
    const int injected = m_fault ? m_fault(statement.Sql()) : SQLITE_OK;
    const int rc = injected != SQLITE_OK ? injected : statement.Run();
    if (rc != SQLITE_DONE) {
        Fail("write", rc);
        if (m_inSavepoint) {
            // The savepoint is taken back alone, unless the database ended the transaction.
            m_savepointFailed = true;
            m_failed = !TransactionAlive();
        } else {
            m_failed = m_inTransaction;
        }
        return false;
    }
    return true;
}

int SqliteStore::Control(const char* sql, const char* what) {
    Statement statement(*this, sql);
    const int injected = m_fault ? m_fault(statement.Sql()) : SQLITE_OK;
    const int rc = injected != SQLITE_OK ? injected : statement.Run();
    if (rc != SQLITE_DONE) {
        Fail(what, rc);
    }
    return rc;
}

bool SqliteStore::TransactionAlive() const {
    return m_open && m_db && sqlite3_get_autocommit(m_db) == 0;
}

void SqliteStore::RollbackOpen() {
    // After some failures (a full disk, an I/O error) SQLite has rolled the transaction back on
    // its own already.
    // Not through the fault seam: a rollback that did not run would leave the transaction open.
    if (TransactionAlive()) {
        Statement rollback(*this, "ROLLBACK");
        const int rc = rollback.Run();
        if (rc != SQLITE_DONE) {
            Fail("rollback", rc);
        }
    }
    m_open = false;
    m_inSavepoint = m_savepointOpen = m_savepointFailed = false;
}

}  // namespace qserver
