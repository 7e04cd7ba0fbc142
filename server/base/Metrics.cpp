/*
 * Collects durations in histograms and renders metrics as Prometheus text. Observe adds to a
 * single bucket, and the running totals the format needs are made by Cumulative only when Samples
 * writes them. Samples passes each total to Sample, which appends one line to m_text with the help
 * of Number and LabelValue. Call Family before the samples of its family, since text is only ever
 * appended.
 */
#include "base/Metrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qserver {
namespace {

std::string Number(double value) {
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // The shortest of the two that reads back as the same double.
    char text[32];
    // Fifteen digits print 0.1 as 0.1, where seventeen would print 0.10000000000000001; seventeen
    // are used only when fifteen lose the value.
    std::snprintf(text, sizeof text, "%.15g", value);
    if (std::strtod(text, nullptr) != value) {
        std::snprintf(text, sizeof text, "%.17g", value);
    }
    return text;
}

std::string LabelValue(const std::string& value) {
    std::string out;
    for (char ch : value) {
        if (ch == '\\' || ch == '"') {
            out += '\\';
            out += ch;
        } else if (ch == '\n') {
            out += "\\n";
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace

// The counts are sized from m_bounds because bounds has been moved from; this needs m_bounds
// declared before m_counts.
Histogram::Histogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)), m_counts(m_bounds.size() + 1, 0) {}

void Histogram::Observe(double seconds) {
    // Finds the first bound not below the value: with LatencyBounds, 0.005 falls in bucket 3
    // (bound 0.005), 0.006 in bucket 4 (bound 0.01), and 7 in bucket 13, the +Inf one.
    const size_t bucket =
        std::lower_bound(m_bounds.begin(), m_bounds.end(), seconds) - m_bounds.begin();
    ++m_counts[bucket];
    m_sum += seconds;
    ++m_count;
}

std::vector<uint64_t> Histogram::Cumulative() const {
    std::vector<uint64_t> out;
    uint64_t running = 0;
    for (uint64_t count : m_counts) {
        // Counts of 2, 0, 3 become 2, 2, 5.
        running += count;
        out.push_back(running);
    }
    return out;
}

std::vector<double> LatencyBounds() {
    return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5};
}

void PrometheusText::Family(const std::string& name, const std::string& type,
                            const std::string& help) {
    m_text += "# HELP " + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void PrometheusText::Sample(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& labels,
                            double value) {
    m_text += name;
    if (!labels.empty()) {
        m_text += '{';
        for (size_t i = 0; i < labels.size(); ++i) {
            m_text +=
                (i ? "," : "") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
        }
        m_text += '}';
    }
    m_text += ' ' + Number(value) + '\n';
}

void PrometheusText::Samples(const std::string& name, const Histogram& histogram) {
    const std::vector<uint64_t> cumulative = histogram.Cumulative();
    for (size_t i = 0; i < cumulative.size(); ++i) {
        // Cumulative has one entry more than Bounds; that last one is +Inf and equals Count.
        const double bound = i < histogram.Bounds().size() ? histogram.Bounds()[i] : INFINITY;
        Sample(name + "_bucket", {{"le", Number(bound)}}, static_cast<double>(cumulative[i]));
    }
    Sample(name + "_sum", histogram.Sum());
    Sample(name + "_count", static_cast<double>(histogram.Count()));
}

}  // namespace qserver
