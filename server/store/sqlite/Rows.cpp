// SqliteStore's rows (Rows.h): the statements that write and read each table.
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {

// Turns the store's row structs into SQL and back: each write builds one Statement, binds its
// values in the order of the question marks and hands it to Write, and each read steps a Statement
// with Next until no row is left. Tickets, counters, queue states and sessions are replaced by
// key, so the last save wins, while events and scores are only appended and read back in seq
// order. Columns are read by their place in the SELECT, so a column list and the indexes under it
// must change together. A saved ticket is written with open = 1, which also reopens a closed one.
void SqliteStore::SaveTicket(const TicketRow& row) {
    Write(
        Statement(*this,
                  "INSERT OR REPLACE INTO tickets (uid, id, name, queue_id, holder, last_queue_id,"
                  " state, position, arrived_at, open) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1)")
            .Bind(row.uid)
            .Bind(row.id)
            .Bind(row.name)
            .Bind(row.queueId)
            .Bind(row.holder)
            .Bind(row.lastQueueId)
            .Bind(static_cast<long long>(row.state))
            .Bind(row.position)
            .Bind(static_cast<long long>(row.arrivedAt)));
}

// The row stays in the table with open = 0: OpenTickets skips it, but LastUid still counts its
// uid. A uid without a row changes nothing.
void SqliteStore::CloseTicket(long long uid) {
    Write(Statement(*this, "UPDATE tickets SET open = 0 WHERE uid = ?").Bind(uid));
}

// seq is left out of the column list, so SQLite numbers the row itself, and that number is the
// order in which the events are read back. Adding the same event twice keeps two rows.
void SqliteStore::AddEvent(const TicketEvent& event) {
    Write(
        Statement(*this,
                  "INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (?, ?, ?, ?, ?)")
            .Bind(event.uid)
            .Bind(event.kind)
            .Bind(event.queueId)
            .Bind(event.workerId)
            .Bind(static_cast<long long>(event.at)));
}

// Appended like an event, with seq given by SQLite. ScoresBetween selects by at, not by begin or
// end.
void SqliteStore::AddScore(const ScoreRow& score) {
    Write(
        Statement(*this,
                  "INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at)"
                  " VALUES (?, ?, ?, ?, ?, ?, ?)")
            .Bind(score.workerId)
            .Bind(score.ticketId)
            .Bind(score.queueId)
            .Bind(static_cast<long long>(score.score))
            .Bind(static_cast<long long>(score.begin))
            .Bind(static_cast<long long>(score.end))
            .Bind(static_cast<long long>(score.at)));
}

// queue_id is the table's primary key, so a second call for a queue replaces its number instead of
// adding a row.
void SqliteStore::SetCounter(const std::string& queueId, int number) {
    Write(Statement(*this, "INSERT OR REPLACE INTO counters (queue_id, number) VALUES (?, ?)")
              .Bind(queueId)
              .Bind(static_cast<long long>(number)));
}

// The state is widened to long long before it is bound, so a value with the top bit set is stored
// as a positive number and QueueStates casts it back unchanged.
void SqliteStore::SetQueueState(const std::string& queueId, unsigned state) {
    Write(Statement(*this, "INSERT OR REPLACE INTO queue_states (queue_id, state) VALUES (?, ?)")
              .Bind(queueId)
              .Bind(static_cast<long long>(state)));
}

// One row per worker: a later save replaces every column of the earlier one. The two lists are
// flattened to text by JoinIds and JoinFinished, and Sessions needs the matching SplitIds and
// SplitFinished to get them back.
void SqliteStore::SaveSession(const SessionRow& row) {
    Write(Statement(*this,
                    "INSERT OR REPLACE INTO sessions (worker_id, desk_address, token_hash,"
                    " token_expires_at, paused, with_clients, wait_list, finished, detached_at)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
              .Bind(row.workerId)
              .Bind(row.deskAddress)
              .Bind(row.tokenHash)
              .Bind(static_cast<long long>(row.tokenExpiresAt))
              .Bind(row.paused ? 1LL : 0LL)
              .Bind(row.withClients ? 1LL : 0LL)
              .Bind(JoinIds(row.waitList))
              .Bind(JoinFinished(row.finished))
              .Bind(static_cast<long long>(row.detachedAt)));
}

void SqliteStore::DeleteSession(const std::string& workerId) {
    Write(Statement(*this, "DELETE FROM sessions WHERE worker_id = ?").Bind(workerId));
}

// Tickets come grouped by holder, then queue, in order of position. Equal positions fall back to
// uid, so the order is the same on each read: uids 5, 9 and 7 at positions 2, 1 and 1 in one queue
// come as 7, 9, 5.
std::vector<TicketRow> SqliteStore::OpenTickets() {
    std::vector<TicketRow> rows;
    Statement statement(*this,
                        "SELECT uid, id, name, queue_id, holder, last_queue_id, state, position,"
                        " arrived_at FROM tickets WHERE open = 1"
                        " ORDER BY holder, queue_id, position, uid");
    while (statement.Next()) {
        // A new row for each pass, as the previous one was moved into the vector.
        TicketRow row;
        row.uid = statement.Int(0);
        row.id = statement.Text(1);
        row.name = statement.Text(2);
        row.queueId = statement.Text(3);
        row.holder = statement.Text(4);
        row.lastQueueId = statement.Text(5);
        row.state = static_cast<unsigned>(statement.Int(6));
        row.position = statement.Int(7);
        row.arrivedAt = static_cast<time_t>(statement.Int(8));
        rows.push_back(std::move(row));
    }
    return rows;
}

// A queue whose counter was never set is missing from the map, rather than present with 0.
std::map<std::string, int> SqliteStore::Counters() {
    std::map<std::string, int> counters;
    Statement statement(*this, "SELECT queue_id, number FROM counters");
    while (statement.Next()) {
        counters[statement.Text(0)] = static_cast<int>(statement.Int(1));
    }
    return counters;
}

std::map<std::string, unsigned> SqliteStore::QueueStates() {
    std::map<std::string, unsigned> states;
    Statement statement(*this, "SELECT queue_id, state FROM queue_states");
    while (statement.Next()) {
        states[statement.Text(0)] = static_cast<unsigned>(statement.Int(1));
    }
    return states;
}

std::vector<SessionRow> SqliteStore::Sessions() {
    std::vector<SessionRow> rows;
    Statement statement(*this,
                        "SELECT worker_id, desk_address, token_hash, token_expires_at, paused,"
                        " with_clients, wait_list, finished, detached_at FROM sessions"
                        " ORDER BY worker_id");
    while (statement.Next()) {
        SessionRow row;
        row.workerId = statement.Text(0);
        row.deskAddress = statement.Text(1);
        row.tokenHash = statement.Text(2);
        row.tokenExpiresAt = static_cast<time_t>(statement.Int(3));
        row.paused = statement.Int(4) != 0;
        row.withClients = statement.Int(5) != 0;
        row.waitList = SplitIds(statement.Text(6));
        row.finished = SplitFinished(statement.Text(7));
        row.detachedAt = static_cast<time_t>(statement.Int(8));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Takes closed tickets into account too: with uids 3 and 7 kept and 7 closed, the result is 7. MAX
// over an empty table gives NULL, which COALESCE turns into 0.
long long SqliteStore::LastUid() {
    Statement statement(*this, "SELECT COALESCE(MAX(uid), 0) FROM tickets");
    return statement.Next() ? statement.Int(0) : 0;
}

std::vector<TicketEvent> SqliteStore::Events() {
    std::vector<TicketEvent> events;
    // The copy matters: ForEachEvent refills the same event object for the next row.
    ForEachEvent([&events](const TicketEvent& event) { events.push_back(event); });
    return events;
}

// The statement must have its values bound already and select uid, kind, queue_id, worker_id and
// at in this order. The rows are consumed, so a second call does not start over by itself.
std::vector<TicketEvent> SqliteStore::ReadEvents(Statement& statement) {
    std::vector<TicketEvent> events;
    while (statement.Next()) {
        events.push_back({statement.Int(0), statement.Text(1), statement.Text(2), statement.Text(3),
                          static_cast<time_t>(statement.Int(4))});
    }
    return events;
}

std::vector<ScoreRow> SqliteStore::Scores() {
    std::vector<ScoreRow> scores;
    ForEachScore([&scores](const ScoreRow& score) { scores.push_back(score); });
    return scores;
}

// Hands over one event at a time, so a long history need not fit in memory at once. The reference
// given to the callback holds that row only until the callback returns, and the SELECT is still
// being stepped while the callback runs.
void SqliteStore::ForEachEvent(const std::function<void(const TicketEvent&)>& each) {
    Statement statement(*this,
                        "SELECT uid, kind, queue_id, worker_id, at FROM events ORDER BY seq");
    TicketEvent event;
    while (statement.Next()) {
        event.uid = statement.Int(0);
        event.kind = statement.Text(1);
        event.queueId = statement.Text(2);
        event.workerId = statement.Text(3);
        event.at = static_cast<time_t>(statement.Int(4));
        each(event);
    }
}

// Works as ForEachEvent does, with one ScoreRow refilled for each row: a callback that keeps a
// score must copy it.
void SqliteStore::ForEachScore(const std::function<void(const ScoreRow&)>& each) {
    Statement statement(*this,
                        "SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at"
                        " FROM scores ORDER BY seq");
    ScoreRow score;
    while (statement.Next()) {
        score.workerId = statement.Text(0);
        score.ticketId = statement.Text(1);
        score.queueId = statement.Text(2);
        score.score = static_cast<int>(statement.Int(3));
        score.begin = static_cast<time_t>(statement.Int(4));
        score.end = static_cast<time_t>(statement.Int(5));
        score.at = static_cast<time_t>(statement.Int(6));
        each(score);
    }
}

// The inner SELECT finds the tickets with at least one event in the range, the outer one returns
// all events of those tickets, also those outside it. With a range from 100 up to but not
// including 200, a ticket with events at 90, 110 and 250 gives all three, and one with events at
// 90 and 250 gives none.
std::vector<TicketEvent> SqliteStore::EventsOfTicketsBetween(time_t from, time_t to) {
    Statement statement(*this,
                        "SELECT uid, kind, queue_id, worker_id, at FROM events WHERE uid IN"
                        " (SELECT uid FROM events WHERE at >= ? AND at < ?) ORDER BY seq");
    // Bound in the order of the question marks: the inclusive start, then the exclusive end that
    // RangeEnd makes of to.
    statement.Bind(static_cast<long long>(from)).Bind(RangeEnd(to));
    return ReadEvents(statement);
}

// Unlike EventsOfTicketsBetween, only rows whose own at lies in the range are returned. A service
// that began before from still counts when its score's at is inside.
std::vector<ScoreRow> SqliteStore::ScoresBetween(time_t from, time_t to) {
    Statement statement(*this,
                        "SELECT worker_id, ticket_id, queue_id, score, begin_at, end_at, at"
                        " FROM scores WHERE at >= ? AND at < ? ORDER BY seq");
    statement.Bind(static_cast<long long>(from)).Bind(RangeEnd(to));
    std::vector<ScoreRow> scores;
    while (statement.Next()) {
        // Filled by position, so the values must follow the order of ScoreRow's fields as well as
        // that of the SELECT.
        scores.push_back({statement.Text(0), statement.Text(1), statement.Text(2),
                          static_cast<int>(statement.Int(3)), static_cast<time_t>(statement.Int(4)),
                          static_cast<time_t>(statement.Int(5)),
                          static_cast<time_t>(statement.Int(6))});
    }
    return scores;
}

}  // namespace qserver
