// SqliteStore's intake tickets (Store.h): the table intake_tickets (Schema.cpp, version 6).
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

// The row a select of intake_tickets' columns, in their order, is on; none past the end.
std::optional<IntakeTicketRow> SqliteStore::ReadIntakeTicket(Statement& statement) {
    // The fields are taken by position, so the selects of IntakeTicketByKey and IntakeTicketByUid
    // must both list the columns in this order; the caller has bound the values before.
    if (!statement.Next()) {
        return std::nullopt;
    }
    return IntakeTicketRow{statement.Text(0),
                           statement.Text(1),
                           statement.Int(2),
                           statement.Text(3),
                           statement.Text(4),
                           statement.Text(5),
                           static_cast<time_t>(statement.Int(6))};
}

// The values are bound by position: the order of the Bind calls must stay that of the column list.
void SqliteStore::SaveIntakeTicket(const IntakeTicketRow& row) {
    Write(Statement(*this,
                    "INSERT INTO intake_tickets (client, request_key, uid, ticket_id, queue_id, "
                    "name, at) VALUES (?, ?, ?, ?, ?, ?, ?)")
              .Bind(row.client)
              .Bind(row.requestKey)
              .Bind(row.uid)
              .Bind(row.ticketId)
              .Bind(row.queueId)
              .Bind(row.name)
              .Bind(static_cast<long long>(row.at)));
}

// A request key counts only together with its client: the same key sent by two clients finds two
// different tickets.
std::optional<IntakeTicketRow> SqliteStore::IntakeTicketByKey(const std::string& client,
                                                              const std::string& requestKey) {
    Statement statement(*this,
                        "SELECT client, request_key, uid, ticket_id, queue_id, name, at FROM "
                        "intake_tickets WHERE client = ? AND request_key = ?");
    statement.Bind(client).Bind(requestKey);
    return ReadIntakeTicket(statement);
}

// The uid is that of the ticket, by which PruneHistory also removes these rows along with the
// ticket's events.
std::optional<IntakeTicketRow> SqliteStore::IntakeTicketByUid(long long uid) {
    Statement statement(*this,
                        "SELECT client, request_key, uid, ticket_id, queue_id, name, at FROM "
                        "intake_tickets WHERE uid = ?");
    statement.Bind(uid);
    return ReadIntakeTicket(statement);
}

std::optional<TicketEvent> SqliteStore::LastEventOf(long long uid) {
    // Events kept for the open transaction are newer than those in the table, so they are searched
    // first, from the back. With events 1 and 2 in the table and 3 kept, the answer is 3; the
    // table alone would give 2.
    for (auto kept = m_eventRows.rbegin(); kept != m_eventRows.rend(); ++kept) {
        if (kept->uid == uid) {
            return *kept;  // written at the open transaction's commit
        }
    }
    // The last event is the one written last, by seq and not by at, so a clock set back does not
    // change the answer. The left join still finds the event when the ticket has no row, with an
    // empty priority.
    Statement statement(*this,
                        "SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at,"
                        " COALESCE(t.priority, '') FROM events e LEFT JOIN tickets t"
                        " ON t.uid = e.uid WHERE e.uid = ? ORDER BY e.seq DESC LIMIT 1");
    statement.Bind(uid);
    if (!statement.Next()) {
        return std::nullopt;
    }
    return TicketEvent{statement.Int(0),
                       statement.Text(1),
                       statement.Text(2),
                       statement.Text(3),
                       static_cast<time_t>(statement.Int(4)),
                       statement.Text(5)};
}

}  // namespace qserver
