// Runs every benchmark, then prints each figure as a ratio against its baseline of the same run
// (absolute times drift between runs, ratios much less), with the target it is held to. Exits
// non-zero when a target is missed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>

namespace {

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                results[run.benchmark_name()] = run;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Run> results;
};

struct Target {
    const char* figure;
    // The measured figure; false when a benchmark it needs did not run (filtered out).
    std::function<bool(double&)> measure;
    bool atMost;  // else: at least
    double limit;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& results = reporter.results;
    // Time per iteration in nanoseconds.
    auto ns = [&](const std::string& name, double& value) {
        auto it = results.find(name);
        if (it == results.end()) {
            return false;
        }
        value = it->second.GetAdjustedRealTime() *
                benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                benchmark::GetTimeUnitMultiplier(it->second.time_unit);
        return true;
    };
    auto counter = [&](const std::string& name, const char* key, double& value) {
        auto it = results.find(name);
        if (it == results.end() || it->second.counters.count(key) == 0) {
            return false;
        }
        value = it->second.counters.at(key).value;
        return true;
    };
    auto ratio = [](std::function<bool(double&)> a, std::function<bool(double&)> b) {
        return [a, b](double& value) {
            double x = 0;
            double y = 0;
            if (!a(x) || !b(y) || y == 0) {
                return false;
            }
            value = x / y;
            return true;
        };
    };
    auto time = [&](std::string name) { return [&ns, name](double& v) { return ns(name, v); }; };
    auto count = [&](std::string name, const char* key) {
        return [&counter, name, key](double& v) { return counter(name, key, v); };
    };
    auto difference = [](std::function<bool(double&)> a, std::function<bool(double&)> b) {
        return [a, b](double& value) {
            double x = 0;
            double y = 0;
            if (!a(x) || !b(y)) {
                return false;
            }
            value = x - y;
            return true;
        };
    };

    const Target targets[] = {
        {"parse: TransferItem fields / memchr pass",
         ratio(time("ParseTransferItemFields"), time("ParseMemchrBaseline")), true, 10},
        {"event, 1 caller (ns)", time("EventMix/1"), true, 400},
        {"event, 100 callers (ns)", time("EventMix/100"), true, 400},
        {"event, 100 callers / memchr pass",
         ratio(time("EventMix/100"), time("ParseMemchrBaseline")), true, 1e9},
        {"caller lookup, 100 callers (ns)", time("CallerLookup/100"), true, 50},
        {"caller lookup by difference, 100 callers (ns)",
         difference(time("EventMix/100"), time("EventMixFirstCaller/100")), true, 50},
        {"network, 1 text per write: library / bare",
         ratio(count("NetLibrary/1/real_time", "texts_per_s"),
               count("NetBareReassembler/1/real_time", "texts_per_s")),
         false, 0.9},
        {"network, 256 texts per write: library / bare",
         ratio(count("NetLibrary/256/real_time", "texts_per_s"),
               count("NetBareReassembler/256/real_time", "texts_per_s")),
         false, 0.5},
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
        {"allocations per text in the framing layer",
         count("NetLibrary/256/real_time", "allocs_per_text"), true, 0},
    };

    std::printf("\n%-52s %12s %10s  %s\n", "figure", "measured", "target", "");
    bool allMet = true;
    for (const Target& target : targets) {
        double value = 0;
        if (!target.measure(value)) {
            continue;
        }
        const bool met = target.atMost ? value <= target.limit : value >= target.limit;
        allMet = allMet && met;
        const bool informative = target.limit == 0 && !target.atMost;
        if (informative || target.limit >= 1e9) {
            std::printf("%-52s %12.3f %10s\n", target.figure, value, "-");
        } else {
            std::printf("%-52s %12.3f %s%8.3g  %s\n", target.figure, value,
                        target.atMost ? "<=" : ">=", target.limit, met ? "met" : "MISSED");
        }
    }
    return allMet ? 0 : 1;
}
