// SqliteStore's removal of old history (Store::PruneHistory), a batch at a time between two
// groups of commands; the summaries of the days it touched are made again from what is left, in
// the batch's transaction.
#include <sqlite3.h>

#include <set>
#include <vector>

#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

size_t SqliteStore::PruneHistory(time_t before, size_t maxRows) {
    if (m_inTransaction || !m_db || maxRows == 0) {
        return 0;
    }
    m_error.clear();
    // The tickets to remove, oldest first, read whole before anything is deleted.
    std::vector<long long> uids;
    size_t events = 0;
    SummaryFigures span;  // the times of the rows removed: their days' summaries are made again
    {
        Statement old(*this,
                      "SELECT e.uid FROM events e WHERE e.at < ?1"
                      " AND NOT EXISTS (SELECT 1 FROM tickets t WHERE t.uid = e.uid AND t.open = 1)"
                      " AND NOT EXISTS (SELECT 1 FROM events l WHERE l.uid = e.uid AND l.at >= ?1)"
                      " ORDER BY e.at");
        old.Bind(static_cast<long long>(before));
        std::set<long long> seen;
        while (events < maxRows && old.Next()) {
            const long long uid = old.Int(0);
            if (!seen.insert(uid).second) {
                continue;
            }
            Statement count(*this, "SELECT COUNT(*), MIN(at), MAX(at) FROM events WHERE uid = ?");
            const bool counted = count.Bind(uid).Next();
            const size_t its = counted ? static_cast<size_t>(count.Int(0)) : 0;
            if (events > 0 && events + its > maxRows) {
                break;
            }
            uids.push_back(uid);
            events += its;
            if (counted) {
                span.Saw(static_cast<time_t>(count.Int(1)));
                span.Saw(static_cast<time_t>(count.Int(2)));
            }
        }
    }
    if (!m_error.empty()) {
        return 0;  // a read failed
    }
    size_t removed = 0;
    Begin();
    for (long long uid : uids) {
        if (!Write(Statement(*this, "DELETE FROM events WHERE uid = ?").Bind(uid))) {
            break;
        }
        removed += static_cast<size_t>(sqlite3_changes(m_db));
        if (!Write(Statement(*this,
                             "DELETE FROM tickets WHERE uid = ? AND open = 0"
                             " AND uid < (SELECT MAX(uid) FROM tickets)")
                       .Bind(uid))) {
            break;
        }
        removed += static_cast<size_t>(sqlite3_changes(m_db));
        // The request keys and the check-in of a ticket go with its history.
        if (!Write(Statement(*this, "DELETE FROM intake_tickets WHERE uid = ?").Bind(uid))) {
            break;
        }
        removed += static_cast<size_t>(sqlite3_changes(m_db));
        if (!Write(Statement(*this,
                             "DELETE FROM appointments WHERE ticket_uid = ?"
                             " AND id < (SELECT MAX(id) FROM appointments)")
                       .Bind(uid))) {
            break;
        }
        removed += static_cast<size_t>(sqlite3_changes(m_db));
    }
    // Appointments never checked in, long past their slot (no-shows, cancellations).
    if (Write(Statement(*this,
                        "DELETE FROM appointments WHERE ticket_uid = 0 AND slot_at < ?"
                        " AND id < (SELECT MAX(id) FROM appointments)")
                  .Bind(static_cast<long long>(before)))) {
        removed += static_cast<size_t>(sqlite3_changes(m_db));
    }
    // The scores are written in the order of their times: the oldest by seq are the oldest, so
    // only the first rows need a look (the table has no index of the times).
    if (events < maxRows) {
        Statement times(*this,
                        "SELECT MIN(at), MAX(at), COUNT(*) FROM (SELECT seq, at FROM scores"
                        " ORDER BY seq LIMIT ?) WHERE at < ?");
        times.Bind(static_cast<long long>(maxRows - events)).Bind(static_cast<long long>(before));
        if (times.Next() && times.Int(2) > 0) {
            span.Saw(static_cast<time_t>(times.Int(0)));
            span.Saw(static_cast<time_t>(times.Int(1)));
        }
    }
    if (events < maxRows &&
        Write(Statement(*this,
                        "DELETE FROM scores WHERE seq IN (SELECT seq FROM"
                        " (SELECT seq, at FROM scores ORDER BY seq LIMIT ?) WHERE at < ?)")
                  .Bind(static_cast<long long>(maxRows - events))
                  .Bind(static_cast<long long>(before)))) {
        removed += static_cast<size_t>(sqlite3_changes(m_db));
    }
    if (span.first != 0) {
        MakeSummaries(LocalDayStart(span.first), LocalDayStart(span.last, 1));
    }
    return Commit() ? removed : 0;
}

}  // namespace qserver
