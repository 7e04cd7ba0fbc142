/*
 * Fills one Report model by either of two paths. ReportBuilder takes single events and scores and
 * lets TicketVisits turn events into waits and services; SummaryReportBuilder adds up rows already
 * counted per day. BuildReport with a store and a range chooses between them, so a change to what
 * counts under a queue, worker, hour or class must be made in both builders. ParseReportRange
 * makes the ranges, and Mean and Percentile90 read the counted values.
 */
#include "ops/Report.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qserver {
namespace {

constexpr const char* kMissed = "missed";  // the ending of a missed patient put aside

// The local start of the day text names ("YYYY-MM-DD"), moved on by days; false with a message
// naming option when text is no such day.
bool DayStart(const char* option, const std::string& text, int days, time_t& start,
              std::string& error) {
    const std::string expected = " (YYYY-MM-DD, e.g. 2026-07-01)";
    bool shaped = text.size() == 10;
    // Checking each character first, dashes at 4 and 7 and digits elsewhere, is what keeps the
    // std::stoi calls below from throwing.
    for (size_t i = 0; shaped && i < text.size(); ++i) {
        shaped = i == 4 || i == 7 ? text[i] == '-' : text[i] >= '0' && text[i] <= '9';
    }
    if (!shaped) {
        error = std::string(option) + ": \"" + text + "\" is not a date" + expected;
        return false;
    }
    struct tm fields {};
    fields.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    fields.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    fields.tm_mday = std::stoi(text.substr(8, 2));
    // -1 lets mktime work out whether summer time applies on that day.
    fields.tm_isdst = -1;
    // mktime rewrites what it is given, so it works on a copy. It turns 2026-02-30 into March 2,
    // and the changed month or day then shows that the date does not exist.
    struct tm normal = fields;
    const time_t day = std::mktime(&normal);
    if (day == -1 || normal.tm_mday != fields.tm_mday || normal.tm_mon != fields.tm_mon) {
        error = std::string(option) + ": " + text + " is no day of the calendar" + expected;
        return false;
    }
    // Moves the calendar day, not 86400 seconds, so that the result is a local midnight even
    // across a day of 23 or 25 hours. July 32 becomes August 1.
    fields.tm_mday += days;
    start = std::mktime(&fields);
    return true;
}

}  // namespace

// An open end becomes the largest time_t, so that Within needs no special case for it.
ReportBuilder::ReportBuilder(const ReportRange& range)
    : m_end(range.to == 0 ? std::numeric_limits<time_t>::max() : range.to) {
    m_report.range = range;
}

void ReportBuilder::Add(const TicketEvent& event) {
    Report& report = m_report;
    // Must come before the range check. For a ticket that arrived at 23:50 and was called at
    // 00:10, a range starting at midnight counts the wait of 1200 seconds but not the arrival.
    const EventFigure figure = m_visits.Add(event);
    if (!Within(event.at)) {
        return;  // before the range: it serves only to measure a wait or a service
    }
    // 0 stands for no event yet, and std::min alone would keep it forever.
    report.first = report.first == 0 ? event.at : std::min(report.first, event.at);
    report.last = std::max(report.last, event.at);
    switch (figure.kind) {
        case EventFigure::Kind::None:
            break;
        case EventFigure::Kind::Arrival:
            ++report.arrivals;
            ++report.byHour[LocalHour(event.at)].arrivals;
            break;
        case EventFigure::Kind::Call:
            report.byQueue[event.queueId].waits.Add(figure.seconds);
            report.byWorker[event.workerId].waits.Add(figure.seconds);
            report.byHour[LocalHour(event.at)].waits.Add(figure.seconds);
            report.byClass[event.priorityClass].waits.Add(figure.seconds);
            break;
        case EventFigure::Kind::Served:
            for (Figures* figures :
                 {&report.byQueue[event.queueId], &report.byWorker[event.workerId]}) {
                ++figures->served;
                figures->services.Add(figure.seconds);
            }
            ++report.byHour[LocalHour(event.at)].served;
            ++report.byClass[event.priorityClass].served;
            ++report.served;
            break;
        case EventFigure::Kind::NotServed:
            ++report.byQueue[event.queueId].notServed;
            // Without this check, operator[] would make a worker's row with an empty id.
            if (!event.workerId.empty()) {
                ++report.byWorker[event.workerId].notServed;
            }
            ++report.byHour[LocalHour(event.at)].notServed;
            ++report.notServedByKind[event.kind];
            if (event.kind == kMissed) {
                ++report.byClass[event.priorityClass].missed;
            }
            ++report.notServed;
            break;
    }
}

