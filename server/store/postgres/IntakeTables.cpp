// PostgresStore's intake tickets (Store.h): the table intake_tickets (Schema.cpp, migration 3),
// each row with its site.
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

// Serves both lookups below, which must select the same seven columns in this order. Anything but
// exactly one row gives nullopt.
std::optional<IntakeTicketRow> PostgresStore::IntakeTicketRowOf(const Result& result) {
    if (result.Rows() != 1) {
        return std::nullopt;
    }
    return IntakeTicketRow{result.Text(0, 0),
                           result.Text(0, 1),
                           result.Int(0, 2),
                           result.Text(0, 3),
                           result.Text(0, 4),
                           result.Text(0, 5),
                           static_cast<time_t>(result.Int(0, 6))};
}

// A plain insert without a conflict clause: unlike SaveAppointment, a second save of the same
// ticket does not become an update. The site is added by Keep as $1.
void PostgresStore::SaveIntakeTicket(const IntakeTicketRow& row) {
    Keep(
        "INSERT INTO intake_tickets (site, client, request_key, uid, ticket_id, queue_id, name,"
        " at) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        {row.client, row.requestKey, Number(row.uid), row.ticketId, row.queueId, row.name,
         Number(static_cast<long long>(row.at))});
}

// Finds the ticket that an earlier request of this client made under the same key; another
// client's equal key does not match.
std::optional<IntakeTicketRow> PostgresStore::IntakeTicketByKey(const std::string& client,
                                                                const std::string& requestKey) {
    return IntakeTicketRowOf(
        Run("SELECT client, request_key, uid, ticket_id, queue_id, name, at FROM intake_tickets"
            " WHERE site = $1 AND client = $2 AND request_key = $3",
            {m_site, client, requestKey}));
}

// The same row looked up by the ticket's uid, whichever client asked for it.
std::optional<IntakeTicketRow> PostgresStore::IntakeTicketByUid(long long uid) {
    return IntakeTicketRowOf(
        Run("SELECT client, request_key, uid, ticket_id, queue_id, name, at FROM intake_tickets"
            " WHERE site = $1 AND uid = $2",
            {m_site, Number(uid)}));
}

// The latest event is the one with the highest seq, not the latest time, so two events in the same
// second still have an order. The LEFT JOIN keeps an event whose ticket has no row, with an empty
// priority. The six columns are those that EventRows expects.
std::optional<TicketEvent> PostgresStore::LastEventOf(long long uid) {
    const std::vector<TicketEvent> events =
        EventRows(Run("SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at,"
                      " COALESCE(t.priority, '') FROM events e LEFT JOIN tickets t"
                      " ON t.site = e.site AND t.uid = e.uid"
                      " WHERE e.site = $1 AND e.uid = $2 ORDER BY e.seq DESC LIMIT 1",
                      {m_site, Number(uid)}));
    // A ticket without events gives nullopt.
    if (events.empty()) {
        return std::nullopt;
    }
    return events.front();
}

}  // namespace qserver
