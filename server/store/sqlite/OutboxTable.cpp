// SqliteStore's webhooks' outbox (Store.h): the table webhook_outbox (Schema.cpp, version 6).
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

// The insert leaves out seq, which the table gives; OutboxHead and DeleteOutboxThrough rely on it
// for the order.
void SqliteStore::AddOutboxEvent(const OutboxRow& row) {
    Write(Statement(*this,
                    "INSERT INTO webhook_outbox (client, kind, uid, ticket_id, queue_id, worker_id,"
                    " at) VALUES (?, ?, ?, ?, ?, ?, ?)")
              .Bind(row.client)
              .Bind(row.kind)
              .Bind(row.uid)
              .Bind(row.ticketId)
              .Bind(row.queueId)
              .Bind(row.workerId)
              .Bind(static_cast<long long>(row.at)));
}

// Gives the client's first event past after without removing it. With rows 4, 7 and 9, after 0
// gives 4, after 4 gives 7 and after 9 gives none; gaps do no harm.
std::optional<OutboxRow> SqliteStore::OutboxHead(const std::string& client, long long after) {
    Statement statement(*this,
                        "SELECT seq, client, kind, uid, ticket_id, queue_id, worker_id, at FROM"
                        " webhook_outbox WHERE client = ? AND seq > ? ORDER BY seq LIMIT 1");
    statement.Bind(client).Bind(after);
    if (!statement.Next()) {
        return std::nullopt;
    }
    return OutboxRow{statement.Int(0),  statement.Text(1),
                     statement.Text(2), statement.Int(3),
                     statement.Text(4), statement.Text(5),
                     statement.Text(6), static_cast<time_t>(statement.Int(7))};
}

// A count that could not be read also gives 0.
size_t SqliteStore::OutboxCount(const std::string& client) {
    Statement statement(*this, "SELECT COUNT(*) FROM webhook_outbox WHERE client = ?");
    statement.Bind(client);
    return statement.Next() ? static_cast<size_t>(statement.Int(0)) : 0;
}

// The row seq itself goes too: of 4, 7 and 9, seq 7 leaves 9. Other clients' rows in between stay.
void SqliteStore::DeleteOutboxThrough(const std::string& client, long long seq) {
    Write(Statement(*this, "DELETE FROM webhook_outbox WHERE client = ? AND seq <= ?")
              .Bind(client)
              .Bind(seq));
}

// For a client without events MIN gives NULL, which equals no seq, so nothing is deleted.
void SqliteStore::DropOldestOutboxEvent(const std::string& client) {
    Write(Statement(*this,
                    "DELETE FROM webhook_outbox WHERE seq = (SELECT MIN(seq) FROM webhook_outbox"
                    " WHERE client = ?)")
              .Bind(client));
}

}  // namespace qserver
