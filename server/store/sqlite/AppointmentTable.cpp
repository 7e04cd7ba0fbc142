// SqliteStore's appointments (Store.h): the table appointments (Schema.cpp, version 10).
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

// The columns every read selects, in the order AppointmentAt reads them (a literal: the store
// keeps its statements by their text's address).
#define APPOINTMENT_COLUMNS                                                                      \
    "SELECT id, client, request_key, code, name, queue_id, worker_id, priority, slot_at, state," \
    " ticket_uid, ticket_id, checked_in_at, created_at FROM appointments "

// Reads by position, so the statement must select APPOINTMENT_COLUMNS and stand on a row, that is
// after a Next() that returned true. A column put in the middle of the list shifts each index
// after it (slot_at is 8, ticket_uid 10), so the list and these indexes change together.
AppointmentRow SqliteStore::AppointmentAt(Statement& statement) {
    AppointmentRow row;
    row.id = statement.Int(0);
    row.client = statement.Text(1);
    row.requestKey = statement.Text(2);
    row.code = statement.Text(3);
    row.name = statement.Text(4);
    row.queueId = statement.Text(5);
    row.workerId = statement.Text(6);
    row.priority = statement.Text(7);
    row.slotAt = static_cast<time_t>(statement.Int(8));
    row.state = statement.Text(9);
    row.ticketUid = statement.Int(10);
    row.ticketId = statement.Text(11);
    row.checkedInAt = static_cast<time_t>(statement.Int(12));
    row.createdAt = static_cast<time_t>(statement.Int(13));
    return row;
}

// Takes a single step of a statement whose values are already bound; nullopt means that the step
// gave no row.
std::optional<AppointmentRow> SqliteStore::OneAppointment(Statement& statement) {
    if (!statement.Next()) {
        return std::nullopt;
    }
    return AppointmentAt(statement);
}

// Inserts or overwrites: SQLite first deletes a row that conflicts on a primary or unique key,
// then inserts this one. The row is therefore written whole, and a caller that changes one field
// must pass the others with their stored values. The Binds follow the order of the column list.
void SqliteStore::SaveAppointment(const AppointmentRow& row) {
    Write(Statement(*this,
                    "INSERT OR REPLACE INTO appointments (id, client, request_key, code, name,"
                    " queue_id, worker_id, priority, slot_at, state, ticket_uid, ticket_id,"
                    " checked_in_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
              .Bind(row.id)
              .Bind(row.client)
              .Bind(row.requestKey)
              .Bind(row.code)
              .Bind(row.name)
              .Bind(row.queueId)
              .Bind(row.workerId)
              .Bind(row.priority)
              .Bind(static_cast<long long>(row.slotAt))
              .Bind(row.state)
              .Bind(row.ticketUid)
              .Bind(row.ticketId)
              .Bind(static_cast<long long>(row.checkedInAt))
              .Bind(static_cast<long long>(row.createdAt)));
}

// An appointment no longer 'booked' is still returned while its ticket is open: one with
// ticket_uid 7 stays in the result until ticket 7 has open = 0.
std::vector<AppointmentRow> SqliteStore::OpenAppointments() {
    Statement statement(*this, APPOINTMENT_COLUMNS
                        "WHERE state = 'booked' OR ticket_uid IN"
                        " (SELECT uid FROM tickets WHERE open = 1) ORDER BY id");
    std::vector<AppointmentRow> rows;
    while (statement.Next()) {
        rows.push_back(AppointmentAt(statement));
    }
    return rows;
}

std::optional<AppointmentRow> SqliteStore::AppointmentById(long long id) {
    Statement statement(*this, APPOINTMENT_COLUMNS "WHERE id = ?");
    statement.Bind(id);
    return OneAppointment(statement);
}

// The key counts only together with its client, so two clients may use the same requestKey without
// finding each other's appointments.
std::optional<AppointmentRow> SqliteStore::AppointmentByKey(const std::string& client,
                                                            const std::string& requestKey) {
    Statement statement(*this, APPOINTMENT_COLUMNS "WHERE client = ? AND request_key = ?");
    statement.Bind(client).Bind(requestKey);
    return OneAppointment(statement);
}

// The range is half open, and to = 0 means no upper end: with from 100 and to 200 a slot at 100 is
// in and one at 200 is not. Rows come in the order of their ids, not of their slots.
std::vector<AppointmentRow> SqliteStore::AppointmentsBetween(time_t from, time_t to) {
    Statement statement(
        *this, APPOINTMENT_COLUMNS "WHERE slot_at >= ?1 AND (?2 = 0 OR slot_at < ?2) ORDER BY id");
    // Two values fill three places, because ?2 is numbered and stands twice in the query.
    statement.Bind(static_cast<long long>(from)).Bind(static_cast<long long>(to));
    std::vector<AppointmentRow> rows;
    while (statement.Next()) {
        rows.push_back(AppointmentAt(statement));
    }
    return rows;
}

// MAX over an empty table is NULL, which COALESCE turns into 0.
long long SqliteStore::LastAppointmentId() {
    Statement statement(*this, "SELECT COALESCE(MAX(id), 0) FROM appointments");
    return statement.Next() ? statement.Int(0) : 0;
}

}  // namespace qserver
