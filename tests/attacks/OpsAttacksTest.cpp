// Attacks on the operators' HTTP listener of the real varnet-qserver process (--http), each with
// what must keep working meanwhile: a desk's commands while a year's report is made, the limits
// of the reports (one per client, a few in all, a row budget; the time limit is
// tests/standby/ReportLeaseTest.cpp's), no report of a database in memory, the token beyond
// loopback, and the health check while one address holds half-sent requests. The tests print
// what they measured.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "AttackFixture.h"
#include "BoardSite.h"
#include "ServerProcess.h"
#include "auth/Sha256.h"
#include "config/Config.h"
#include "store/sqlite/SqliteStore.h"
#include "support/RunningServer.h"

namespace attacks {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The tickets of the big history: four events each (arrived, called, begun, ended) and a score
// for every fourth, over the 300 days before now. Enough that a report of it takes seconds.
constexpr long long kTickets = 150000;
constexpr long long kRows = kTickets * 4 + kTickets / 4;

// The big history, written once per test program with the server's own store into a file that
// every test copies.
const std::string& BigHistory() {
    static const std::string path = [] {
        const std::string file = "/tmp/varnet-ops-history-" + std::to_string(getpid()) + ".db";
        std::filesystem::remove(file);
        qserver::SqliteStore store(file, 0, qserver::Durability::Process);
        EXPECT_TRUE(store.IsOpen()) << store.Error();
        const time_t start = time(nullptr) - 300 * 86400;
        const char* const queues[] = {"01", "01", "02", "03"};
        const char* const workers[] = {"1001", "1002", "1003", "1004"};
        store.Begin();
        for (long long uid = 1; uid <= kTickets; ++uid) {
            const time_t at = start + static_cast<time_t>(uid * 172);
            const char* queue = queues[uid % 4];
            const char* worker = workers[uid % 4];
            store.AddEvent({uid, "arrived", queue, "", at});
            store.AddEvent({uid, "called", queue, worker, at + 300});
            store.AddEvent({uid, "begun", queue, worker, at + 320});
            store.AddEvent({uid, "ended", queue, worker, at + 900});
            if (uid % 4 == 0) {
                store.AddScore({worker, "A" + std::to_string(uid % 1000), queue,
                                static_cast<int>(1 + uid % 5), at + 320, at + 900, at + 910});
            }
        }
        EXPECT_TRUE(store.Commit()) << store.Error();
        return file;
    }();
    return path;
}

struct HistoryCleanup {
    ~HistoryCleanup() {
        std::error_code ignored;
        std::filesystem::remove("/tmp/varnet-ops-history-" + std::to_string(getpid()) + ".db",
                                ignored);
    }
} cleanup;

// Where the server keeps its database: a copy of the big history, a new file, or memory.
enum class Database { BigHistory, Empty, InMemory };

// The server with its operators' HTTP on 127.0.0.1 (or the address given).
class OpsServer {
public:
    explicit OpsServer(qserver::Config config, Database database = Database::BigHistory,
                       const std::string& http = "127.0.0.1:0")
        : m_log(m_dir.path() + "/server.log") {
        config.history.retentionDays = 0;  // the history is older than a day: keep it whole
        WriteFile(m_dir.path() + "/clinic.json", qserver::FormatConfig(config));
        if (database == Database::BigHistory) {
            std::filesystem::copy_file(BigHistory(), m_dir.path() + "/clinic.db");
        }
        m_args = {"--listen", "127.0.0.1:0", "--config", m_dir.path() + "/clinic.json", "--http",
                  http,
                  // The sample clinic's workers, with its demo passwords.
                  "--allow-demo-passwords"};
        if (database != Database::InMemory) {
            m_args.insert(m_args.end(), {"--db", m_dir.path() + "/clinic.db"});
        }
        m_process.SetErrorFile(m_log);
    }
    // Starts it and reads the operators' port from its log; false when it did not listen.
    bool Start(std::string& error) {
        if (!m_process.Start(QServerBinary(), m_args, 20000, error)) {
            return false;
        }
        std::smatch port;
        const std::string log = Log();
        if (!std::regex_search(log, port, std::regex("event=http_listen addr=[^ \\n]*:(\\d+)"))) {
            error = "no http_listen line: " + log;
            return false;
        }
        m_httpPort = std::stoi(port[1]);
        return true;
    }
    int Stop() { return m_process.Stop(10000); }
    int Port() const { return m_process.Port(); }
    int HttpPort() const { return m_httpPort; }
    std::string Log() const { return ReadFile(m_log); }

private:
    TempDir m_dir;
    std::string m_log;
    std::vector<std::string> m_args;
    CServerProcess m_process;
    int m_httpPort = 0;
};

// A request of the operators' HTTP that is sent now and read later.
struct Request {
    Request(int port, const std::string& path, const std::string& from = "127.0.0.1",
            const std::string& headers = "")
        : peer(port, from) {
        peer.Send("GET " + path + " HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n" + headers +
                  "\r\n");
    }
    // Whether the whole response has come (the server closes after it).
    bool Done() { return peer.Closed(); }
    const std::string& Wait(int timeoutMs) { return peer.ReadUntil("", timeoutMs); }
    HttpPeer peer;
};

std::string HeaderOf(const std::string& reply, const std::string& name) {
    std::smatch value;
    return std::regex_search(reply, value, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))
               ? value[1].str()
               : std::string();
}

