// Runs every benchmark, then prints each figure as a ratio against its baseline of the same run
// (absolute times drift between runs, ratios much less), with the target it is held to. Exits
// non-zero when a target is missed.
//
// Repetitions: a benchmark run with repetitions (its own Repetitions, or
// --benchmark_repetitions) gives one value of a figure per repetition, the ratio of the
// repetition's figure to the same repetition of its baseline. The table shows the median and the
// range; a target is met only when every repetition meets it, so that a figure within its own
// noise of the target is not scored as met. A figure of one run (no repetitions) has no spread
// and is printed without a score.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// The name of a benchmark without the "/repeats:N" that repetitions add to it.
std::string BaseName(const std::string& name) {
    // Cuts from the marker to the end, so "AttachRows/5000/repeats:5" becomes "AttachRows/5000",
    // and the "_median" that the library appends to an aggregate's name goes with it. A name
    // without the marker comes back whole. The lookups in main use these shortened names as keys.
    const size_t repeats = name.find("/repeats:");
    return repeats == std::string::npos ? name : name.substr(0, repeats);
}

// Keeps a copy of the runs while the usual console output goes on. The maps fill during
// RunSpecifiedBenchmarks; main then calls UseMediansWhereRunsAreMissing once, before a measure
// reads results.
class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                // Appending keeps the order of the repetitions, so the index in the vector is the
                // repetition number by which Combine pairs a figure with its baseline.
                results[BaseName(run.benchmark_name())].push_back(run);
            } else if (run.aggregate_name == "median") {
                // Of the aggregates only the median is kept; the others, such as mean and standard
                // deviation, fall through both branches and are only printed.
                medians[BaseName(run.benchmark_name())] = run;
            }
        }
        // The base class does the printing; without this call the run would show no output before
        // the table of ratios.
        ConsoleReporter::ReportRuns(runs);
    }
    // Every repetition of each benchmark, in order. When the repetitions themselves are not
    // reported (--benchmark_report_aggregates_only), their median stands alone for them.
    std::map<std::string, std::vector<Run>> results;
    // Keyed like results, but held apart so that a median is not counted as one more repetition.
    std::map<std::string, Run> medians;
    void UseMediansWhereRunsAreMissing() {
        for (const auto& [name, run] : medians) {
            // Only names with no repetitions at all take the median. Such a benchmark then has a
            // single value, which the table prints as "one run" without a score.
            if (results.count(name) == 0) {
                results[name].push_back(run);
            }
        }
    }
};

// One value per repetition; empty when a benchmark it needs did not run (filtered out).
using Values = std::vector<double>;
using Measure = std::function<Values()>;

// One row of the table. Two settings make a row informative, printed but not scored: atMost false
// with limit 0, and any limit of 1e9 or more. By contrast, atMost true with limit 0 is a real
// target, which only values of 0 or less meet.
struct Target {
    const char* figure;
    // Evaluated in main's table loop, not when the row is built; an empty result leaves the row
    // out.
    Measure measure;
    bool atMost;  // else: at least
    double limit;
    // A difference of two times: when a repetition gives 0 or less, the figure is below its own
    // noise and not met, whatever the target.
    bool difference = false;
};

