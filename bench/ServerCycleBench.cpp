// The server's cost per command as the site grows: one desk's call/begin cycle through the real
// varnet-qserver (a child process, a database file) while other desks and hall displays are
// logged in, all through the library (sim/ServerClinic.h). The figures are the server's CPU time
// per cycle (its /proc stat) and the cycle's round trip; the baseline is the same cycle at one
// desk and one display, in the same run.
//
// Layout of a site of n desks: queues of five desks each (a consulting department), the desks 32
// to a connection (a desk host or terminal server), and each hall display on a connection of its
// own watching a hall of the queues (ten each at 500 desks and 10 displays); the measured desk
// serves the first queue, which one display shows (with one queue only, every display shows it).
// ServerCycleWatched has every display watch the first queue: the cost of a display that is told of
// the cycle.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/PostgresInstance.h"
#ifdef VARNET_SIM_CLINIC
#include "ServerClinic.h"
#endif

namespace {

#ifdef VARNET_SIM_CLINIC
constexpr int kDesksPerQueue = 5;
constexpr long kTicketsPerRefill = 1000;
constexpr int kCycles = 2000;

std::string QueueId(int index) {
    char id[16];
    std::snprintf(id, sizeof id, "%03d", index + 1);
    return id;
}

void Fail(const std::string& what) {
    BenchFailed("server cycle", what);
}

// postgres: the server on a database of the benchmark's own PostgreSQL (support/PostgresInstance.h,
// over a Unix socket) instead of a file.
void RunCycles(benchmark::State& state, int desks, int displays, bool watched,
               bool postgres = false) {
    const ScopedPin pin;
    sim::DayModel model;
    const int queues = std::max(1, desks / kDesksPerQueue);
    for (int q = 0; q < queues; ++q) {
        sim::QueueModel queue;
        queue.id = QueueId(q);
        queue.meanServiceMinutes = 1;
        queue.desks = q + 1 == queues ? desks - q * kDesksPerQueue : kDesksPerQueue;
        model.queues.push_back(queue);
    }
    sim::ClinicLayout layout;
    char database[] = "/tmp/varnet-bench-cycle-XXXXXX";
    if (postgres) {
        layout.database = PostgresInstance::Shared().NewDatabase();
        if (layout.database.empty()) {
            Fail(PostgresInstance::Shared().Error());
        }
    } else {
        const int fd = mkstemp(database);
        if (fd < 0) {
            Fail("cannot make the database file");
        }
        close(fd);
        unlink(database);
        layout.database = database;
    }
    layout.desksPerConnection = 32;
    // Hall d shows the queues q with q % displays == d (ten each at 500 desks): one display
    // shows the measured desk's queue, unless every display watches it.
    for (int d = 0; d < displays; ++d) {
        std::vector<std::string> hall;
        for (int q = d; q < queues; q += displays) {
            hall.push_back(QueueId(q));
        }
        layout.displays.push_back(watched || hall.empty() ? std::vector<std::string>{QueueId(0)}
                                                          : hall);
    }
    {
        sim::ServerClinic clinic(model, layout);
        std::string error;
        // VARNET_BENCH_QSERVER names another build's server to compare with.
        const char* other = std::getenv("VARNET_BENCH_QSERVER");
        if (!clinic.Start(other != nullptr ? other : VARNET_QSERVER_PATH, error)) {
            Fail(error);
        }
        const int pid = clinic.ServerPid();
        CpuSeconds refillCpu;
        auto refill = [&] {
            const CpuSeconds before = ProcessCpuTimes(pid);
            for (long i = 0; i < kTicketsPerRefill; ++i) {
                clinic.Arrive(QueueId(0));
            }
            if (!clinic.Settle()) {
                Fail(clinic.Error());
            }
            const CpuSeconds after = ProcessCpuTimes(pid);
            refillCpu.user += after.user - before.user;
            refillCpu.system += after.system - before.system;
        };
        refill();
        refillCpu = CpuSeconds();
        const CpuSeconds before = ProcessCpuTimes(pid);
        for (auto _ : state) {
            // The client begun last is finished (served), the next one called and begun.
            if (clinic.Call(0) < 0) {
                state.PauseTiming();
                refill();
                state.ResumeTiming();
                if (clinic.Call(0) < 0) {
                    Fail("nobody to call after the refill: " + clinic.Error());
                }
            }
            clinic.Begin(0);
        }
        if (!clinic.Error().empty()) {
            Fail(clinic.Error());
        }
        const CpuSeconds after = ProcessCpuTimes(pid);
        const double perCycle = 1e6 / static_cast<double>(state.iterations());
        const double user = (after.user - before.user - refillCpu.user) * perCycle;
        const double system = (after.system - before.system - refillCpu.system) * perCycle;
        state.counters["server_cpu_us_per_cycle"] = user + system;
        state.counters["server_user_us_per_cycle"] = user;
        state.counters["pinned"] = pin.Pinned() ? 1 : 0;
    }
    for (const std::string suffix : {"", "-wal", "-shm", ".lock"}) {
        if (!postgres) {
            unlink((database + suffix).c_str());
        }
    }
}

// Arguments: desks, displays.
void ServerCycle(benchmark::State& state) {
    RunCycles(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false);
}
BENCHMARK(ServerCycle)
    ->Args({1, 1})
    ->Args({200, 10})
    ->Args({500, 10})
    ->Iterations(kCycles)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The same site on PostgreSQL: what the standby's store costs an active server per cycle.
void ServerCycleOnPostgres(benchmark::State& state) {
    RunCycles(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), false,
              true);
}
BENCHMARK(ServerCycleOnPostgres)
    ->Args({200, 10})
    ->Iterations(kCycles)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Argument: displays, each watching the measured desk's queue; one desk.
void ServerCycleWatched(benchmark::State& state) {
    RunCycles(state, 1, static_cast<int>(state.range(0)), true);
}
BENCHMARK(ServerCycleWatched)
    ->Arg(0)
    ->Arg(10)
    ->Iterations(kCycles)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