std::string BodyOf(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A year's history on SQLite, reported while a desk works. Before, the report was made on the
// loop: the desk's command waited for it, and its answer came after the report's. Now the report
// is made on a thread and a connection of its own, and the desk's answers keep coming meanwhile.
TEST(OpsAttackTest, AReportOfTheWholeHistoryLeavesTheDeskAnswering) {
    OpsServer server(qserver::SampleClinic());
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    Peer desk(server.Port());
    ASSERT_EQ(Field(desk.Ask("0101", LoginCommand("1001"), {"Login"}), "/Data"), "Login");

    const auto start = Clock::now();
    Request report(server.HttpPort(), "/report?format=json");
    int answered = 0;
    double worstMs = 0;
    while (!report.Done() && MsSince(start) < 120000) {
        const auto asked = Clock::now();
        const std::string answer = desk.Ask("0101", "/Cmd GetMessage /Style LoginInfo", {"Login"});
        ASSERT_EQ(Field(answer, "/Data"), "Login") << answer;
        worstMs = std::max(worstMs, MsSince(asked));
        // An answer counts when the report's response had not come by then.
        answered += report.Done() ? 0 : 1;
    }
    const double reportMs = MsSince(start);
    const std::string& reply = report.Wait(1000);
    std::printf(
        "a report of %lld rows on SQLite: %.0f ms; meanwhile the desk got %d answers, its worst "
        "round trip %.1f ms\n",
        kRows, reportMs, answered, worstMs);
    ASSERT_EQ(StatusOf(reply), 200) << reply.substr(0, 400);
    EXPECT_NE(BodyOf(reply).find("\"arrivals\": " + std::to_string(kTickets)), std::string::npos)
        << BodyOf(reply).substr(0, 400);
    EXPECT_GE(answered, 100);
    EXPECT_NE(
        server.Log().find("event=report peer=127.0.0.1 status=200 rows=" + std::to_string(kRows)),
        std::string::npos)
        << server.Log();
}

// The bounds of the reports: a second report from the same address is refused while its first
// runs (429), one from another address past reports.running too (503), both with Retry-After and
// at once; a report of more rows than reports.maxRows is refused by its count, naming the limit,
// while a report of a stretch within it is made.
TEST(OpsAttackTest, ReportsAreOneAtATimePerClientFewInAllAndWithinTheirRowBudget) {
    qserver::Config config = qserver::SampleClinic();
    config.reports.running = 1;
    OpsServer server(config);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const int port = server.HttpPort();
    Request first(port, "/report?format=csv");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Request again(port, "/report?format=text");
    Request other(port, "/report", "127.0.0.2");
    const std::string& refused = again.Wait(3000);
    const std::string& busy = other.Wait(3000);
    const bool firstStillRunning = !first.Done();
    std::printf("while a report runs: the same address %d, another %d; the first still ran: %s\n",
                StatusOf(refused), StatusOf(busy), firstStillRunning ? "yes" : "no");
    EXPECT_EQ(StatusOf(refused), 429) << refused;
    EXPECT_EQ(HeaderOf(refused, "Retry-After"), "5") << refused;
    EXPECT_EQ(StatusOf(busy), 503) << busy;
    EXPECT_EQ(HeaderOf(busy, "Retry-After"), "5") << busy;
    EXPECT_NE(BodyOf(busy).find("reports.running = 1"), std::string::npos) << busy;
    EXPECT_TRUE(firstStillRunning);
    const std::string& made = first.Wait(60000);
    EXPECT_EQ(StatusOf(made), 200) << made.substr(0, 400);
    EXPECT_NE(HeaderOf(made, "Content-Type").find("text/csv"), std::string::npos) << made;
    // Its place is free again.
    Request later(port, "/report?format=json", "127.0.0.2");
    EXPECT_EQ(StatusOf(later.Wait(60000)), 200) << later.peer.Received().substr(0, 400);
    EXPECT_EQ(server.Stop(), 0);

    config.reports.running = 2;
    config.reports.maxRows = 1000;
    OpsServer budget(config);
    ASSERT_TRUE(budget.Start(error)) << error;
    Request whole(budget.HttpPort(), "/report?format=json");
    const std::string& tooMany = whole.Wait(60000);
    EXPECT_EQ(StatusOf(tooMany), 422) << tooMany;
    EXPECT_NE(BodyOf(tooMany).find("would read " + std::to_string(kRows) + " rows"),
              std::string::npos)
        << tooMany;
    EXPECT_NE(BodyOf(tooMany).find("reports.maxRows = 1000"), std::string::npos) << tooMany;
    // A day after the history: nothing to read, within the budget.
    Request day(budget.HttpPort(), "/report?format=json&from=2099-01-01&to=2099-01-01");
    const std::string& small = day.Wait(60000);
    EXPECT_EQ(StatusOf(small), 200) << small;
    EXPECT_NE(BodyOf(small).find("\"arrivals\": 0"), std::string::npos) << small;
    EXPECT_NE(
        budget.Log().find("event=report peer=127.0.0.1 status=422 rows=" + std::to_string(kRows)),
        std::string::npos)
        << budget.Log();
}

// A database in memory has no second connection for a report: /report is refused, never made on
// the loop; the other pages are served.
TEST(OpsAttackTest, AServerWithItsDatabaseInMemoryRefusesReports) {
    OpsServer server(qserver::SampleClinic(), Database::InMemory);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    Request report(server.HttpPort(), "/report");
    const std::string& refused = report.Wait(10000);
    EXPECT_EQ(StatusOf(refused), 501) << refused;
    EXPECT_NE(BodyOf(refused).find("in memory (no --db)"), std::string::npos) << refused;
    Request health(server.HttpPort(), "/healthz");
    EXPECT_EQ(StatusOf(health.Wait(10000)), 200) << health.peer.Received();
}

// Beyond loopback the operators' HTTP needs the token: without one in the configuration the
// server refuses to start, naming the option and the setting; with one, every page but /healthz
// needs "Authorization: Bearer TOKEN" and is 401 without it.
TEST(OpsAttackTest, BeyondLoopbackTheOperatorsHttpNeedsItsToken) {
    for (const char* address : {"0.0.0.0:0", "[::]:0"}) {
        OpsServer open(qserver::SampleClinic(), Database::Empty, address);
        std::string error;
        EXPECT_FALSE(open.Start(error)) << address;
        EXPECT_EQ(open.Stop(), 1) << address;
        const std::string log = open.Log();
        EXPECT_NE(log.find("event=start_failed"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("--http ") + address), std::string::npos) << log;
        EXPECT_NE(log.find("opsHttp.tokenSha256"), std::string::npos) << log;
    }

    const std::string token = "Zq3v9xw1mT0bQe7Yk2Lr5Hn8Ud4Sa6Fc+Ig/Jp0Vo1=";
    qserver::Config config = qserver::SampleClinic();
    config.opsHttp.tokenSha256 = qserver::Sha256Hex(token);
    OpsServer server(config, Database::Empty, "0.0.0.0:0");
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    EXPECT_NE(server.Log().find("event=http_listen addr=0.0.0.0:" +
                                std::to_string(server.HttpPort()) + " token=required"),
              std::string::npos)
        << server.Log();
    const int port = server.HttpPort();
    const std::string bearer = "Authorization: Bearer " + token + "\r\n";
    struct Case {
        const char* path;
        std::string headers;
        int status;
        const char* authenticate;  // the WWW-Authenticate header, or the body's beginning
    };
    const std::vector<Case> cases = {
        {"/healthz", "", 200, "ok"},
        {"/metrics", "", 401, "Bearer realm=\"varnet-qserver\""},
        {"/metrics", "Authorization: Bearer wrong\r\n", 401,
         "Bearer realm=\"varnet-qserver\", error=\"invalid_token\""},
        {"/metrics", "Authorization: Basic " + token + "\r\n", 401,
         "Bearer realm=\"varnet-qserver\", error=\"invalid_token\""},
        {"/metrics", "Authorization: Bearer " + token + "x\r\n", 401,
         "Bearer realm=\"varnet-qserver\", error=\"invalid_token\""},
        {"/metrics", bearer, 200, "# HELP varnet_connections"},
        {"/report?format=text", "", 401, "Bearer realm=\"varnet-qserver\""},
        {"/report?format=text", bearer, 200, "Arrivals 0"},
    };
    for (const Case& c : cases) {
        Request request(port, c.path, "127.0.0.1", c.headers);
        const std::string& reply = request.Wait(10000);
        EXPECT_EQ(StatusOf(reply), c.status) << c.path << " " << c.headers << ": " << reply;
        if (c.status == 401) {
            EXPECT_EQ(HeaderOf(reply, "WWW-Authenticate"), c.authenticate) << reply;
        } else {
            EXPECT_NE(BodyOf(reply).find(c.authenticate), std::string::npos) << reply;
        }
    }
    EXPECT_EQ(server.Log().find(token), std::string::npos) << "the token in the log";
}

// Half-sent requests from one address, kept up (a closed one is opened again). Before, the
// address took every one of the listener's 32 places and /healthz and /metrics timed out for
// everyone. Now the address gets 8, each closed with 408 when its request has not arrived within
// 5 s, and the health check and the metrics answer throughout.
TEST(OpsAttackTest, TheHealthCheckAnswersWhileOneAddressHoldsHalfSentRequests) {
    OpsServer server(qserver::SampleClinic(), Database::Empty);
    std::string error;
    ASSERT_TRUE(server.Start(error)) << error;
    const int port = server.HttpPort();
    std::vector<std::unique_ptr<HttpPeer>> attackers(40);
    size_t reopened = 0;
    size_t answered408 = 0;
    size_t mostHeld = 0;
    int checks = 0;
    int failures = 0;
    double worstMs = 0;
    const auto start = Clock::now();
    while (MsSince(start) < 12000) {
        size_t held = 0;
        for (auto& attacker : attackers) {
            if (attacker && attacker->Closed()) {
                answered408 += StatusOf(attacker->Received()) == 408 ? 1 : 0;
                attacker.reset();
            }
            if (!attacker) {
                attacker = std::make_unique<HttpPeer>(port, "127.0.0.66");
                attacker->Send("GET /metrics HTTP/1.1\r\nHost: ops\r\n");
                ++reopened;
            }
            attacker->Send("X-Slow: 1\r\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (auto& attacker : attackers) {
            held += attacker->Closed() ? 0 : 1;
        }
        mostHeld = std::max(mostHeld, held);
        for (const char* path : {"/healthz", "/metrics"}) {
            const auto asked = Clock::now();
            Request check(port, path);
            const std::string& reply = check.Wait(3000);
            ++checks;
            failures += StatusOf(reply) == 200 ? 0 : 1;
            worstMs = std::max(worstMs, MsSince(asked));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
    }
    std::printf(
        "40 half-sent requests from 127.0.0.66, kept up for 12 s: at most %zu held, %zu opened, "
        "%zu answered 408; /healthz and /metrics from 127.0.0.1: %d of %d failed, worst %.0f ms\n",
        mostHeld, reopened, answered408, failures, checks, worstMs);
    EXPECT_EQ(failures, 0);
    EXPECT_LE(mostHeld, 8u);
    EXPECT_GE(answered408, 1u);
}

}  // namespace
}  // namespace attacks
