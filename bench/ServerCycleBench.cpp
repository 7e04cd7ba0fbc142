// The server's cost per command as the site grows: a desk's day through the real varnet-qserver
// (a child process, a database file) with every desk of the site working, all through the library
// (sim/ServerClinic.h). A cycle is one desk's turn, the desks taking theirs one after another: the
// kiosk issues a ticket into the desk's queue, the desk calls the next one of it (the call ends
// the service it began in its last turn) and begins serving it. Each queue keeps two waiting
// tickets per desk, so that a call always finds one. The figures are the server's CPU time per
// cycle, read from its CPU-time clock in nanoseconds (all its threads) and from its loop thread's
// run time (/proc/<pid>/task/<pid>/schedstat), and the cycle's round trip; the baseline is the
// same cycle at one desk and one display, in the same run.
//
// Layout of a site of n desks: queues of five desks each (a consulting department), the desks 32
// to a connection (a desk host or terminal server), and each hall display on a connection of its
// own watching a hall of the queues (ten each at 500 desks and 10 displays), so that every cycle
// is shown on one display; with one queue only, every display shows it. ServerCycleWatched has
// one desk and every display watching its queue: the cost of a display that is told of the cycle.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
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
constexpr int kWaitingPerDesk = 2;
constexpr int kCycles = 2000;

std::string QueueId(int index) {
    char id[16];
    std::snprintf(id, sizeof id, "%03d", index + 1);
    return id;
}

void Fail(const std::string& what) {
    BenchFailed("server cycle", what);
}

// The server's CPU seconds so far: the whole process, and its loop thread alone.
struct ServerCpu {
    double process = 0;
    double loop = 0;
};
ServerCpu ReadServerCpu(int pid) {
    return {ProcessCpuSeconds(pid), TaskCpuSeconds(pid)};
}

// postgres: the server on a database of the benchmark's own PostgreSQL (support/PostgresInstance.h,
// over a Unix socket) instead of a file.
void RunCycles(benchmark::State& state, int desks, int displays, bool watched,
               bool postgres = false) {
    sim::DayModel model;
    const int queues = std::max(1, desks / kDesksPerQueue);
    for (int q = 0; q < queues; ++q) {
        sim::QueueModel queue;
        queue.id = QueueId(q);
        queue.meanServiceMinutes = 1;
        queue.desks = q + 1 == queues ? desks - q * kDesksPerQueue : kDesksPerQueue;
        model.queues.push_back(queue);
    }
    // The queue of each desk (the clinic numbers the desks queue after queue).
    std::vector<std::string> queueOf;
    for (int q = 0; q < queues; ++q) {
        queueOf.insert(queueOf.end(), static_cast<size_t>(model.queues[q].desks), QueueId(q));
    }
    sim::ClinicLayout layout;
    layout.simulatedClock = false;  // the server as a clinic runs it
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
    // Hall d shows the queues q with q % displays == d (ten each at 500 desks): every queue is
    // on one display, unless every display watches the first queue.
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
        // The log-ins' password checks may use every CPU the benchmark may; the cycles run with
        // the server's threads and the desks on one.
        const ScopedPin pin;
        const int pid = clinic.ServerPid();
        const bool pinned = pin.Pinned() && PinProcess(pid, pin.Cpu());
        const auto settle = [&clinic] {
            if (!clinic.Settle()) {
                Fail(clinic.Error());
            }
        };
        // The waiting tickets, then every desk's first turn (the first call ends nothing), and the
        // tickets those calls took issued again: from then on every turn is a whole cycle.
        for (int round = 0; round <= kWaitingPerDesk; ++round) {
            for (const std::string& queue : queueOf) {
                clinic.Arrive(queue, "", -1);
            }
            settle();
            if (round == 0) {
                for (int desk = 0; desk < desks; ++desk) {
                    if (clinic.Call(desk) < 0) {
                        Fail("nobody to call in the first turns: " + clinic.Error());
                    }
                    clinic.Begin(desk);
                }
                settle();
            }
        }
        const ServerCpu before = ReadServerCpu(pid);
        int desk = 0;
        for (auto _ : state) {
            clinic.Arrive(queueOf[static_cast<size_t>(desk)], "", -1);
            if (clinic.Call(desk) < 0) {
                Fail("nobody to call: " + clinic.Error());
            }
            clinic.Begin(desk);
            desk = (desk + 1) % desks;
        }
        // The last turns' texts are handled (outside the timing) before the server's CPU is read.
        settle();
        const ServerCpu after = ReadServerCpu(pid);
        const double perCycle = 1e6 / static_cast<double>(state.iterations());
        state.counters["server_cpu_us_per_cycle"] = (after.process - before.process) * perCycle;
        state.counters["loop_cpu_us_per_cycle"] = (after.loop - before.loop) * perCycle;
        state.counters["pinned"] = pinned ? 1 : 0;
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

// Argument: displays, each watching the measured desk's queue; one desk. Forty displays, so that
// their cost stands out of the turn's own spread (the synced commits').
void ServerCycleWatched(benchmark::State& state) {
    RunCycles(state, 1, static_cast<int>(state.range(0)), true);
}
BENCHMARK(ServerCycleWatched)
    ->Arg(0)
    ->Arg(40)
    ->Iterations(kCycles)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
