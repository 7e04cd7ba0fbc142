// PostgresStore's removal of old history (Store::PruneHistory): one statement a batch, and the
// summaries of the days it touched made again from what is left, in one transaction.
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

size_t PostgresStore::PruneHistory(time_t before, size_t maxRows) {
    if (m_inTransaction || maxRows == 0) {
        return 0;
    }
    // One statement, so one transaction: the tickets of the oldest maxRows events that may go
    // (so that a batch reads a bounded part of a long backlog), oldest first, as many as fit in
    // maxRows events (the first one always), with their events and rows; then the oldest scores,
    // by seq (written in the order of their times), in what is left of maxRows.
    if (!Run("BEGIN").Ok()) {
        return 0;
    }
    const Result result = Run(
        "WITH oldest AS ("
        "  SELECT e.uid, e.seq FROM events e WHERE e.site = $1 AND e.at < $2"
        "  AND NOT EXISTS (SELECT 1 FROM tickets t WHERE t.site = $1 AND t.uid = e.uid AND t.open)"
        "  AND NOT EXISTS (SELECT 1 FROM events l WHERE l.site = $1 AND l.uid = e.uid"
        "   AND l.at >= $2)"
        "  ORDER BY e.at LIMIT $3::bigint),"
        " old AS (SELECT o.uid, MIN(o.seq) AS first, (SELECT COUNT(*) FROM events c"
        "  WHERE c.site = $1 AND c.uid = o.uid) AS events FROM oldest o GROUP BY o.uid),"
        " counted AS (SELECT uid, events, SUM(events) OVER (ORDER BY first) AS upto FROM old),"
        " chosen AS (SELECT uid, events FROM counted WHERE upto <= $3::bigint OR upto = events),"
        " gone_events AS (DELETE FROM events e USING chosen c"
        "  WHERE e.site = $1 AND e.uid = c.uid RETURNING e.at),"
        " gone_tickets AS (DELETE FROM tickets t USING chosen c"
        "  WHERE t.site = $1 AND t.uid = c.uid AND NOT t.open"
        "  AND t.uid < (SELECT MAX(uid) FROM tickets WHERE site = $1) RETURNING 1),"
        // The request keys and the check-in of a ticket go with its history; appointments
        // never checked in go once their slot is old (the largest id stays: ids are not reused).
        " gone_intake AS (DELETE FROM intake_tickets i USING chosen c"
        "  WHERE i.site = $1 AND i.uid = c.uid RETURNING 1),"
        " gone_appointments AS (DELETE FROM appointments a"
        "  WHERE a.site = $1 AND a.id < (SELECT MAX(id) FROM appointments WHERE site = $1)"
        "  AND ((a.ticket_uid = 0 AND a.slot_at < $2)"
        "   OR a.ticket_uid IN (SELECT uid FROM chosen)) RETURNING 1),"
        " gone_scores AS (DELETE FROM scores WHERE seq IN (SELECT seq FROM"
        "  (SELECT seq, at FROM scores WHERE site = $1 ORDER BY seq"
        "   LIMIT GREATEST(0, $3::bigint - (SELECT COALESCE(SUM(events), 0) FROM chosen)::bigint))"
        "   head"
        "  WHERE at < $2) RETURNING at),"
        " gone AS (SELECT at FROM gone_events UNION ALL SELECT at FROM gone_scores)"
        " SELECT (SELECT COUNT(*) FROM gone_events) + (SELECT COUNT(*) FROM gone_tickets)"
        " + (SELECT COUNT(*) FROM gone_scores) + (SELECT COUNT(*) FROM gone_intake)"
        " + (SELECT COUNT(*) FROM gone_appointments), (SELECT MIN(at) FROM gone),"
        " (SELECT MAX(at) FROM gone)",
        {m_site, Number(static_cast<long long>(before)), Number(static_cast<long long>(maxRows))});
    const size_t removed = result.Rows() == 1 ? static_cast<size_t>(result.Int(0, 0)) : 0;
    const bool summarized = removed == 0 || result.Text(0, 1).empty() ||
                            MakeSummaries(LocalDayStart(static_cast<time_t>(result.Int(0, 1))),
                                          LocalDayStart(static_cast<time_t>(result.Int(0, 2)), 1));
    if (!summarized || !Run("COMMIT").Ok()) {
        const std::string failure = m_error;
        Run("ROLLBACK");
        m_error = failure;
        return 0;
    }
    return removed;
}

}  // namespace qserver
