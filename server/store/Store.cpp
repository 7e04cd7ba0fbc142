/*
 * Range reads that load the full history and filter it in memory, so their cost follows the whole
 * history and not the range. RangeEnd turns a to of 0 into the largest time, which lets one
 * comparison serve open and closed ranges.
 */
#include "store/Store.h"

#include <algorithm>
#include <set>

namespace qserver {

std::vector<TicketEvent> Store::EventsOfTicketsBetween(time_t from, time_t to) {
    const long long end = RangeEnd(to);
    std::vector<TicketEvent> events = Events();
    // One pass finds the tickets, a second keeps their events whole: for [100, 200), a ticket with
    // events at 90 and 150 keeps both.
    std::set<long long> inRange;
    for (const TicketEvent& event : events) {
        if (event.at >= from && event.at < end) {
            inRange.insert(event.uid);
        }
    }
    events.erase(std::remove_if(events.begin(), events.end(),
                                [&inRange](const TicketEvent& event) {
                                    return inRange.count(event.uid) == 0;
                                }),
                 events.end());
    return events;
}

size_t Store::CountReportRows(time_t from, time_t to) {
    // Both 0 means every row, so the filtering is skipped.
    if (from == 0 && to == 0) {
        return Events().size() + Scores().size();
    }
    return EventsOfTicketsBetween(from, to).size() + ScoresBetween(from, to).size();
}

std::vector<ScoreRow> Store::ScoresBetween(time_t from, time_t to) {
    const long long end = RangeEnd(to);
    std::vector<ScoreRow> scores = Scores();
    scores.erase(std::remove_if(scores.begin(), scores.end(),
                                [from, end](const ScoreRow& score) {
                                    // A score is judged by its own time alone, and one at exactly
                                    // to is left out.
                                    return score.at < from || score.at >= end;
                                }),
                 scores.end());
    return scores;
}

}  // namespace qserver
