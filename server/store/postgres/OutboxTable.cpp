// PostgresStore's webhooks' outbox (Store.h): the table webhook_outbox (Schema.cpp, migration
// 3), each row with its site.
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

// The database assigns seq, by which OutboxHead reads the events in order and DeleteOutboxThrough
// removes them.
void PostgresStore::AddOutboxEvent(const OutboxRow& row) {
    Keep(
        "INSERT INTO webhook_outbox (site, client, kind, uid, ticket_id, queue_id, worker_id, at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {row.client, row.kind, Number(row.uid), row.ticketId, row.queueId, row.workerId,
         Number(static_cast<long long>(row.at))});
}

// Gives the client's first event after the given seq, that one excluded. With rows 4, 7 and 9,
// after = 4 gives 7; gaps in the numbers do not matter. The row stays in the table until it is
// deleted.
std::optional<OutboxRow> PostgresStore::OutboxHead(const std::string& client, long long after) {
    const Result result =
        Run("SELECT seq, client, kind, uid, ticket_id, queue_id, worker_id, at FROM webhook_outbox"
            " WHERE site = $1 AND client = $2 AND seq > $3 ORDER BY seq LIMIT 1",
            {m_site, client, Number(after)});
    if (result.Rows() != 1) {
        return std::nullopt;
    }
    return OutboxRow{result.Int(0, 0),  result.Text(0, 1),
                     result.Text(0, 2), result.Int(0, 3),
                     result.Text(0, 4), result.Text(0, 5),
                     result.Text(0, 6), static_cast<time_t>(result.Int(0, 7))};
}

size_t PostgresStore::OutboxCount(const std::string& client) {
    const Result result = Run("SELECT COUNT(*) FROM webhook_outbox WHERE site = $1 AND client = $2",
                              {m_site, client});
    return result.Rows() == 1 ? static_cast<size_t>(result.Int(0, 0)) : 0;
}

// The bound is included: with rows 4, 7 and 9, seq = 7 leaves only 9. Rows of other clients in
// between are untouched.
void PostgresStore::DeleteOutboxThrough(const std::string& client, long long seq) {
    Keep("DELETE FROM webhook_outbox WHERE site = $1 AND client = $2 AND seq <= $3",
         {client, Number(seq)});
}

// The oldest row is chosen by the database when the statement runs. For a client without events
// MIN is NULL, which equals no seq, so nothing is deleted.
void PostgresStore::DropOldestOutboxEvent(const std::string& client) {
    Keep(
        "DELETE FROM webhook_outbox WHERE site = $1 AND seq = (SELECT MIN(seq) FROM webhook_outbox"
        " WHERE site = $1 AND client = $2)",
        {client});
}

}  // namespace qserver
