// PostgresStore's audit log (Store.h): the table audit_log (Schema.cpp, migration 7), each row
// with its site.
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

// The site is $1, added by Keep. No seq is given here: the database assigns it, and AuditRows
// orders and pages by it.
void PostgresStore::AddAuditRow(const AuditRow& row) {
    Keep(
        "INSERT INTO audit_log (site, at, account, role, action, target, before, after, peer)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9)",
        {Number(static_cast<long long>(row.at)), row.account, row.role, row.action, row.target,
         row.before, row.after, row.peer});
}

// Newest first, one page at a time. With before = 0 the page starts at the newest row. To go on,
// pass the seq of the last row received: after a page ending at seq 41, before = 41 starts below
// it, so no row comes twice.
std::vector<AuditRow> PostgresStore::AuditRows(long long before, size_t limit) {
    const Result result =
        Run("SELECT seq, at, account, role, action, target, before, after, peer FROM audit_log"
            " WHERE site = $1 AND ($2::bigint = 0 OR seq < $2::bigint) ORDER BY seq DESC"
            " LIMIT $3::bigint",
            {m_site, Number(before), Number(static_cast<long long>(limit))});
    std::vector<AuditRow> rows;
    for (int i = 0; i < result.Rows(); ++i) {
        // The values fill AuditRow in the order of its fields, so that order and the SELECT's must
        // change together.
        rows.push_back(AuditRow{result.Int(i, 0), static_cast<time_t>(result.Int(i, 1)),
                                result.Text(i, 2), result.Text(i, 3), result.Text(i, 4),
                                result.Text(i, 5), result.Text(i, 6), result.Text(i, 7),
                                result.Text(i, 8)});
    }
    return rows;
}

}  // namespace qserver
