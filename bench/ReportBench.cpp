// The report over a year's history: `varnet-qserver report` (a child process) over a database of
// 1.8 million tickets (5,000 a day for 365 days: each arrived, called, begun and ended, every
// fifth one scored), its wall time and its peak resident memory, warm (the database's files read
// through before, so that their pages are in the page cache) and cold (their pages dropped from
// the page cache before, as after a restart of the machine: the report reads from the disk); the
// baseline, in the same run, is a bare SQLite read of the same event rows (every column of every
// row stepped through once, warm), the least any report over them costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// The files of the year's database.
std::vector<std::string> YearFiles() {
    std::vector<std::string> files;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string path = YearDatabase() + suffix;
        if (access(path.c_str(), F_OK) == 0) {
            files.push_back(path);
        }
    }
    return files;
}

// Puts the database's pages in the page cache (warm: read through) or drops them from it (cold:
// written back, then let go; pages mapped by a running process would stay, and none is); the
// fraction of its pages in the page cache afterwards (mincore).
double SetCache(bool warm) {
    size_t pages = 0;
    size_t cached = 0;
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (const std::string& path : YearFiles()) {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) {
            Fail("cannot open " + path);
        }
        const off_t size = lseek(fd, 0, SEEK_END);
        if (warm) {
            std::vector<char> buffer(1 << 20);
            for (off_t at = 0; at < size;) {
                const ssize_t got = pread(fd, buffer.data(), buffer.size(), at);
                if (got <= 0) {
                    Fail("cannot read " + path);
                }
                at += got;
            }
        } else if (fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
            Fail("cannot drop the pages of " + path + " from the page cache");
        }
        if (size > 0) {
            void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
            std::vector<unsigned char> resident((static_cast<size_t>(size) + pageSize - 1) /
                                                pageSize);
            if (map == MAP_FAILED ||
                mincore(map, static_cast<size_t>(size), resident.data()) != 0) {
                Fail("cannot tell the cached pages of " + path);
            }
            munmap(map, static_cast<size_t>(size));
            pages += resident.size();
            for (const unsigned char page : resident) {
                cached += page & 1;
            }
        }
        close(fd);
    }
    return pages == 0 ? 0 : static_cast<double>(cached) / static_cast<double>(pages);
}

// Runs the report to its end; its wall seconds and peak resident memory in MiB.
void RunReport(double& seconds, double& peakMiB) {
    const std::string& db = YearDatabase();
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

void ReportYear(benchmark::State& state, bool warm) {
    YearDatabase();
    double peak = 0;
    double cached = 0;
    for (auto _ : state) {
        cached = SetCache(warm);
        double seconds = 0;
        RunReport(seconds, peak);
        state.SetIterationTime(seconds);
    }
    state.counters["peak_MiB"] = peak;
    state.counters["cached_at_start"] = cached;
    state.counters["tickets"] = static_cast<double>(kTicketsPerDay * kDays);
}
BENCHMARK_CAPTURE(ReportYear, cold, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReportYear, warm, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Every column of every event row read once, as the report reads them.
void ReportBareScan(benchmark::State& state) {
    const std::string& db = YearDatabase();
    SetCache(true);
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        Fail(sqlite3_errmsg(handle));
    }
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(handle, "SELECT uid, kind, queue_id, worker_id, at FROM events ORDER BY seq",
                       -1, &statement, nullptr);
    long long sum = 0;
    for (auto _ : state) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            sum += sqlite3_column_int64(statement, 0) + sqlite3_column_int64(statement, 4);
            sum += sqlite3_column_bytes(statement, 1) + sqlite3_column_bytes(statement, 2) +
                   sqlite3_column_bytes(statement, 3);
            benchmark::DoNotOptimize(sqlite3_column_text(statement, 1));
        }
        sqlite3_reset(statement);
    }
    benchmark::DoNotOptimize(sum);
    sqlite3_finalize(statement);
    sqlite3_close(handle);
}
BENCHMARK(ReportBareScan)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
