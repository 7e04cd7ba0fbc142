// The report over a year's history: `varnet-qserver report` (a child process) over a database of
// 1.8 million tickets (5,000 a day for 365 days: each arrived, called, begun and ended, every
// fifth one scored, written through the store as the server writes them, so with their day
// summaries), its wall time and its peak resident memory, warm (the file in the page cache) and
// cold (the file's pages dropped from the cache before each run: posix_fadvise DONTNEED, which
// needs no privilege); the baseline, in the same run, is a bare SQLite read of the same event rows
// (every column of every row stepped through once), warm and cold, what a report that reads the
// events costs at the least.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchSupport.h"

#ifdef VARNET_QSERVER_PATH
#include "store/sqlite/SqliteStore.h"
#endif

namespace {

#ifdef VARNET_QSERVER_PATH
constexpr long kTicketsPerDay = 5000;
constexpr long kDays = 365;
constexpr int kQueues = 40;
constexpr int kWorkers = 200;

void Fail(const std::string& what) {
    BenchFailed("report", what);
}

// The name of the year's database, kept where the exit handler still finds it.
char g_yearName[] = "/tmp/varnet-bench-year-XXXXXX";

// The year's database, made once per run and removed at exit.
const std::string& YearDatabase() {
    static const std::string path = [] {
        const int fd = mkstemp(g_yearName);
        if (fd < 0) {
            Fail("cannot make the database file");
        }
        close(fd);
        unlink(g_yearName);
        const std::string made = g_yearName;
        std::atexit([] {
            for (const char* suffix : {"", "-wal", "-shm"}) {
                unlink((std::string(g_yearName) + suffix).c_str());
            }
        });
        qserver::SqliteStore store(made);
        if (!store.IsOpen()) {
            Fail(store.Error());
        }
        const time_t start = 1767225600;  // 2026-01-01 00:00 UTC
        long long uid = 0;
        for (long day = 0; day < kDays; ++day) {
            store.Begin();
            for (long i = 0; i < kTicketsPerDay; ++i) {
                ++uid;
                const std::string queue = std::to_string(10 + uid % kQueues);
                const std::string worker = std::to_string(1000 + uid % kWorkers);
                const time_t arrived = start + day * 86400 + 8 * 3600 + i * 6;
                const time_t called = arrived + 60 + uid % 1800;
                const time_t begun = called + 30 + uid % 90;
                const time_t ended = begun + 120 + uid % 900;
                store.AddEvent({uid, "arrived", queue, "", arrived});
                store.AddEvent({uid, "called", queue, worker, called});
                store.AddEvent({uid, "begun", queue, worker, begun});
                store.AddEvent({uid, "ended", queue, worker, ended});
                if (uid % 5 == 0) {
                    store.AddScore({worker, "A" + std::to_string(uid % 1000), queue,
                                    static_cast<int>(1 + uid % 5), begun, ended, ended});
                }
            }
            if (!store.Commit()) {
                Fail(store.Error());
            }
        }
        return made;
    }();
    return path;
}

// Drops the database's pages from the page cache (the next read comes from the disk).
void DropFromCache(const std::string& db) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const int fd = open((db + suffix).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            fdatasync(fd);
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            close(fd);
        }
    }
}

// Runs the report to its end; its wall seconds and peak resident memory in MiB.
void RunReport(bool cold, double& seconds, double& peakMiB) {
    const std::string& db = YearDatabase();
    if (cold) {
        DropFromCache(db);
    }
    const auto begin = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        Fail("fork");
    }
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) {
            _exit(126);
        }
        execl(VARNET_QSERVER_PATH, VARNET_QSERVER_PATH, "report", "--db", db.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        Fail("the report did not finish well");
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

void ReportYear(benchmark::State& state, bool cold) {
    YearDatabase();
    double peak = 0;
    for (auto _ : state) {
        double seconds = 0;
        RunReport(cold, seconds, peak);
        state.SetIterationTime(seconds);
    }
    state.counters["peak_MiB"] = peak;
    state.counters["tickets"] = static_cast<double>(kTicketsPerDay * kDays);
}
BENCHMARK_CAPTURE(ReportYear, , false)
    ->Name("ReportYear")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReportYear, , true)
    ->Name("ReportYearCold")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Every column of every event row read once, as the report of the events reads them.
void ReportBareScan(benchmark::State& state, bool cold) {
    const std::string& db = YearDatabase();
    long long sum = 0;
    for (auto _ : state) {
        if (cold) {
            DropFromCache(db);
        }
        const auto begin = std::chrono::steady_clock::now();
        sqlite3* handle = nullptr;
        if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            Fail(sqlite3_errmsg(handle));
        }
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(handle,
                           "SELECT uid, kind, queue_id, worker_id, at FROM events ORDER BY seq", -1,
                           &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            sum += sqlite3_column_int64(statement, 0) + sqlite3_column_int64(statement, 4);
            sum += sqlite3_column_bytes(statement, 1) + sqlite3_column_bytes(statement, 2) +
                   sqlite3_column_bytes(statement, 3);
            benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
        }
        sqlite3_finalize(statement);
        sqlite3_close(handle);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK_CAPTURE(ReportBareScan, , false)
    ->Name("ReportBareScan")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReportBareScan, , true)
    ->Name("ReportBareScanCold")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace
