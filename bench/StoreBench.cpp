// One command's transaction through the store, as the server writes a call: the ticket, its
// event, the counter and the worker's session, then the commit. On SQLite (a file in WAL mode,
// as the server opens it) and on PostgreSQL over a Unix socket (a server of the benchmark's own,
// support/PostgresInstance.h, without fsync: as SQLite's synchronous=NORMAL, no sync at a commit);
// the figure is their ratio in the same run.
#ifdef VARNET_QSERVER_PATH
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "store/postgres/PostgresStore.h"
#include "store/sqlite/SqliteStore.h"
#include "support/PostgresInstance.h"

namespace {

void RunCommands(benchmark::State& state, qserver::Store& store) {
    qserver::TicketRow ticket;
    ticket.id = "A001";
    ticket.name = "Visitor";
    ticket.holder = "1001";
    ticket.lastQueueId = "01";
    qserver::SessionRow session{"1001", "0101", std::string(64, 'a'), 0, false, false, {}, {}, 0};
    long long uid = 0;
    for (auto _ : state) {
        ++uid;
        ticket.uid = uid;
        ticket.position = uid;
        store.Begin();
        store.SaveTicket(ticket);
        store.AddEvent({uid, "called", "01", "1001", 1767225600});
        store.SetCounter("01", static_cast<int>(uid));
        store.SaveSession(session);
        if (!store.Commit()) {
            state.SkipWithError(store.Error().c_str());
            return;
        }
    }
    state.counters["commands_per_s"] =
        benchmark::Counter(static_cast<double>(uid), benchmark::Counter::kIsRate);
}

void StoreCommandSqlite(benchmark::State& state) {
    char pattern[] = "/tmp/varnet-store-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    {
        qserver::SqliteStore store(dir + "/queues.db");
        RunCommands(state, store);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(StoreCommandSqlite)->Name("StoreCommand/SQLite")->UseRealTime();

void StoreCommandPostgres(benchmark::State& state) {
    PostgresInstance& postgres = PostgresInstance::Shared();
    const std::string database = postgres.NewDatabase();
    qserver::PostgresStore store(database, "main");
    if (!store.IsOpen()) {
        state.SkipWithError((postgres.Error() + store.Error()).c_str());
        return;
    }
    RunCommands(state, store);
}
BENCHMARK(StoreCommandPostgres)->Name("StoreCommand/PostgreSQL")->UseRealTime();

}  // namespace
#endif  // VARNET_QSERVER_PATH
