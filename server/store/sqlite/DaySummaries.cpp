// SqliteStore's day summaries (store/DaySummary.h): written with the events and scores they
// count, made from the events where they are missing, read by the report.
//
// A row's histograms are merged in the database by summary_merge(a, b), an SQL function of the
// writing connection, so that adding an event's figure to its rows is one upsert per row. The
// table summary_state says in which time zone the rows were made; no row there (a database of an
// older schema just migrated) has them made, in one transaction, when a writable store opens the
// database.
#include <sqlite3.h>

#include <limits>
#include <string>
#include <unordered_set>

#include "base/Log.h"
#include "store/sqlite/SqliteStore.h"
#include "store/sqlite/Statement.h"

namespace qserver {
namespace {

// SQLite gives a null pointer for NULL and for a blob of no bytes: both become the empty string,
// which MergeFunction takes as a histogram without values.
std::string BlobArgument(sqlite3_value* value) {
    const void* bytes = sqlite3_value_blob(value);
    return bytes ? std::string(static_cast<const char*>(bytes),
                               static_cast<size_t>(sqlite3_value_bytes(value)))
                 : std::string();
}

// summary_merge(a, b): the histogram of the values of a and of b.
void MergeFunction(sqlite3_context* context, int, sqlite3_value** arguments) {
    const std::string a = BlobArgument(arguments[0]);
    const std::string b = BlobArgument(arguments[1]);
    // An empty side adds nothing, so the other is given back as it is, not decoded and so not
    // checked. Two empty sides give an empty blob, not NULL.
    if (a.empty() || b.empty()) {
        const std::string& one = a.empty() ? b : a;
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which go with the local strings when the
        // function returns.
        sqlite3_result_blob(context, one.data(), static_cast<int>(one.size()), SQLITE_TRANSIENT);
        return;
    }
    ValueCounts merged;
    if (!merged.AddEncoded(a) || !merged.AddEncoded(b)) {
        // The error makes the calling upsert fail, so a damaged histogram is not overwritten by a
        // partial merge.
        sqlite3_result_error(context, "summary_merge: not a histogram", -1);
        return;
    }
    const std::string bytes = merged.Encode();
    sqlite3_result_blob(context, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
}

// The day before which a range of days ends; 0 stands for no end, so that the same "day < ?"
// serves open and closed ranges.
long long DayEnd(int day) {
    return day == 0 ? std::numeric_limits<int>::max() : day;
}

}  // namespace

// The function is registered before all else because the upserts of WriteSummaries, which
// MakeSummaries runs below, call it; SQLite keeps it per connection, not in the file.
bool SqliteStore::PrepareSummaries() {
    if (sqlite3_create_function(m_db, "summary_merge", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                nullptr, MergeFunction, nullptr, nullptr) != SQLITE_OK) {
        m_error = sqlite3_errmsg(m_db);
        return false;
    }
    const std::string zone = SummaryZone();
    {
        Statement state(*this, "SELECT zone FROM summary_state");
        if (state.Next()) {
            // Rows made in zone A and now added to in zone B cut their days at different hours, so
            // the state becomes kMixedZones. It then stays so, even when the database is opened in
            // zone A again: the existing rows are not made again here.
            const bool mixed = state.Text(0) != zone && state.Text(0) != kMixedZones;
            return !mixed || Write(Statement(*this, "UPDATE summary_state SET zone = ?")
                                       .Bind(std::string(kMixedZones)));
        }
    }
    // Next is false for an empty table and for a failed read alike; only the empty table may lead
    // to making the rows.
    if (!m_error.empty()) {
        return false;
    }
    Begin();
    // The zone's row is written last and in the same transaction as the summaries: after a failure
    // neither is there, and the next open starts over instead of taking half the days for all.
    const bool made =
        MakeSummaries(0, 0) &&
        Write(Statement(*this, "INSERT INTO summary_state (zone) VALUES (?)").Bind(zone));
    if (!made) {
        Rollback();
        return false;
    }
    if (!Commit()) {
        return false;
    }
    Statement days(*this, "SELECT COUNT(DISTINCT day) FROM day_summaries");
    if (days.Next() && days.Int(0) > 0) {
        Log(LogLevel::Info, "summaries_made")
            .Add("store", "sqlite")
            .Add("days", days.Int(0))
            .Add("zone", zone.empty() ? "system" : zone);
    }
    return true;
}

// Must run before the event is in the events table: the ticket's earlier events are read from
// there and the event itself is added after them, so a row already written would pass through
// visits twice. The earlier events only build up visits and are not counted again, which is why
// their priority can be read as ''.
void SqliteStore::Summarize(const TicketEvent& event) {
    TicketVisits visits;
    if (TicketVisits::NeedsHistory(event.kind)) {
        Statement earlier(*this,
                          "SELECT uid, kind, queue_id, worker_id, at, '' FROM events WHERE uid = ?"
                          " ORDER BY seq");
        earlier.Bind(event.uid);
        for (const TicketEvent& before : ReadEvents(earlier)) {
            visits.Add(before);
        }
    }
    DaySummaries rows;
    rows.Add(event, visits.Add(event));
    WriteSummaries(rows);
}

void SqliteStore::Summarize(const ScoreRow& score) {
    DaySummaries rows;
    rows.Add(score);
    WriteSummaries(rows);
}

// Collects the figures of all kept events and scores in one DaySummaries before writing, so that
// ten events with the same key cost one upsert instead of ten. Like Summarize, it has to run while
// the kept events are not yet in the table.
bool SqliteStore::SummarizeKept() {
    // The figure of a kept event is the one Summarize gives it: the ticket's earlier events in
    // the order written (the database's, all before the kept ones, then the kept ones before
    // it), read once per ticket whose kept events need them.
    std::unordered_set<long long> needHistory;
    // Found ahead of the main loop because a ticket's first kept event may need no history while a
    // later one does; the history has to enter visits before the first of them.
    for (const TicketEvent& event : m_eventRows) {
        if (TicketVisits::NeedsHistory(event.kind)) {
            needHistory.insert(event.uid);
        }
    }
    m_error.clear();  // a read's failure shows here (a command taken back alone left its own)
    TicketVisits visits;
    DaySummaries rows;
    for (const TicketEvent& event : m_eventRows) {
        // The erase succeeds once per ticket, at its first kept event. With two kept events of
        // ticket 7, the first reads the table's history and the second finds it, and the first
        // event, in visits already.
        if (needHistory.erase(event.uid) != 0) {
            Statement earlier(*this,
                              "SELECT uid, kind, queue_id, worker_id, at, '' FROM events"
                              " WHERE uid = ? ORDER BY seq");
            earlier.Bind(event.uid);
            for (const TicketEvent& before : ReadEvents(earlier)) {
                visits.Add(before);
            }
        }
        rows.Add(event, visits.Add(event));
    }
    for (const ScoreRow& score : m_keptScores) {
        rows.Add(score);
    }
    // A failed read looks like a shorter history and would give wrong figures, so nothing is
    // written.
    if (!m_error.empty()) {
        m_failed = true;
        return false;
    }
    return WriteSummaries(rows);
}

// Adds rows to what the table holds, so writing the same figures twice counts them twice. It stops
// at the first failure with the rows before it written; undoing them is left to the transaction
// around it.
bool SqliteStore::WriteSummaries(const DaySummaries& rows) {
    for (const auto& [key, f] : rows.Rows()) {
        // In first_at 0 means no time yet: 0 with 900 gives 900, 900 with 0 stays 900, and 900
        // with 850 gives 850. A plain MIN would keep the 0; last_at can use MAX, since 0 loses to
        // a real time.
        if (!Write(Statement(*this,
                             "INSERT INTO day_summaries (day, hour, queue_id, worker_id, ending,"
                             " priority, arrivals, served, not_served, first_at, last_at, waits,"
                             " services, scores) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                             " ON CONFLICT (day, hour, queue_id, worker_id, ending, priority)"
                             " DO UPDATE SET"
                             " arrivals = arrivals + excluded.arrivals,"
                             " served = served + excluded.served,"
                             " not_served = not_served + excluded.not_served,"
                             " first_at = CASE WHEN first_at = 0 OR (excluded.first_at <> 0 AND"
                             " excluded.first_at < first_at) THEN excluded.first_at"
                             " ELSE first_at END,"
                             " last_at = MAX(last_at, excluded.last_at),"
                             " waits = summary_merge(waits, excluded.waits),"
                             " services = summary_merge(services, excluded.services),"
                             " scores = summary_merge(scores, excluded.scores)")
                       .Bind(static_cast<long long>(key.day))
                       .Bind(static_cast<long long>(key.hour))
                       .Bind(key.queueId)
                       .Bind(key.workerId)
                       .Bind(key.ending)
                       .Bind(key.priorityClass)
                       .Bind(f.arrivals)
                       .Bind(f.served)
                       .Bind(f.notServed)
                       .Bind(static_cast<long long>(f.first))
                       .Bind(static_cast<long long>(f.last))
                       .BindBlob(f.waits.Encode())
                       .BindBlob(f.services.Encode())
                       .BindBlob(f.scores.Encode()))) {
            return false;
        }
    }
    return true;
}

// Makes the rows of the days from from up to, not including, to again; 0 and 0 means all days.
// Both should be starts of days: rows are deleted by whole days but events counted by their times,
// so a from at noon would lose that day's morning. The delete must come first, since
// WriteSummaries adds to rows it finds.
bool SqliteStore::MakeSummaries(time_t from, time_t to) {
    const bool all = from == 0 && to == 0;
    if (!Write(Statement(*this, "DELETE FROM day_summaries WHERE day >= ? AND day < ?")
                   .Bind(static_cast<long long>(DayStartingAt(from)))
                   .Bind(DayEnd(DayStartingAt(to))))) {
        return false;
    }
    const long long end = RangeEnd(to);
    DaySummaries rows;
    TicketVisits visits;
    // Each event goes through visits, but only those in the range are counted: a figure in the
    // range can depend on events before it.
    auto add = [&](const TicketEvent& event) {
        const EventFigure figure = visits.Add(event);
        if (event.at >= from && event.at < end) {
            rows.Add(event, figure);
        }
    };
    if (all) {
        ForEachEvent(add);
    } else {
        // Reads all events of the tickets that have one in the range. For a ticket with events at
        // 23:50 and 00:10 and a range starting at midnight, both are read and only the second is
        // counted. The left join keeps events whose ticket has no row, with an empty priority.
        Statement events(*this,
                         "SELECT e.uid, e.kind, e.queue_id, e.worker_id, e.at,"
                         " COALESCE(t.priority, '') FROM events e LEFT JOIN tickets t"
                         " ON t.uid = e.uid WHERE e.uid IN"
                         " (SELECT uid FROM events WHERE at >= ? AND at < ?) ORDER BY e.seq");
        events.Bind(static_cast<long long>(from)).Bind(end);
        TicketEvent event;
        while (events.Next()) {
            event = {events.Int(0),
                     events.Text(1),
                     events.Text(2),
                     events.Text(3),
                     static_cast<time_t>(events.Int(4)),
                     events.Text(5)};
            add(event);
        }
    }
    {
        // A score needs no history, so the query itself can limit the range.
        Statement scores(*this,
                         "SELECT worker_id, queue_id, score, at FROM scores WHERE at >= ? AND"
                         " at < ?");
        scores.Bind(static_cast<long long>(from)).Bind(end);
        ScoreRow score;
        while (scores.Next()) {
            score.workerId = scores.Text(0);
            score.queueId = scores.Text(1);
            score.score = static_cast<int>(scores.Int(2));
            score.at = static_cast<time_t>(scores.Int(3));
            rows.Add(score);
        }
    }
    // A failed read ends the loops above as the last row does; without this check partial figures
    // would be written as complete.
    return m_error.empty() && WriteSummaries(rows);
}

// Tells whether the summaries can stand in for the events: their table exists, its state has a
// row, and that row names the zone now in use. The table is looked up first because a select from
// a missing one would be an error, not an empty answer.
bool SqliteStore::SummariesServe() {
    {
        Statement kept(*this,
                       "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND"
                       " name = 'summary_state'");
        if (!kept.Next() || kept.Int(0) == 0) {
            return false;  // a database of an older schema, not yet opened by a server
        }
    }
    Statement state(*this, "SELECT zone FROM summary_state");
    return state.Next() && state.Text(0) == SummaryZone();
}

// False means the summaries cannot be used, and rows is left as it was; true with 0 rows is a
// valid answer.
bool SqliteStore::CountSummaryRows(time_t from, time_t to, size_t& rows) {
    if (!SummariesServe()) {
        return false;
    }
    Statement count(*this, "SELECT COUNT(*) FROM day_summaries WHERE day >= ? AND day < ?");
    count.Bind(static_cast<long long>(DayStartingAt(from))).Bind(DayEnd(DayStartingAt(to)));
    rows = count.Next() ? static_cast<size_t>(count.Int(0)) : 0;
    return true;
}

// False means the summaries cannot be used and each was not called. True does not yet mean
// success: after a damaged histogram m_error is set and each may already have had some rows. The
// rows come in no promised order, and each must copy what it wants to keep, since row is used
// again.
bool SqliteStore::ForEachSummary(int fromDay, int toDay,
                                 const std::function<void(const SummaryRow&)>& each) {
    if (!SummariesServe()) {
        return false;
    }
    Statement read(*this,
                   "SELECT day, hour, queue_id, worker_id, ending, priority, arrivals, served,"
                   " not_served, first_at, last_at, waits, services, scores FROM day_summaries"
                   " WHERE day >= ? AND day < ?");
    read.Bind(static_cast<long long>(fromDay)).Bind(DayEnd(toDay));
    SummaryRow row;
    while (read.Next()) {
        // AddEncoded adds to the counts already there, so without a fresh row the histograms would
        // carry over from one row to the next.
        row = SummaryRow();
        row.key = {static_cast<int>(read.Int(0)),
                   static_cast<time_t>(read.Int(1)),
                   read.Text(2),
                   read.Text(3),
                   read.Text(4),
                   read.Text(5)};
        SummaryFigures& f = row.figures;
        f.arrivals = read.Int(6);
        f.served = read.Int(7);
        f.notServed = read.Int(8);
        f.first = static_cast<time_t>(read.Int(9));
        f.last = static_cast<time_t>(read.Int(10));
        if (!f.waits.AddEncoded(read.Blob(11)) || !f.services.AddEncoded(read.Blob(12)) ||
            !f.scores.AddEncoded(read.Blob(13))) {
            m_error =
                "day_summaries: a histogram of day " + std::to_string(row.key.day) + " is damaged";
            return true;
        }
        each(row);
    }
    return true;
}

}  // namespace qserver
