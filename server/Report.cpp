/*
 * Turns ticket events and scores into figures per worker and per queue, and prints them as two
 * tables. ReportBuilder follows each ticket by uid from arrival to end, adding a wait at each call
 * and a service at each end; Take hands over the result. Both BuildReport forms feed the same
 * builder, one from vectors and one straight from the store. Mean and Percentile90 are worked out
 * only when FormatReport prints, from the raw values kept.
 */
#include "Report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

namespace qserver {
namespace {

// Minutes and seconds, rounded to the second: 125.4 gives "2:05". Hours are not split off, so 3725
// gives "62:05".
std::string Duration(double seconds) {
    const long total = std::lround(seconds);
    char text[32];
    std::snprintf(text, sizeof(text), "%ld:%02ld", total / 60, total % 60);
    return text;
}

void AppendTable(std::string& out, const char* title, const std::map<std::string, Figures>& rows,
                 const std::function<std::string(const std::string&)>& name) {
    out += title;
    out += "\n";
    char line[256];
    std::snprintf(line, sizeof(line), "%-8s %-20s %6s %9s %9s %9s %9s %6s\n", "id", "name",
                  "served", "mean wait", "p90 wait", "mean srv", "p90 srv", "score");
    out += line;
    for (const auto& row : rows) {
        const Figures& f = row.second;
        double scoreSum = 0;
        for (int score : f.scores) {
            scoreSum += score;
        }
        // Stays "-" for a row without scores, which also avoids dividing by zero.
        char score[16] = "-";
        if (!f.scores.empty()) {
            std::snprintf(score, sizeof(score), "%.2f", scoreSum / f.scores.size());
        }
        std::snprintf(line, sizeof(line), "%-8s %-20s %6zu %9s %9s %9s %9s %6s\n",
                      row.first.c_str(), name(row.first).c_str(), f.served,
                      Duration(Mean(f.waits)).c_str(), Duration(Percentile90(f.waits)).c_str(),
                      Duration(Mean(f.services)).c_str(),
                      Duration(Percentile90(f.services)).c_str(), score);
        out += line;
    }
}

}  // namespace

// Events of one ticket must come in time order. Arrived at 100, called at 160, begun at 170 and
// ended at 290 gives a wait of 60 and a service of 120.
void ReportBuilder::Add(const TicketEvent& event) {
    Visit& visit = m_visits[event.uid];
    if (event.kind == "arrived" || event.kind == "requeued" || event.kind == "transferred") {
        // A return or transfer starts a new wait, so time spent before it is not counted again at
        // the next call.
        visit = Visit{event.at, -1};
    } else if (event.kind == "called") {
        const double wait = static_cast<double>(event.at - visit.arrivedAt);
        m_report.byQueue[event.queueId].waits.push_back(wait);
        m_report.byWorker[event.workerId].waits.push_back(wait);
        // Forgets any earlier begin, so that the coming service is measured from its own.
        visit.begunAt = -1;
    } else if (event.kind == "begun") {
        visit.begunAt = event.at;
    } else if (event.kind == "ended") {
        const double service =
            visit.begunAt < 0 ? 0.0 : static_cast<double>(event.at - visit.begunAt);
        // An end without a begin still counts as served, and its 0 lowers the mean: services of
        // 120 and 0 average 60.
        for (Figures* figures :
             {&m_report.byQueue[event.queueId], &m_report.byWorker[event.workerId]}) {
            ++figures->served;
            figures->services.push_back(service);
        }
    }
    // Must come last, because visit refers to the entry erased here. A "hungup" ticket leaves
    // without being counted as served.
    if (event.kind == "ended" || event.kind == "hungup") {
        m_visits.erase(event.uid);
    }
}

void ReportBuilder::Add(const ScoreRow& score) {
    m_report.byWorker[score.workerId].scores.push_back(score.score);
    // A score without a queue counts for its worker only.
    if (!score.queueId.empty()) {
        m_report.byQueue[score.queueId].scores.push_back(score.score);
    }
}

Report BuildReport(const std::vector<TicketEvent>& events, const std::vector<ScoreRow>& scores) {
    ReportBuilder builder;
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
    // The rank counts from 1: 11 values give ceil(9.9) = 10, the tenth smallest, at index 9. One
    // value gives rank 1, so the index never falls below 0.
    const size_t rank = static_cast<size_t>(std::ceil(0.9 * static_cast<double>(values.size())));
    return values[rank - 1];
}

// An id that config does not hold, or a null config, leaves the name blank but keeps the row.
std::string FormatReport(const Report& report, const Config* config) {
    std::string out;
    AppendTable(out, "Per worker", report.byWorker, [config](const std::string& id) {
        const WorkerConfig* worker = config ? config->FindWorker(id) : nullptr;
        return worker ? worker->name : std::string();
    });
    out += "\n";
    AppendTable(out, "Per queue", report.byQueue, [config](const std::string& id) {
        const QueueConfig* queue = config ? config->FindQueue(id) : nullptr;
        return queue ? queue->name : std::string();
    });
    return out;
}

}  // namespace qserver