void ReportBuilder::Add(const ScoreRow& score) {
    if (!Within(score.at)) {
        return;
    }
    m_report.byWorker[score.workerId].scores.push_back(score.score);
    if (!score.queueId.empty()) {
        m_report.byQueue[score.queueId].scores.push_back(score.score);
    }
    ++m_report.scoreCounts[score.score];
}

// The moved-from report is replaced and the open visits are dropped, so that nothing carries over.
// The range is put back because Within reads its start; m_end has not changed.
Report ReportBuilder::Take() {
    Report taken = std::move(m_report);
    m_report = Report();
    m_report.range = taken.range;
    m_visits = TicketVisits();
    return taken;
}

Report BuildReport(const std::vector<TicketEvent>& events, const std::vector<ScoreRow>& scores,
                   const ReportRange& range) {
    ReportBuilder builder(range);
    for (const TicketEvent& event : events) {
        builder.Add(event);
    }
    for (const ScoreRow& score : scores) {
        builder.Add(score);
    }
    return builder.Take();
}

Report BuildReport(Store& store) {
    ReportBuilder builder;
    store.ForEachEvent([&builder](const TicketEvent& event) { builder.Add(event); });
    store.ForEachScore([&builder](const ScoreRow& score) { builder.Add(score); });
    return builder.Take();
}

// Rows come in two kinds: one with an hour feeds byHour and the totals, one without feeds the
// queues, workers, classes and scores. Adding to the totals from both would count tickets twice.
void SummaryReportBuilder::Add(const SummaryRow& row) {
    Report& report = m_report;
    const SummaryFigures& f = row.figures;
    if (f.first != 0) {
        report.first = report.first == 0 ? f.first : std::min(report.first, f.first);
        report.last = std::max(report.last, f.last);
    }
    if (row.key.hour != 0) {
        // Leaves before operator[] can make an hour with nothing in it.
        if (f.arrivals == 0 && f.waits.empty() && f.served == 0 && f.notServed == 0) {
            return;
        }
        HourFigures& hour = report.byHour[row.key.hour];
        hour.arrivals += static_cast<size_t>(f.arrivals);
        hour.waits.Merge(f.waits);
        hour.served += static_cast<size_t>(f.served);
        hour.notServed += static_cast<size_t>(f.notServed);
        report.arrivals += static_cast<size_t>(f.arrivals);
        report.served += static_cast<size_t>(f.served);
        report.notServed += static_cast<size_t>(f.notServed);
        return;
    }
    // A desk row counts for its queue and its worker as the events do: a score without a queue
    // and a ticket closed unserved without a worker count for the one named only.
    const bool ticketFigures = !f.waits.empty() || f.served != 0 || f.notServed != 0;
    // Turns counts back into single scores, as the other builder keeps them: a 5 given three times
    // becomes 5, 5, 5.
    std::vector<int> scores;
    for (const ValueCounts::Count& count : f.scores.Ascending()) {
        scores.insert(scores.end(), count.times, static_cast<int>(count.value));
        report.scoreCounts[static_cast<int>(count.value)] += count.times;
    }
    auto add = [&](Figures& figures, bool withScores, bool withNotServed) {
        figures.served += static_cast<size_t>(f.served);
        figures.waits.Merge(f.waits);
        figures.services.Merge(f.services);
        if (withNotServed) {
            figures.notServed += static_cast<size_t>(f.notServed);
        }
        if (withScores) {
            figures.scores.insert(figures.scores.end(), scores.begin(), scores.end());
        }
    };
    const bool queueScores = !scores.empty() && !row.key.queueId.empty();
    // The conditions from here on let a row appear only where single events would have made one. A
    // row holding only a score without a queue, for example, makes a worker's entry but no
    // queue's.
    if (ticketFigures || queueScores) {
        add(report.byQueue[row.key.queueId], queueScores, true);
    }
    const bool workerNotServed = f.notServed != 0 && !row.key.workerId.empty();
    if (!f.waits.empty() || f.served != 0 || !scores.empty() || workerNotServed) {
        add(report.byWorker[row.key.workerId], true, workerNotServed);
    }
    if (f.notServed != 0) {
        report.notServedByKind[row.key.ending] += static_cast<size_t>(f.notServed);
    }
    // An unserved end other than a missed one, such as a hang-up, does not by itself bring a class
    // into the report.
    const bool missed = f.notServed != 0 && row.key.ending == kMissed;
    if (!f.waits.empty() || f.served != 0 || missed) {
        ClassFigures& figures = report.byClass[row.key.priorityClass];
        figures.waits.Merge(f.waits);
        figures.served += static_cast<size_t>(f.served);
        figures.missed += missed ? static_cast<size_t>(f.notServed) : 0;
    }
}