// a and b combined repetition by repetition (as many as both have).
Values Combine(const Values& a, const Values& b, const std::function<double(double, double)>& f) {
    Values values;
    // Stops at the shorter of the two: three values against two give two results, and the third is
    // dropped. If either side is empty, the result is empty too, so a figure whose baseline was
    // filtered out disappears from the table instead of being compared with nothing.
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        values.push_back(f(a[i], b[i]));
    }
    return values;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.UseMediansWhereRunsAreMissing();

    const auto& results = reporter.results;
    // Time per iteration in nanoseconds, per repetition.
    auto time = [&](std::string name) -> Measure {
        return [&results, name] {
            Values values;
            auto it = results.find(name);
            if (it != results.end()) {
                for (const auto& run : it->second) {
                    values.push_back(run.GetAdjustedRealTime() *
                                     benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                     benchmark::GetTimeUnitMultiplier(run.time_unit));
                }
            }
            return values;
        };
    };
    auto count = [&](std::string name, const char* key) -> Measure {
        return [&results, name, key] {
            Values values;
            auto it = results.find(name);
            if (it != results.end()) {
                for (const auto& run : it->second) {
                    if (run.counters.count(key) != 0) {
                        values.push_back(run.counters.at(key).value);
                    }
                }
            }
            return values;
        };
    };
    auto ratio = [](Measure a, Measure b) -> Measure {
        return [a, b] {
            Values values = Combine(a(), b(), [](double x, double y) { return x / y; });
            // A baseline of 0 gives no figure.
            values.erase(std::remove_if(values.begin(), values.end(),
                                        [](double v) { return !(v == v) || v > 1e300; }),
                         values.end());
            return values;
        };
    };
    auto difference = [](Measure a, Measure b) -> Measure {
        return [a, b] { return Combine(a(), b(), [](double x, double y) { return x - y; }); };
    };
    auto per = [](Measure a, double n) -> Measure {
        return [a, n] {
            Values values = a();
            for (double& value : values) {
                value /= n;
            }
            return values;
        };
    };
    // The server's cost per cycle of a desk's turn (ServerCycleBench.cpp).
    auto cycle = [&](const std::string& args, const char* key = "server_cpu_us_per_cycle") {
        return count(args + "/iterations:2000/real_time", key);
    };

    const Target targets[] = {
        {"parse: TransferItem fields / a hand-written single pass",
         ratio(time("ParseTransferItemFields"), time("ParseHandWrittenPass")), true, 1.1},
        {"event, 1 caller (ns)", time("EventMix/1"), true, 400},
        {"event, 100 callers (ns)", time("EventMix/100"), true, 400},
        {"event, 100 callers / the hand-written parse of one event",
         ratio(time("EventMix/100"), time("ParseHandWrittenPass")), true, 1e9},
        {"caller lookup, 100 callers (ns)", time("CallerLookup/100"), true, 50},
        {"caller lookup by difference, 100 callers (ns)",
         difference(time("EventMixLastCaller/100"), time("EventMixFirstCaller/100")), true, 50,
         true},
        {"network, 1 text per write: texts/s library / bare (the writer's pace)",
         ratio(count("NetLibrary/1/real_time", "texts_per_s"),
               count("NetBareReassembler/1/real_time", "texts_per_s")),
         false, 0},
        {"network, 1 text per write: receiver CPU per text, library / bare",
         ratio(count("NetLibrary/1/real_time", "receiver_cpu_ns_per_text"),
               count("NetBareReassembler/1/real_time", "receiver_cpu_ns_per_text")),
         true, 1.11},
        {"network, 256 texts per write: library / bare",
         ratio(count("NetLibrary/256/real_time", "texts_per_s"),
               count("NetBareReassembler/256/real_time", "texts_per_s")),
         false, 0.5},
        {"network, 256 texts per write: receiver CPU per text, library / bare",
         ratio(count("NetLibrary/256/real_time", "receiver_cpu_ns_per_text"),
               count("NetBareReassembler/256/real_time", "receiver_cpu_ns_per_text")),
         true, 2},
        {"network, 256 texts per write: caller stack / bare",
         ratio(count("NetCallerStack/256/real_time", "texts_per_s"),
               count("NetBareReassembler/256/real_time", "texts_per_s")),
         false, 0},
        {"reads per text, 1 text per write", count("NetLibrary/1/real_time", "reads_per_text"),
         true, 1},
        {"reads per text, 256 texts per write", count("NetLibrary/256/real_time", "reads_per_text"),
         true, 0.01},
        {"writes per text sent", count("NetSend", "writes_per_text"), true, 1},
        {"allocations per event, 100 callers", count("EventMix/100", "allocs_per_event"), true, 1},
        {"call round trip via the server / bare ping-pong",
         ratio(time("EndToEndCall/real_time"), time("BareFramedPingPong/1/real_time")), true, 1.5},
        {"server CPU per cycle, 500 working desks + 10 displays / 1 desk + 1 display",
         ratio(cycle("ServerCycle/500/10"), cycle("ServerCycle/1/1")), true, 1.5},
        {"server loop thread's CPU per cycle, 500 working desks + 10 displays / 1 desk + 1 display",
         ratio(cycle("ServerCycle/500/10", "loop_cpu_us_per_cycle"),
               cycle("ServerCycle/1/1", "loop_cpu_us_per_cycle")),
         true, 1.5},
        {"server CPU per cycle, 200 working desks + 10 displays / 1 desk + 1 display",
         ratio(cycle("ServerCycle/200/10"), cycle("ServerCycle/1/1")), true, 1.5},
        {"server CPU per cycle, 1 desk + 1 display (us)", cycle("ServerCycle/1/1"), false, 0},
        {"server CPU per cycle, 500 working desks + 10 displays (us)", cycle("ServerCycle/500/10"),
         false, 0},
        {"server CPU per display per cycle (us)",
         per(difference(cycle("ServerCycleWatched/40"), cycle("ServerCycleWatched/0")), 40), true,
         5, true},
        {"server loop thread's CPU per display per cycle (us)",
         per(difference(cycle("ServerCycleWatched/40", "loop_cpu_us_per_cycle"),
                        cycle("ServerCycleWatched/0", "loop_cpu_us_per_cycle")),
             40),
         true, 5, true},
        {"cycle round trip, 200 desks + 10 displays, file db / bare ping-pong",
         ratio(time("ServerCycle/200/10/iterations:2000/real_time"),
               time("BareFramedPingPong/1/real_time")),
         false, 0},
        {"cycle round trip, 200 desks + 10 displays: server on PostgreSQL / on an SQLite file",
         ratio(time("ServerCycleOnPostgres/200/10/iterations:2000/real_time"),
               time("ServerCycle/200/10/iterations:2000/real_time")),
         false, 0},
        {"server CPU per cycle, 200 desks + 10 displays: on PostgreSQL / on an SQLite file",
         ratio(cycle("ServerCycleOnPostgres/200/10"), cycle("ServerCycle/200/10")), false, 0},
        {"call round trip over TLS / plain",
         ratio(time("EndToEndCallOverTls/real_time"), time("EndToEndCall/real_time")), false, 0},
        {"call round trip, server on PostgreSQL / on SQLite in memory",
         ratio(time("EndToEndCallOnPostgres/real_time"), time("EndToEndCall/real_time")), false, 0},
        {"store command: PostgreSQL over a Unix socket / SQLite",
         ratio(time("StoreCommand/PostgreSQL/real_time"), time("StoreCommand/SQLite/real_time")),
         false, 0},
        {"store commands per second, PostgreSQL",
         count("StoreCommand/PostgreSQL/real_time", "commands_per_s"), false, 0},
        // The bound the standby tests hold a failover to (kFailoverBoundMs,
        // server/PostgresStore.h).
        {"failover, kill -9 to 4 desks resumed, p50 of 10 (ms)",
         count("Failover/iterations:10/manual_time", "p50_ms"), true, 4200},
        {"failover, kill -9 to 4 desks resumed, max of 10 (ms)",
         count("Failover/iterations:10/manual_time", "max_ms"), true, 4200},
        {"board: call to all 200 pages, p50 (ms)",
         count("BoardFanOut/iterations:1/real_time", "every_page_p50_ms"), true, 1e9},
        {"board: call to all 200 pages, p99 (ms)",
         count("BoardFanOut/iterations:1/real_time", "every_page_p99_ms"), true, 100},
        {"board: call to one page, p99 (ms)",
         count("BoardFanOut/iterations:1/real_time", "page_p99_ms"), true, 1e9},
        {"board: call to a plain library host, p99 (ms)",
         count("BoardFanOut/iterations:1/real_time", "library_p99_ms"), true, 1e9},
        {"board: all 200 pages / library host, p50",
         count("BoardFanOut/iterations:1/real_time", "ratio_p50"), true, 1e9},
        {"board: all 200 pages / library host, p99",
         count("BoardFanOut/iterations:1/real_time", "ratio_p99"), true, 3},
        {"board: resident memory per open page (KiB)",
         count("BoardFanOut/iterations:1/real_time", "kib_per_page"), true, 1e9},
        {"board: CPU per kiosk ticket, 3,000 tickets / 300",
         ratio(count("BoardTickets/3000/iterations:1/real_time", "board_cpu_us_per_ticket"),
               count("BoardTickets/300/iterations:1/real_time", "board_cpu_us_per_ticket")),
         true, 12},
        {"board: CPU per kiosk ticket over 3,000 tickets (us)",
         count("BoardTickets/3000/iterations:1/real_time", "board_cpu_us_per_ticket"), true, 1e9},
        // Not zero by design: after kShrinkAfterReads small reads in a row a connection gives
        // its receive buffer back (an idle desk holds none) and the next burst grows it again,
        // one allocation per such pause; a per-text allocation would show as 1 or more.
        {"allocations per text in the framing layer",
         count("NetLibrary/256/real_time", "allocs_per_text"), true, 0.001},
        {"report over a year (1.8 M tickets), cold cache, wall (s)",
         per(time("ReportYear/cold/iterations:1/manual_time"), 1e9), true, 1},
        {"report over a year (1.8 M tickets), warm cache, wall (s)",
         per(time("ReportYear/warm/iterations:1/manual_time"), 1e9), true, 1},
        {"report over a year, cold cache, peak resident memory (MiB)",
         count("ReportYear/cold/iterations:1/manual_time", "peak_MiB"), true, 100},
        {"report over a year, cold / warm",
         ratio(time("ReportYear/cold/iterations:1/manual_time"),
               time("ReportYear/warm/iterations:1/manual_time")),
         false, 0},
        {"report over a year, warm / a bare SQLite read of its event rows",
         ratio(time("ReportYear/warm/iterations:1/manual_time"),
               time("ReportBareScan/iterations:1")),
         false, 0},
        {"attach rows, two queues of 5,000 / of 1,000",
         ratio(time("AttachRows/5000"), time("AttachRows/1000")), true, 6},
        {"add at the tail, 1,000 waiting: with rows / without",
         ratio(time("AddAtTail/1"), time("AddAtTail/0")), true, 3},
        {"release of the head, rows at 1,000 / numbering 1,000 rows",
         ratio(time("ReleaseHeadWithRows"), time("NumberRowsPass")), true, 1.5},
        {"WaitCount, 1,000 queues / 10 queues",
         ratio(time("WaitCountQueues/1000"), time("WaitCountQueues/10")), true, 150},
        {"unknown address, 5,000 callers / known address lookup",
         ratio(time("CrowdLookupUnknown"), time("CrowdLookupKnown")), true, 2},
        {"caller list change + lookup, 5,000 callers / 50 callers",
         ratio(time("CrowdListChange/5000"), time("CrowdListChange/50")), true, 1.5},
        {"caller list change + lookup, 5,000 callers / a lookup",
         ratio(time("CrowdListChange/5000"), time("CrowdLookupKnown")), false, 0},
        {"hostile 1 M pre_AddItem, one queue, bounded (MiB held)",
         count("HostileAdds/1/1/0/iterations:1", "held_MiB"), false, 0},
        {"hostile 1 M pre_AddItem, one queue with rows, bounded (MiB)",
         count("HostileAdds/1/1/1/iterations:1", "held_MiB"), false, 0},
        {"hostile 1 M pre_AddItem, 100 queues, bounded (MiB held)",
         count("HostileAdds/100/1/0/iterations:1", "held_MiB"), false, 0},
        {"hostile 1 M pre_AddItem, one queue, unbounded (MiB held)",
         count("HostileAdds/1/0/0/iterations:1", "held_MiB"), false, 0},
    };

    std::printf("\n%-58s %10s %23s %10s  %s\n", "figure", "median", "range (repetitions)", "target",
                "");
    bool allMet = true;
    for (const Target& target : targets) {
        Values values = target.measure();
        if (values.empty()) {
            continue;
        }
        std::sort(values.begin(), values.end());
        const double median = values.size() % 2 == 1
                                  ? values[values.size() / 2]
                                  : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
        char range[64] = "";
        if (values.size() > 1) {
            std::snprintf(range, sizeof range, "%.3f to %.3f (%zu)", values.front(), values.back(),
                          values.size());
        }
        if (values.size() < 2) {
            // One run has no spread: whether it is inside its own noise cannot be told.
            std::printf("%-58s %10.3f %23s %10s  %s\n", target.figure, median, "one run", "-",
                        "not scored");
            continue;
        }
        const double worst = target.atMost ? values.back() : values.front();
        const bool noise = target.difference && values.front() <= 0;
        const bool met = !noise && (target.atMost ? worst <= target.limit : worst >= target.limit);
        const bool informative = target.limit == 0 && !target.atMost;
        if (informative || target.limit >= 1e9) {
            std::printf("%-58s %10.3f %23s %10s\n", target.figure, median, range, "-");
            continue;
        }
        allMet = allMet && met;
        std::printf("%-58s %10.3f %23s %s%8.3g  %s\n", target.figure, median, range,
                    target.atMost ? "<=" : ">=", target.limit,
                    noise ? "noise, not met"
                    : met ? "met"
                          : "MISSED");
    }
    return allMet ? 0 : 1;
}
