#include "ops/Report.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qserver {
namespace {

// The local start of the hour of at. Taken back from at by the local minutes and seconds rather
// than with mktime, which reads the time zone again on every call (a stat of /etc/localtime per
// event); the same hour for every zone whose offset changes on a whole hour, which is all of those
// a clinic runs in save a few with half-hour summer time.
time_t HourOf(time_t at) {
    struct tm fields {};
    localtime_r(&at, &fields);
    return at - fields.tm_min * 60 - fields.tm_sec;
}

// The local start of the day text names ("YYYY-MM-DD"), moved on by days; false with a message
// naming option when text is no such day.
bool DayStart(const char* option, const std::string& text, int days, time_t& start,
              std::string& error) {
    const std::string expected = " (YYYY-MM-DD, e.g. 2026-07-01)";
    bool shaped = text.size() == 10;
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
    fields.tm_isdst = -1;
    struct tm normal = fields;
    const time_t day = std::mktime(&normal);
    if (day == -1 || normal.tm_mday != fields.tm_mday || normal.tm_mon != fields.tm_mon) {
        error = std::string(option) + ": " + text + " is no day of the calendar" + expected;
        return false;
    }
    fields.tm_mday += days;
    start = std::mktime(&fields);
    return true;
}

}  // namespace

ReportBuilder::ReportBuilder(const ReportRange& range)
    : m_end(range.to == 0 ? std::numeric_limits<time_t>::max() : range.to) {
    m_report.range = range;
}

void ReportBuilder::Add(const TicketEvent& event) {
    Report& report = m_report;
    Visit& visit = m_visits[event.uid];
    const bool counted = Within(event.at);
    if (counted) {
        report.first = report.first == 0 ? event.at : std::min(report.first, event.at);
        report.last = std::max(report.last, event.at);
    }
    if (event.kind == "arrived" || event.kind == "requeued" || event.kind == "transferred") {
        visit = Visit{event.queueId, event.at, -1};
        if (counted && event.kind == "arrived") {
            ++report.arrivals;
            ++report.byHour[HourOf(event.at)].arrivals;
        }
        return;
    }
    if (event.kind == "called") {
        if (counted) {
            const double wait = static_cast<double>(event.at - visit.arrivedAt);
            report.byQueue[event.queueId].waits.push_back(wait);
            report.byWorker[event.workerId].waits.push_back(wait);
            report.byHour[HourOf(event.at)].waits.push_back(wait);
        }
        visit.queueId = event.queueId;
        visit.begunAt = -1;
        return;
    }
    if (event.kind == "begun") {
        visit.begunAt = event.at;
        return;
    }
    // Every other kind closes the ticket; an end before the range is not counted.
    if (counted && event.kind == "ended") {
        const double service =
            visit.begunAt < 0 ? 0.0 : static_cast<double>(event.at - visit.begunAt);
        for (Figures* figures :
             {&report.byQueue[event.queueId], &report.byWorker[event.workerId]}) {
            ++figures->served;
            figures->services.push_back(service);
        }
        ++report.byHour[HourOf(event.at)].served;
        ++report.served;
    } else if (counted) {
        ++report.byQueue[event.queueId].notServed;
        if (!event.workerId.empty()) {
            ++report.byWorker[event.workerId].notServed;
        }
        ++report.byHour[HourOf(event.at)].notServed;
        ++report.notServedByKind[event.kind];
        ++report.notServed;
    }
    m_visits.erase(event.uid);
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

Report ReportBuilder::Take() {
    Report taken = std::move(m_report);
    m_report = Report();
    m_report.range = taken.range;
    m_visits.clear();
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

double Mean(const std::vector<double>& values) {
    if (values.empty()) {
        return 0;
    }
    double sum = 0;
    for (double value : values) {
        sum += value;
    }
    return sum / static_cast<double>(values.size());
}

double Percentile90(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(values.size())));
    return values[rank - 1];
}

bool ParseReportRange(const std::string& from, const std::string& to, ReportRange& range,
                      std::string& error) {
    range = ReportRange();
    time_t fromDay = 0;
    time_t toDay = 0;
    if (!from.empty() && !DayStart("--from", from, 0, fromDay, error)) {
        return false;
    }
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
