// The per-day summaries of the history: what the report counts, kept by the store as the events
// and scores are written, so that a report of many days reads one row per day and group instead
// of every event. Both stores keep them in the same shape (the table day_summaries) and fill
// them the same way: the figure of each event as the report counts it (TicketVisits), folded
// into the row of its local day (DaySummaries).
//
// A day's rows: one per hour with an event ("hour" rows: arrivals, the waits of the calls, the
// clients served and not served, in that hour) and one per queue, worker, priority class and way
// of ending unserved ("desk" rows: the waits of the calls by that worker from that queue of
// tickets of that class, the services ended, the tickets closed unserved with that ending, the
// scores given; a score's row has no class). A ticket's figures count under the class it had at
// the event (TicketEvent::priorityClass: a wait under the class at the call); summaries made from
// the events count them under the class kept with the ticket. Every row keeps the
// first and the last time of the events it counts. The waits, services and scores are kept as
// exact histograms of whole seconds (or scores), so that the report's means and nearest-rank
// percentiles from the summaries are the very figures the events give.
//
// The day of a time is its local calendar day (the process's time zone, TZ) as YYYYMMDD; the
// hour, the local start of its hour. The summaries are in the zone they were first made in (the
// stores keep its name with them): a report run under another zone reads the events instead, and
// so does every report once a server of another zone has written to them (its rows do not fit
// those days); removing the row of summary_state has the next server to open the database make
// them again, in its zone.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "store/Rows.h"

namespace qserver {

// How many times each whole number (seconds of a wait or a service, or a score) occurred. Kept
// as (value, count) pairs, ascending, with the values added since in a tail that is sorted into
// them when it grows as long: a year's report holds thousands of these, each of a few thousand
// distinct values, in 16 bytes a value.
class ValueCounts {
public:
    struct Count {
        long long value;
        unsigned long long times;
        bool operator<(const Count& other) const { return value < other.value; }
    };
    void Add(long long value, unsigned long long times = 1);
    void Merge(const ValueCounts& other);
    // The number of values and their sum.
    size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    long long Sum() const { return m_sum; }
    // The distinct values ascending, each with how often it occurred.
    const std::vector<Count>& Ascending() const;
    // The stored form: the (value, count) pairs ascending, each value as the zigzag varint of its
    // difference to the one before, each count as a varint. Empty for no values.
    std::string Encode() const;
    // Adds the values of an encoded histogram; false (nothing added) when bytes are not one.
    bool AddEncoded(const std::string& bytes);

private:
    // Sorts the tail into the pairs.
    void Settle() const;

    mutable std::vector<Count> m_counts;  // [0, m_settled) ascending and distinct, then the tail
    mutable size_t m_settled = 0;
    size_t m_count = 0;
    long long m_sum = 0;
};

// What one ticket event adds to the report's figures, given the ticket's events before it (the
// rules are the report's, ops/Report.h: a wait from the arrival in a queue to the call, a
// service from the begin to the end).
struct EventFigure {
    enum class Kind { None, Arrival, Call, Served, NotServed };
    Kind kind = Kind::None;
    long long seconds = 0;  // the wait of a Call, the service of a Served
};

// The open visits of tickets, fed the events in the order written: each event's figure. A
// ticket is forgotten when it closes.
class TicketVisits {
public:
    EventFigure Add(const TicketEvent& event);
    // Whether the figure of an event of this kind depends on the ticket's earlier events (a
    // call's wait, an end's service); arrivals and begins need none.
    static bool NeedsHistory(const std::string& kind);

private:
    struct Visit {
        time_t arrivedAt = 0;
        time_t begunAt = -1;
    };
    std::unordered_map<long long, Visit> m_visits;  // by uid
};

// The local calendar day of at as YYYYMMDD, and the local start of its hour (taken back from at
// by the local minutes and seconds: the same for every zone whose offset changes on a whole
// hour).
int LocalDay(time_t at);
time_t LocalHour(time_t at);
// The local day of a time that starts one (a local midnight); 0 when at is none.
int DayStartingAt(time_t at);
// Whether [from, to) is made of whole local days (each end a local midnight, or 0: open), as the
// summaries can give it.
bool WholeDays(time_t from, time_t to);
// The local start of the day of at, moved on by days.
time_t LocalDayStart(time_t at, int days = 0);

// A row's key: a day's hour row (hour set, the ids empty) or desk row (hour 0).
struct SummaryKey {
    int day = 0;
    time_t hour = 0;
    std::string queueId;
    std::string workerId;
    std::string ending;         // the closing kind of tickets closed unserved; empty for the rest
    std::string priorityClass;  // the tickets' class id; empty: regular (and hour rows, scores)
    bool operator<(const SummaryKey& other) const {
        return std::tie(day, hour, queueId, workerId, ending, priorityClass) <
               std::tie(other.day, other.hour, other.queueId, other.workerId, other.ending,
                        other.priorityClass);
    }
};

struct SummaryFigures {
    long long arrivals = 0;
    long long served = 0;
    long long notServed = 0;
    time_t first = 0;  // the first and last event counted; 0 when none
    time_t last = 0;
    ValueCounts waits;
    ValueCounts services;
    ValueCounts scores;
    void Merge(const SummaryFigures& other);
    void Saw(time_t at);
};

struct SummaryRow {
    SummaryKey key;
    SummaryFigures figures;
};

// Summary rows being made: the figures of events and scores folded into their days' rows.
class DaySummaries {
public:
    void Add(const TicketEvent& event, const EventFigure& figure);
    void Add(const ScoreRow& score);
    const std::map<SummaryKey, SummaryFigures>& Rows() const { return m_rows; }
    bool empty() const { return m_rows.empty(); }
    void clear() { m_rows.clear(); }

private:
    std::map<SummaryKey, SummaryFigures> m_rows;
};

// The name of the time zone the summaries are made in (TZ, or the system's when TZ is unset).
std::string SummaryZone();
// The zone kept for summaries that a server of another zone has written to: no zone's (TZ has no
// parentheses), so no report reads them.
constexpr const char* kMixedZones = "(mixed)";

}  // namespace qserver
