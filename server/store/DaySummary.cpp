/*
 * Condenses ticket events and scores into figures per local day and hour. TicketVisits::Add needs
 * a ticket's events in the order they happened, because it keeps the open visit of each uid and
 * derives waits and service times from it. DaySummaries::Add takes the event with the resulting
 * figure and counts it into rows keyed by day, hour, queue, worker, ending and priority class.
 * Waits, service times and scores gather in ValueCounts, which can pack its pairs into bytes and
 * add such bytes back.
 */
#include "store/DaySummary.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace qserver {
namespace {

// Seven bits to a byte, lowest first, the high bit set while more follow: 300 becomes AC 02.
void PutVarint(std::string& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

// Fails when the input ends inside a number or when ten bytes pass without a last one. The
// position has moved on even then.
bool GetVarint(const std::string& in, size_t& at, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64 && at < in.size(); shift += 7) {
        const auto byte = static_cast<unsigned char>(in[at++]);
        value |= static_cast<uint64_t>(byte & 0x7f) << shift;
        if ((byte & 0x80) == 0) {
            return true;
        }
    }
    return false;
}

// Folds the sign into the lowest bit so that small negatives stay short: 0, -1, 1, -2 become 0, 1,
// 2, 3.
uint64_t ZigZag(long long value) {
    return (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
}

long long UnZigZag(uint64_t value) {
    return static_cast<long long>(value >> 1) ^ -static_cast<long long>(value & 1);
}

// Works by exclusion: a kind not named here, even an unknown one, counts as an end without
// service.
bool ClosesUnserved(const std::string& kind) {
    return kind != "arrived" && kind != "requeued" && kind != "transferred" && kind != "returned" &&
           kind != "called" && kind != "begun" && kind != "ended";
}

}  // namespace

void ValueCounts::Add(long long value, unsigned long long times) {
    if (times == 0) {
        return;
    }
    m_counts.push_back({value, times});
    m_count += times;
    m_sum += value * static_cast<long long>(times);
    // Sorting waits until the unsorted tail outgrows both 64 and the settled part, which keeps the
    // cost per value low: the 65th entry triggers the first settling, and after 1000 settled pairs
    // it takes 1001 more.
    if (m_counts.size() - m_settled > std::max<size_t>(64, m_settled)) {
        Settle();
    }
}

void ValueCounts::Merge(const ValueCounts& other) {
    if (m_count == 0) {
        *this = other;
        return;
    }
    for (const Count& count : other.Ascending()) {
        Add(count.value, count.times);
    }
}

// Sorts the tail, merges it into the sorted front and folds equal values into one pair: 3x2, 7x1
// with a tail of 7x4, 3x1 becomes 3x3, 7x5. Although const, it rewrites the vector, so concurrent
// readers of one object need a lock.
void ValueCounts::Settle() const {
    if (m_settled == m_counts.size()) {
        return;
    }
    const auto tail = m_counts.begin() + static_cast<std::ptrdiff_t>(m_settled);
    std::sort(tail, m_counts.end());
    std::inplace_merge(m_counts.begin(), tail, m_counts.end());
    size_t kept = 0;
    for (size_t i = 0; i < m_counts.size(); ++i) {
        if (kept > 0 && m_counts[kept - 1].value == m_counts[i].value) {
            m_counts[kept - 1].times += m_counts[i].times;
        } else {
            m_counts[kept++] = m_counts[i];
        }
    }
    m_counts.resize(kept);
    m_settled = kept;
}

const std::vector<ValueCounts::Count>& ValueCounts::Ascending() const {
    Settle();
    return m_counts;
}

// Stores each value as its difference from the one before, which ascending order keeps small: 3x2,
// 7x1 is written as 06 02 08 01.
std::string ValueCounts::Encode() const {
    std::string out;
    long long previous = 0;
    for (const Count& count : Ascending()) {
        PutVarint(out, ZigZag(count.value - previous));
        PutVarint(out, count.times);
        previous = count.value;
    }
    return out;
}

bool ValueCounts::AddEncoded(const std::string& bytes) {
    // Decoded in full before anything is added, so malformed bytes leave the counts as they were.
    // Empty input adds nothing and succeeds.
    std::vector<Count> pairs;
    long long value = 0;
    size_t at = 0;
    while (at < bytes.size()) {
        uint64_t delta = 0;
        uint64_t times = 0;
        if (!GetVarint(bytes, at, delta) || !GetVarint(bytes, at, times)) {
            return false;
        }
        value += UnZigZag(delta);
        pairs.push_back({value, times});
    }
    for (const Count& count : pairs) {
        Add(count.value, count.times);
    }
    return true;
}

bool TicketVisits::NeedsHistory(const std::string& kind) {
    return kind == "called" || kind == "ended" || ClosesUnserved(kind);
}

EventFigure TicketVisits::Add(const TicketEvent& event) {
    EventFigure figure;
    if (event.kind == "arrived" || event.kind == "requeued" || event.kind == "transferred" ||
        event.kind == "returned") {
        // Going back to the queue starts a new wait from this moment, but only "arrived" counts as
        // an arrival. A begunAt of -1 means service has not begun.
        m_visits[event.uid] = Visit{event.at, -1};
        figure.kind =
            event.kind == "arrived" ? EventFigure::Kind::Arrival : EventFigure::Kind::None;
        return figure;
    }
    Visit& visit = m_visits[event.uid];
    if (event.kind == "called") {
        figure.kind = EventFigure::Kind::Call;
        // For arrived 1000, called 1120, begun 1130, ended 1400 the wait is 120 and the service
        // 270. arrivedAt is kept, so a second call measures from the same start.
        figure.seconds = static_cast<long long>(event.at - visit.arrivedAt);
        visit.begunAt = -1;
        return figure;
    }
    if (event.kind == "begun") {
        visit.begunAt = event.at;
        return figure;
    }
    if (event.kind == "ended") {
        figure.kind = EventFigure::Kind::Served;
        figure.seconds = visit.begunAt < 0 ? 0 : static_cast<long long>(event.at - visit.begunAt);
    } else {
        figure.kind = EventFigure::Kind::NotServed;
    }
    // The visit is over, so the map holds open tickets only; the reference above is dead from here
    // on.
    m_visits.erase(event.uid);
    return figure;
}

int LocalDay(time_t at) {
    struct tm fields {};
    localtime_r(&at, &fields);
    return (fields.tm_year + 1900) * 10000 + (fields.tm_mon + 1) * 100 + fields.tm_mday;
}

// Subtracting from the timestamp, 2240 s at 14:37:20, keeps the two passes of an hour repeated by
// a clock change apart.
time_t LocalHour(time_t at) {
    struct tm fields {};
    localtime_r(&at, &fields);
    return at - fields.tm_min * 60 - fields.tm_sec;
}

int DayStartingAt(time_t at) {
    return at == 0 ? 0 : LocalDay(at);
}

bool WholeDays(time_t from, time_t to) {
    for (const time_t at : {from, to}) {
        struct tm fields {};
        localtime_r(&at, &fields);
        // A bound of 0 passes without a look at its clock time.
        if (at != 0 && (fields.tm_hour != 0 || fields.tm_min != 0 || fields.tm_sec != 0)) {
            return false;
        }
    }
    return true;
}

time_t LocalDayStart(time_t at, int days) {
    struct tm fields {};
    localtime_r(&at, &fields);
    fields.tm_hour = fields.tm_min = fields.tm_sec = 0;
    // mktime carries an overflowing day into the next month, so 31 January plus 1 is 1 February.
    // With tm_isdst at -1 it works out summer time itself, so days of 23 or 25 hours also land on
    // midnight.
    fields.tm_mday += days;
    fields.tm_isdst = -1;
    return std::mktime(&fields);
}

void SummaryFigures::Saw(time_t at) {
    first = first == 0 ? at : std::min(first, at);
    last = std::max(last, at);
}

void SummaryFigures::Merge(const SummaryFigures& other) {
    arrivals += other.arrivals;
    served += other.served;
    notServed += other.notServed;
    // A first of 0 means nothing seen; passed to Saw, it would win the minimum and wipe out the
    // real first time.
    if (other.first != 0) {
        Saw(other.first);
    }
    last = std::max(last, other.last);
    waits.Merge(other.waits);
    services.Merge(other.services);
    scores.Merge(other.scores);
}

// A call, a service or an unserved end goes into two rows, one per desk with hour 0 and one per
// hour with empty names, so adding up both sorts would count it twice. Arrivals reach only the
// hour row, service times only the desk row.
void DaySummaries::Add(const TicketEvent& event, const EventFigure& figure) {
    const int day = LocalDay(event.at);
    const std::string ending = figure.kind == EventFigure::Kind::NotServed ? event.kind : "";
    if (figure.kind != EventFigure::Kind::Arrival) {
        SummaryFigures& desk =
            m_rows[{day, 0, event.queueId, event.workerId, ending, event.priorityClass}];
        desk.Saw(event.at);
        switch (figure.kind) {
            case EventFigure::Kind::Call:
                desk.waits.Add(figure.seconds);
                break;
            case EventFigure::Kind::Served:
                ++desk.served;
                desk.services.Add(figure.seconds);
                break;
            case EventFigure::Kind::NotServed:
                ++desk.notServed;
                break;
            case EventFigure::Kind::None:
            case EventFigure::Kind::Arrival:
                break;
        }
    }
    if (figure.kind == EventFigure::Kind::None) {
        return;  // a begin, a requeue, a transfer: counted among the times only
    }
    SummaryFigures& hour = m_rows[{day, LocalHour(event.at), "", "", "", ""}];
    hour.Saw(event.at);
    switch (figure.kind) {
        case EventFigure::Kind::Arrival:
            ++hour.arrivals;
            break;
        case EventFigure::Kind::Call:
            hour.waits.Add(figure.seconds);
            break;
        case EventFigure::Kind::Served:
            ++hour.served;
            break;
        case EventFigure::Kind::NotServed:
            ++hour.notServed;
            break;
        case EventFigure::Kind::None:
            break;
    }
}

void DaySummaries::Add(const ScoreRow& score) {
    // Joins the desk row with no ending and no class. Saw is not called, so a row holding scores
    // alone keeps first at 0.
    m_rows[{LocalDay(score.at), 0, score.queueId, score.workerId, "", ""}].scores.Add(score.score);
}

// The day and hour borders above come from localtime_r and so depend on the process's zone.
std::string SummaryZone() {
    const char* zone = std::getenv("TZ");
    return zone ? zone : "";
}

}  // namespace qserver
