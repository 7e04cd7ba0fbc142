// What the server counts for its /metrics page (OpsHttp.h), and the Prometheus text format it is
// written in (https://prometheus.io/docs/instrumenting/exposition_formats/, version 0.0.4).
//
// The core keeps a CoreMetrics on its loop's thread; the HTTP listener runs on the same loop and
// reads it between two commands, so nothing here takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qserver {

// A Prometheus histogram of durations in seconds: counts per upper bound (each observation in
// the first bucket whose bound it does not pass, and in +Inf), their sum and number.
class Histogram {
public:
    // bounds ascending.
    explicit Histogram(std::vector<double> bounds);
    void Observe(double seconds);

    const std::vector<double>& Bounds() const { return m_bounds; }
    // Observations at or below each bound (cumulative, as the format wants), then +Inf.
    std::vector<uint64_t> Cumulative() const;
    double Sum() const { return m_sum; }
    uint64_t Count() const { return m_count; }

private:
    std::vector<double> m_bounds;
    std::vector<uint64_t> m_counts;  // per bucket, not cumulative; the last one is +Inf
    double m_sum = 0;
    uint64_t m_count = 0;
};

// Bounds from 0.5 ms to 5 s: a command takes well under a millisecond unless the store or the
// disk is slow; a password check is not a part of it (it runs on the pool).
std::vector<double> LatencyBounds();

struct CoreMetrics {
    CoreMetrics() : commandSeconds(LatencyBounds()), commitSeconds(LatencyBounds()) {}
    // Commands handled, by command name ("Login", "Call", ...; "unknown" for any other name).
    std::map<std::string, uint64_t> commands;
    // Each command from its text to its commit (and the texts handed to the network).
    Histogram commandSeconds;
    // Each store commit alone.
    Histogram commitSeconds;
    // Log-ins refused for a wrong id, password or kiosk secret.
    uint64_t failedLogins = 0;
    // "Error" texts sent, by code.
    std::map<int, uint64_t> errorsSent;
    // Tickets issued into each queue, and served from it (their service ended), since the start.
    std::map<std::string, uint64_t> ticketsIssued;
    std::map<std::string, uint64_t> ticketsServed;
    // The last reload of the configuration and the last daily reset: when (Unix seconds, 0:
    // none yet) and whether it was applied.
    int64_t lastReloadAt = 0;
    bool lastReloadApplied = false;
    int64_t lastDailyResetAt = 0;
    bool lastDailyResetApplied = false;
};

// Writes one metric family at a time in the Prometheus text format.
class PrometheusText {
public:
    // "# HELP" and "# TYPE" lines; type is "counter", "gauge" or "histogram".
    void Family(const std::string& name, const std::string& type, const std::string& help);
    // One sample; labels as (name, value) pairs, values escaped as the format wants.
    void Sample(const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& labels, double value);
    void Sample(const std::string& name, double value) { Sample(name, {}, value); }
    // A whole histogram family's samples (_bucket, _sum, _count).
    void Samples(const std::string& name, const Histogram& histogram);
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

}  // namespace qserver
