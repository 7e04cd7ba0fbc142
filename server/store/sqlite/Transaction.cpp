// SqliteStore's transactions and savepoints (Store.h), and the path every write takes through
// them: BEGIN IMMEDIATE and SAVEPOINT run at the first write, so that a group or a command that
// writes nothing costs the database nothing; the fault seam is asked before every statement that
// writes.
//
// The event rows of a transaction (a command's steps of a ticket's life, the most frequent write)
// are kept and written at Commit, up to 64 in one INSERT, after the day summaries they and the
// transaction's scores make (SummarizeKept: one upsert per summary row the group touched, where
// each event's figure took one or two per event). A kept row or score is taken back with its
// savepoint. A failure there is known only at Commit, once every command of the group has
// released its savepoint: when a statement of many rows fails and the transaction still stands
// (SQLite took the statement back alone), the rows it did not write go in one at a time, each
// with the statement a single row always had; when one of those fails too, or a summary's upsert
// does, or the transaction was lost, Commit fails and the group goes back whole (its commands'
// other rows are in the transaction: none of them can be taken back alone any more). A failure
// known at a command's write (every other row, and a kept row that the fault seam fails as it is
// added) takes back that command alone, as before.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/Log.h"
#include "store/sqlite/Checkpointer.h"
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

namespace {

// The sizes of the statements that write kept event rows: a group's rows go in as few as these
// make them (the SQL of each is made once per process).
constexpr size_t kRowsPerStatement[] = {64, 16, 4};

const char* InsertRowsSql(size_t rows) {
    static const std::vector<std::string> sql = [] {
        std::vector<std::string> made;
        for (const size_t size : kRowsPerStatement) {
            std::string text = SqliteStore::kInsertEvent;
            for (size_t row = 1; row < size; ++row) {
                text += ", (?, ?, ?, ?, ?)";
            }
            made.push_back(std::move(text));
        }
        return made;
    }();
    for (size_t i = 0; i < sql.size(); ++i) {
        if (kRowsPerStatement[i] == rows) {
            return sql[i].c_str();
        }
    }
    return SqliteStore::kInsertEvent;
}

}  // namespace

void SqliteStore::Begin() {
    if (!m_inTransaction) {
        m_inTransaction = true;
        m_open = false;
        m_failed = false;
        m_inSavepoint = m_savepointOpen = m_savepointFailed = false;
        m_eventRows.clear();
        m_keptScores.clear();
        m_error.clear();
    }
}

void SqliteStore::Savepoint() {
    if (m_inTransaction) {
        ReleaseSavepoint();
        m_savepointRows = m_eventRows.size();
        m_savepointScores = m_keptScores.size();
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
    m_eventRows.resize(std::min(m_eventRows.size(), m_savepointRows));
    m_keptScores.resize(std::min(m_keptScores.size(), m_savepointScores));
}

bool SqliteStore::Commit() {
    if (!m_inTransaction) {
        return true;
    }
    ReleaseSavepoint();
    // Each fails the transaction when it fails.
    if (!m_failed && (!m_eventRows.empty() || !m_keptScores.empty()) && SummarizeKept()) {
        WriteEventRows();
    }
    m_eventRows.clear();
    m_keptScores.clear();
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

bool SqliteStore::WriteEventRows() {
    const auto bind = [](Statement& statement, const TicketEvent& event) {
        statement.Bind(event.uid)
            .BindKept(event.kind)
            .BindKept(event.queueId)
            .BindKept(event.workerId)
            .Bind(static_cast<long long>(event.at));
    };
    size_t written = 0;
    bool many = true;  // statements of many rows, until one fails
    for (const size_t size : kRowsPerStatement) {
        while (many && m_eventRows.size() - written >= size) {
            Statement rows(*this, InsertRowsSql(size));
            for (size_t i = written; i < written + size; ++i) {
                bind(rows, m_eventRows[i]);
            }
            if (Write(rows)) {
                written += size;
                continue;
            }
            if (!TransactionAlive()) {
                return false;
            }
            // SQLite took back the statement alone: the rows it held go in one by one.
            m_failed = false;
            many = false;
            Log(LogLevel::Warn, "store_rows_one_by_one")
                .Add("rows", m_eventRows.size() - written)
                .Add("error", m_error);
        }
    }
    for (; written < m_eventRows.size(); ++written) {
        Statement row(*this, kInsertEvent);
        bind(row, m_eventRows[written]);
        if (!Write(row)) {
            return false;
        }
    }
    return true;
}

bool SqliteStore::Keep(const TicketEvent& event) {
    if (!Enter()) {
        return false;
    }
    const int injected = m_fault ? m_fault(kInsertEvent) : SQLITE_OK;
    if (injected == SQLITE_OK) {
        m_eventRows.push_back(event);
    }
    return Done(injected == SQLITE_OK ? SQLITE_DONE : injected);
}

bool SqliteStore::Write(Statement& statement) {
    if (!Enter()) {
        return false;
    }
    const int injected = m_fault ? m_fault(statement.Sql()) : SQLITE_OK;
    return Done(injected != SQLITE_OK ? injected : statement.Run());
}

bool SqliteStore::Enter() {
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
    return true;
}

bool SqliteStore::Done(int rc) {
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
    m_eventRows.clear();
    m_keptScores.clear();
}

}  // namespace qserver
