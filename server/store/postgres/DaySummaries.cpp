// PostgresStore's day summaries (store/DaySummary.h), per site: written with the events and
// scores they count, made from the events where they are missing, read by the report.
//
// The writes of a transaction are sent together at its commit (Transaction.cpp), so an event's
// figure cannot be worked out here from the ticket's earlier events: its upsert, kept just
// before the event's own row, works it out in the database from the rows written before it (the
// same rules as TicketVisits: a call's wait runs from the ticket's last arrival, transfer or
// return since it last closed, an end's service from a begin that is the ticket's last event).
// The histograms are jsonb objects {"value": count}; the upserts are the schema's functions
// summary_event and summary_add (Schema.cpp).
#include <nlohmann/json.hpp>

#include <limits>
#include <string>
#include <vector>

#include "base/Log.h"
#include "store/postgres/PostgresStore.h"
#include "store/postgres/Result.h"

namespace qserver {
namespace {

// $1 site, $2 uid, $3 at, $4 day, $5 hour, $6 queue, $7 worker, $8 ending, $9 priority class,
// $10 arrivals, $11 served, $12 not served, $13 whether it is a call (its wait counts), $14
// whether an end (its service counts): summary_event (Schema.cpp).
const char* const kEventUpsert =
    "SELECT summary_event($1, $2::bigint, $3::bigint, $4::integer, $5::bigint, $6, $7, $8, $9,"
    " $10::bigint, $11::bigint, $12::bigint, $13::boolean, $14::boolean)";

// $1 site, $2 day, $3 queue, $4 worker, $5 score.
const char* const kScoreUpsert =
    "SELECT summary_add($1, $2::integer, 0, $3, $4, '', '', 0, 0, 0, 0, 0, '{}', '{}',"
    " jsonb_build_object($5::text, 1))";

const char* const kRowUpsert =
    "SELECT summary_add($1, $2::integer, $3::bigint, $4, $5, $6, $7, $8::bigint, $9::bigint,"
    " $10::bigint, $11::bigint, $12::bigint, $13::jsonb, $14::jsonb, $15::jsonb)";

std::string Json(const ValueCounts& counts) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const ValueCounts::Count& count : counts.Ascending()) {
        object[std::to_string(count.value)] = count.times;
    }
    return object.dump();
}

bool AddJson(const std::string& text, ValueCounts& counts) {
    const nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) {
        return false;
    }
    for (const auto& [value, times] : object.items()) {
        if (!times.is_number_unsigned()) {
            return false;
        }
        counts.Add(std::stoll(value), times.get<unsigned long long>());
    }
    return true;
}

}  // namespace

void PostgresStore::Summarize(const TicketEvent& event) {
    const bool call = event.kind == "called";
    const bool end = event.kind == "ended";
    const bool arrival = event.kind == "arrived";
    const bool unserved = !call && !end && TicketVisits::NeedsHistory(event.kind);
    const std::string day = Number(LocalDay(event.at));
    const std::string at = Number(static_cast<long long>(event.at));
    const std::string uid = Number(event.uid);
    if (!arrival) {
        Keep(kEventUpsert, {uid, at, day, "0", event.queueId, event.workerId,
                            unserved ? event.kind : "", event.priorityClass, "0", end ? "1" : "0",
                            unserved ? "1" : "0", call ? "true" : "false", end ? "true" : "false"});
    }
    if (arrival || call || end || unserved) {
        Keep(kEventUpsert, {uid, at, day, Number(static_cast<long long>(LocalHour(event.at))), "",
                            "", "", "", arrival ? "1" : "0", end ? "1" : "0", unserved ? "1" : "0",
                            call ? "true" : "false", "false"});
    }
}

void PostgresStore::Summarize(const ScoreRow& score) {
    Keep(kScoreUpsert,
         {Number(LocalDay(score.at)), score.queueId, score.workerId, Number(score.score)});
}

bool PostgresStore::MakeSummaries(time_t from, time_t to) {
    const bool all = from == 0 && to == 0;
    if (!Run("DELETE FROM day_summaries WHERE site = $1 AND day >= $2 AND ($3::integer = 0 OR"
             " day < $3::integer)",
             {m_site, Number(DayStartingAt(from)), Number(DayStartingAt(to))})
             .Ok()) {
        return false;
    }
    const long long end = to == 0 ? std::numeric_limits<long long>::max() : to;
    DaySummaries rows;
    TicketVisits visits;
    for (const TicketEvent& event : all ? Events() : EventsOfTicketsBetween(from, to)) {
        const EventFigure figure = visits.Add(event);
        if (event.at >= from && event.at < end) {
            rows.Add(event, figure);
        }
    }
    for (const ScoreRow& score : all ? Scores() : ScoresBetween(from, to)) {
        rows.Add(score);
    }
    if (!m_error.empty()) {
        return false;
    }
    for (const auto& [key, f] : rows.Rows()) {
        if (!Run(kRowUpsert,
                 {m_site, Number(key.day), Number(static_cast<long long>(key.hour)), key.queueId,
                  key.workerId, key.ending, key.priorityClass, Number(f.arrivals), Number(f.served),
                  Number(f.notServed), Number(static_cast<long long>(f.first)),
                  Number(static_cast<long long>(f.last)), Json(f.waits), Json(f.services),
                  Json(f.scores)})
                 .Ok()) {
            return false;
        }
    }
    return true;
}

