// SqliteStore's audit log (Store.h): the table audit_log (Schema.cpp, version 10).
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

// The insert names no seq: the database assigns it, and AuditRows orders and pages by it.
void SqliteStore::AddAuditRow(const AuditRow& row) {
    Write(Statement(*this,
                    "INSERT INTO audit_log (at, account, role, action, target, before, after, peer)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
              .Bind(static_cast<long long>(row.at))
              .Bind(row.account)
              .Bind(row.role)
              .Bind(row.action)
              .Bind(row.target)
              .Bind(row.before)
              .Bind(row.after)
              .Bind(row.peer));
}

// Pages backwards from the newest row; before is an exclusive seq, 0 for the first page. With seqs
// 1 to 5 and limit 2, before 0 gives 5 and 4, then before 4 gives 3 and 2.
std::vector<AuditRow> SqliteStore::AuditRows(long long before, size_t limit) {
    Statement statement(*this,
                        "SELECT seq, at, account, role, action, target, before, after, peer FROM"
                        " audit_log WHERE ? = 0 OR seq < ? ORDER BY seq DESC LIMIT ?");
    statement.Bind(before).Bind(before).Bind(static_cast<long long>(limit));
    std::vector<AuditRow> rows;
    while (statement.Next()) {
        // Filled by position: the SELECT's order must stay that of AuditRow's fields. The column
        // before is a text of the row, unrelated to the argument.
        rows.push_back(AuditRow{statement.Int(0), static_cast<time_t>(statement.Int(1)),
                                statement.Text(2), statement.Text(3), statement.Text(4),
                                statement.Text(5), statement.Text(6), statement.Text(7),
                                statement.Text(8)});
    }
    return rows;
}

}  // namespace qserver
