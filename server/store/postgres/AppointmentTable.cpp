// PostgresStore's appointments (Store.h): the table appointments (Schema.cpp, migration 7),
// each row with its site.
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {

// The columns every read selects, in the order AppointmentsOf reads them.
#define APPOINTMENT_COLUMNS                                                                      \
    "SELECT id, client, request_key, code, name, queue_id, worker_id, priority, slot_at, state," \
    " ticket_uid, ticket_id, checked_in_at, created_at FROM appointments "

// Reads columns by position, so the numbers 0 to 13 must follow APPOINTMENT_COLUMNS: a column put
// in the middle of that list shifts those after it. New columns go at the end, with a line here.
std::vector<AppointmentRow> PostgresStore::AppointmentsOf(const Result& result) {
    std::vector<AppointmentRow> rows;
    for (int i = 0; i < result.Rows(); ++i) {
        // The reference is used only within this turn of the loop, since the next emplace_back may
        // move the rows.
        AppointmentRow& row = rows.emplace_back();
        row.id = result.Int(i, 0);
        row.client = result.Text(i, 1);
        row.requestKey = result.Text(i, 2);
        row.code = result.Text(i, 3);
        row.name = result.Text(i, 4);
        row.queueId = result.Text(i, 5);
        row.workerId = result.Text(i, 6);
        row.priority = result.Text(i, 7);
        row.slotAt = static_cast<time_t>(result.Int(i, 8));
        row.state = result.Text(i, 9);
        row.ticketUid = result.Int(i, 10);
        row.ticketId = result.Text(i, 11);
        row.checkedInAt = static_cast<time_t>(result.Int(i, 12));
        row.createdAt = static_cast<time_t>(result.Int(i, 13));
    }
    return rows;
}

// For reads that expect a single row: none and more than one both give nullopt.
std::optional<AppointmentRow> PostgresStore::OneAppointment(const Result& result) {
    std::vector<AppointmentRow> rows = AppointmentsOf(result);
    if (rows.size() != 1) {
        return std::nullopt;
    }
    return rows.front();
}

// Keep fills $1 with the site, so the list starts at $2: 14 values for 15 placeholders. When the
// id is already there, only the state, the ticket's uid and id and the check-in time are replaced.
// An appointment saved again with another slot_at therefore keeps the slot of its first save.
void PostgresStore::SaveAppointment(const AppointmentRow& row) {
    Keep(
        "INSERT INTO appointments (site, id, client, request_key, code, name, queue_id,"
        " worker_id, priority, slot_at, state, ticket_uid, ticket_id, checked_in_at, created_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)"
        " ON CONFLICT (site, id) DO UPDATE SET state = excluded.state,"
        " ticket_uid = excluded.ticket_uid, ticket_id = excluded.ticket_id,"
        " checked_in_at = excluded.checked_in_at",
        {Number(row.id), row.client, row.requestKey, row.code, row.name, row.queueId, row.workerId,
         row.priority, Number(static_cast<long long>(row.slotAt)), row.state, Number(row.ticketUid),
         row.ticketId, Number(static_cast<long long>(row.checkedInAt)),
         Number(static_cast<long long>(row.createdAt))});
}

// Takes the appointments still booked, and those whose ticket is still open. Once CloseTicket has
// cleared the ticket's open flag, an appointment in another state than 'booked' drops out, though
// its row stays.
std::vector<AppointmentRow> PostgresStore::OpenAppointments() {
    return AppointmentsOf(Run(APPOINTMENT_COLUMNS
                              "WHERE site = $1 AND (state = 'booked' OR ticket_uid IN"
                              " (SELECT uid FROM tickets WHERE site = $1 AND open)) ORDER BY id",
                              {m_site}));
}

std::optional<AppointmentRow> PostgresStore::AppointmentById(long long id) {
    return OneAppointment(
        Run(APPOINTMENT_COLUMNS "WHERE site = $1 AND id = $2", {m_site, Number(id)}));
}

// The request key counts only together with its client: the same key sent by two clients names two
// different appointments.
std::optional<AppointmentRow> PostgresStore::AppointmentByKey(const std::string& client,
                                                              const std::string& requestKey) {
    return OneAppointment(Run(APPOINTMENT_COLUMNS
                              "WHERE site = $1 AND client = $2 AND request_key = $3",
                              {m_site, client, requestKey}));
}

// The range is half-open and to = 0 means no end: with from = 100 and to = 200 a slot at 100 is in
// and one at 200 is out. Rows come in order of id, not of slot.
std::vector<AppointmentRow> PostgresStore::AppointmentsBetween(time_t from, time_t to) {
    return AppointmentsOf(
        Run(APPOINTMENT_COLUMNS
            "WHERE site = $1 AND slot_at >= $2::bigint AND ($3::bigint = 0 OR slot_at < $3::bigint)"
            " ORDER BY id",
            {m_site, Number(static_cast<long long>(from)), Number(static_cast<long long>(to))}));
}

// MAX over no rows is NULL, which COALESCE turns into 0, so a site without appointments answers 0.
long long PostgresStore::LastAppointmentId() {
    const Result result =
        Run("SELECT COALESCE(MAX(id), 0) FROM appointments WHERE site = $1", {m_site});
    return result.Rows() == 1 ? result.Int(0, 0) : 0;
}

}  // namespace qserver