bool PostgresStore::PrepareSummaries() {
    const std::string zone = SummaryZone();
    const Result state = Run("SELECT zone FROM summary_state WHERE site = $1", {m_site});
    if (!state.Ok()) {
        return false;
    }
    if (state.Rows() == 1) {
        const bool mixed = state.Text(0, 0) != zone && state.Text(0, 0) != kMixedZones;
        return !mixed ||
               Run("UPDATE summary_state SET zone = $2 WHERE site = $1", {m_site, kMixedZones})
                   .Ok();
    }
    // Under the lock of the migrations: two servers starting on the site make them once.
    const bool made = Run("BEGIN").Ok() &&
                      Run("SELECT pg_advisory_xact_lock($1, 0)", {Number(kLockClass)}).Ok() &&
                      MakeSummaries(0, 0) &&
                      Run("INSERT INTO summary_state (site, zone) VALUES ($1, $2)"
                          " ON CONFLICT (site) DO UPDATE SET zone = excluded.zone",
                          {m_site, zone})
                          .Ok() &&
                      Run("COMMIT").Ok();
    if (!made) {
        const std::string failure = m_error;
        Run("ROLLBACK");
        m_error = failure;
        return false;
    }
    Log(LogLevel::Info, "summaries_made")
        .Add("store", "postgresql")
        .Add("site", m_site)
        .Add("zone", zone.empty() ? "system" : zone);
    return true;
}

bool PostgresStore::CountSummaryRows(time_t from, time_t to, size_t& rows) {
    const Result state = Run("SELECT zone FROM summary_state WHERE site = $1", {m_site});
    if (!state.Ok() || state.Rows() != 1 || state.Text(0, 0) != SummaryZone()) {
        return false;
    }
    const Result count =
        Run("SELECT count(*) FROM day_summaries WHERE site = $1 AND day >= $2 AND"
            " ($3::integer = 0 OR day < $3::integer)",
            {m_site, Number(DayStartingAt(from)), Number(DayStartingAt(to))});
    rows = count.Rows() == 1 ? static_cast<size_t>(count.Int(0, 0)) : 0;
    return true;
}

bool PostgresStore::ForEachSummary(int fromDay, int toDay,
                                   const std::function<void(const SummaryRow&)>& each) {
    const Result state = Run("SELECT zone FROM summary_state WHERE site = $1", {m_site});
    if (!state.Ok() || state.Rows() != 1 || state.Text(0, 0) != SummaryZone()) {
        return !state.Ok();  // a failed read is told in Error
    }
    const Result rows =
        Run("SELECT day, hour, queue_id, worker_id, ending, priority, arrivals, served,"
            " not_served, first_at, last_at, waits::text, services::text, scores::text"
            " FROM day_summaries"
            " WHERE site = $1 AND day >= $2 AND ($3::integer = 0 OR day < $3::integer)",
            {m_site, Number(fromDay), Number(toDay)});
    SummaryRow row;
    for (int i = 0; i < rows.Rows(); ++i) {
        row = SummaryRow();
        row.key = {static_cast<int>(rows.Int(i, 0)),
                   static_cast<time_t>(rows.Int(i, 1)),
                   rows.Text(i, 2),
                   rows.Text(i, 3),
                   rows.Text(i, 4),
                   rows.Text(i, 5)};
        SummaryFigures& f = row.figures;
        f.arrivals = rows.Int(i, 6);
        f.served = rows.Int(i, 7);
        f.notServed = rows.Int(i, 8);
        f.first = static_cast<time_t>(rows.Int(i, 9));
        f.last = static_cast<time_t>(rows.Int(i, 10));
        if (!AddJson(rows.Text(i, 11), f.waits) || !AddJson(rows.Text(i, 12), f.services) ||
            !AddJson(rows.Text(i, 13), f.scores)) {
            m_error =
                "day_summaries: a histogram of day " + std::to_string(row.key.day) + " is damaged";
            return true;
        }
        each(row);
    }
    return true;
}

}  // namespace qserver
