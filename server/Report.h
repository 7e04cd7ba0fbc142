// The report of a day (or of any stretch) of service, made from the store's ticket events and
// scores: per worker and per queue the clients served, the mean and 90th percentile of the wait
// (arrival in a queue to the call) and of the service (begin to end), and the mean score.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Config.h"
#include "Store.h"

namespace qserver {

struct Figures {
    size_t served = 0;
    std::vector<double> waits;     // seconds, one per call
    std::vector<double> services;  // seconds, one per served client
    std::vector<int> scores;
};

struct Report {
    std::map<std::string, Figures> byWorker;
    std::map<std::string, Figures> byQueue;
};

// Folds the events, in the order written, and the scores into a report one row at a time. It
// keeps the visit of each ticket between its arrival and its end ("ended" or "hungup"; a ticket
// sent on is back with "transferred"), so what it holds grows with the tickets open at a time and
// the figures, never with the length of the history.
class ReportBuilder {
public:
    void Add(const TicketEvent& event);
    void Add(const ScoreRow& score);
    // The report made so far; the builder starts empty again.
    Report Take() { return std::exchange(m_report, Report()); }

private:
    struct Visit {
        time_t arrivedAt = 0;
        time_t begunAt = -1;
    };
    Report m_report;
    std::unordered_map<long long, Visit> m_visits;  // by uid
};

// A wait runs from the client's arrival in a queue (a ticket, a transfer or a return) to its call
// from that queue; a service from its begin to its end (0 when it ended without a begin).
Report BuildReport(const std::vector<TicketEvent>& events, const std::vector<ScoreRow>& scores);
// The same over the store's whole history, streamed from it (Store::ForEachEvent).
Report BuildReport(Store& store);

double Mean(const std::vector<double>& values);
// The nearest-rank 90th percentile; 0 for no values.
double Percentile90(std::vector<double> values);

// The report as a text table; names come from config when it is given.
std::string FormatReport(const Report& report, const Config* config);

}  // namespace qserver
