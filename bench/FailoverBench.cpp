// The time a failover takes, from the kill -9 of the active server to every desk logged in
// again at the standby (each resumes its session with its token over a fresh connection), on
// PostgreSQL over a Unix socket (a server of the benchmark's own, support/PostgresInstance.h).
// Each iteration: four desks of the sample clinic log in at the active server, it is killed, the
// desks resume at the standby, and the killed one is started again as the next standby (outside
// the timed region). The kill comes at a random point of the standby's poll. The figures are the
// median and the largest of the iterations.
#ifdef VARNET_QSERVER_PATH
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ServerProcess.h"
#include "store/postgres/PostgresStore.h"
#include "support/DeskWire.h"
#include "support/FileText.h"
#include "support/PostgresInstance.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Desk {
    const char* address;
    const char* worker;
    std::string token;
};

bool StartServer(CServerProcess& server, const std::string& database, const std::string& log,
                 const char* state, std::string& error) {
    server.SetErrorFile(log);
    std::filesystem::remove(log);
    if (!server.Start(VARNET_QSERVER_PATH, {"--listen", "127.0.0.1:0", "--db", database}, 10000,
                      error)) {
        return false;
    }
    if (!AwaitInFile(log, state, 10000)) {
        error = std::string("the server did not log ") + state + ": " + ReadFile(log);
        return false;
    }
    return true;
}

void Failover(benchmark::State& state) {
    PostgresInstance& postgres = PostgresInstance::Shared();
    const std::string database = postgres.NewDatabase();
    char pattern[] = "/tmp/varnet-failover-bench-XXXXXX";
    const std::string dir = mkdtemp(pattern);
    CServerProcess servers[2];
    std::string logs[2] = {dir + "/0.log", dir + "/1.log"};
    std::string error;
    if (database.empty() || !StartServer(servers[0], database, logs[0], "event=active", error) ||
        !StartServer(servers[1], database, logs[1], "event=standby", error)) {
        state.SkipWithError((postgres.Error() + error).c_str());
        return;
    }
    std::vector<Desk> desks = {
        {"0101", "1001", {}}, {"0102", "1002", {}}, {"0103", "1003", {}}, {"0104", "1004", {}}};
    std::vector<double> seconds;
    int active = 0;
    std::mt19937 random(15);
    std::uniform_int_distribution<int> phase(0, qserver::kLeasePollMs - 1);
    for (auto _ : state) {
        // The desks log in at the active server (the first time) or are there from the last
        // failover; each holds its token.
        std::vector<std::unique_ptr<ScriptedPeer>> wires;
        for (Desk& desk : desks) {
            wires.push_back(ConnectToServer(servers[active].Port()));
            const std::string login =
                wires.back()
                    ? AskServer(*wires.back(), desk.address,
                                std::string("/Cmd Login /UserId ") + desk.worker +
                                    " /Password demo" + desk.worker + "/CallerStyle Doctor /end",
                                {"Login"})
                    : "";
            desk.token = WireField(login, "/ResumeToken");
            if (desk.token.empty()) {
                state.SkipWithError(("a log-in failed: " + login).c_str());
                return;
            }
        }
        const int standby = 1 - active;
        // The kill falls anywhere within the standby's poll, as a crash does.
        std::this_thread::sleep_for(std::chrono::milliseconds(phase(random)));
        const auto killed = Clock::now();
        servers[active].Kill();
        for (Desk& desk : desks) {
            std::string answer;
            while (WireField(answer, "/Data") != "Login") {
                if (Clock::now() - killed > std::chrono::seconds(30)) {
                    state.SkipWithError("the standby never served");
                    return;
                }
                std::unique_ptr<ScriptedPeer> wire = ConnectToServer(servers[standby].Port());
                answer = wire ? AskServer(*wire, desk.address,
                                          std::string("/Cmd Resume /UserId ") + desk.worker +
                                              " /Token " + desk.token + " /CallerStyle Doctor",
                                          {"Login"})
                              : "";
                if (WireField(answer, "/Data") != "Login") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        }
        const double took = std::chrono::duration<double>(Clock::now() - killed).count();
        state.SetIterationTime(took);
        seconds.push_back(took);
        // The killed one comes back as the standby; the desks log off so that the next round
        // logs them in afresh at the new active server.
        if (!StartServer(servers[active], database, logs[active], "event=standby", error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        for (Desk& desk : desks) {
            std::unique_ptr<ScriptedPeer> wire = ConnectToServer(servers[standby].Port());
            if (wire) {
                wire->SendText(CString((std::string("/CallerAddr ") + desk.address +
                                        " /Cmd LogOff /UserId " + desk.worker + " /end")
                                           .c_str()));
                wire->ReadAll(100);
            }
        }
        active = standby;
    }
    std::sort(seconds.begin(), seconds.end());
    if (!seconds.empty()) {
        state.counters["p50_ms"] = seconds[seconds.size() / 2] * 1000;
        state.counters["max_ms"] = seconds.back() * 1000;
    }
    for (CServerProcess& server : servers) {
        server.Stop(5000);
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(Failover)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
#endif  // VARNET_QSERVER_PATH