Report BuildReport(Store& store, const ReportRange& range) {
    const bool all = range.from == 0 && range.to == 0;
    // The summaries hold whole days: a range that starts or ends inside one reads the events.
    if (WholeDays(range.from, range.to)) {
        SummaryReportBuilder builder(range);
        // A false result drops this builder with whatever it had gathered, and the events are read
        // instead.
        if (store.ForEachSummary(DayStartingAt(range.from), DayStartingAt(range.to),
                                 [&builder](const SummaryRow& row) { builder.Add(row); })) {
            return builder.Take();
        }
    }
    // The whole history is streamed; a bounded range goes through the overload that takes its
    // events and scores as vectors.
    if (all) {
        return BuildReport(store);
    }
    return BuildReport(store.EventsOfTicketsBetween(range.from, range.to),
                       store.ScoresBetween(range.from, range.to), range);
}

double Mean(const ValueCounts& values) {
    return values.empty() ? 0
                          : static_cast<double>(values.Sum()) / static_cast<double>(values.size());
}

// With four waits of 60 and one of 300, the rank is ceil(4.5) = 5; the 60s bring seen to 4 and the
// 300 brings it to 5, so the result is 300.
double Percentile90(const ValueCounts& values) {
    if (values.empty()) {
        return 0;
    }
    const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(values.size())));
    size_t seen = 0;
    for (const ValueCounts::Count& count : values.Ascending()) {
        seen += count.times;
        if (seen >= rank) {
            return static_cast<double>(count.value);
        }
    }
    return 0;
}

bool ParseReportRange(const std::string& from, const std::string& to, ReportRange& range,
                      std::string& error) {
    range = ReportRange();
    time_t fromDay = 0;
    time_t toDay = 0;
    if (!from.empty() && !DayStart("--from", from, 0, fromDay, error)) {
        return false;
    }
    // Moved on by one day, because the range's end is exclusive while --to includes its day. The
    // same date for both options therefore gives one full day and passes the check below.
    if (!to.empty() && !DayStart("--to", to, 1, toDay, error)) {
        return false;
    }
    if (!from.empty() && !to.empty() && toDay <= fromDay) {
        error = "--to " + to + " is before --from " + from;
        return false;
    }
    range.from = fromDay;
    range.to = toDay;
    return true;
}

}  // namespace qserver
