// The operators' /report of an active varnet-qserver on the tests' own PostgreSQL, a standby
// beside it: the report reads on a database connection of its own, on a thread of its own, so
// that the lease's connection goes on proving the lease (no failover, the desks served) however
// long the report takes; a report past its time limit is answered 503 and its statement
// cancelled in the database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "config/Config.h"
#include "support/DeskWire.h"
#include "support/FileText.h"
#include "support/PostgresInstance.h"
#include "support/RunningServer.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The history written into the site's tables: four events a ticket (arrived, called, begun,
// ended) over the months before now, and a score for every fourth ticket.
constexpr long long kTickets = 600000;

std::string HistorySql() {
    const std::string start = std::to_string(time(nullptr) - 300 * 86400);
    return "INSERT INTO events (site, uid, kind, queue_id, worker_id, at)"
           " SELECT 'main', g, k.kind, '0' || (1 + g % 3), CASE WHEN k.n = 1 THEN '' ELSE '100' ||"
           " (1 + g % 4) END, " +
           start + " + g * 80 + k.off FROM generate_series(1, " + std::to_string(kTickets) +
           ") AS g, (VALUES (1, 'arrived', 0), (2, 'called', 300), (3, 'begun', 320),"
           " (4, 'ended', 900)) AS k(n, kind, off) ORDER BY g, k.n;"
           "INSERT INTO scores (site, worker_id, ticket_id, queue_id, score, begin_at, end_at, at)"
           " SELECT 'main', '100' || (1 + g % 4), 'A001', '0' || (1 + g % 3), 1 + g % 5, " +
           start + " + g * 80 + 320, " + start + " + g * 80 + 900, " + start +
           " + g * 80 + 910 FROM generate_series(4, " + std::to_string(kTickets) + ", 4) AS g";
}

// One HTTP/1.1 request to 127.0.0.1:port sent now, its response read later (the server closes
// after it).
class HttpRequest {
public:
    HttpRequest(int port, const std::string& path) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            m_done = true;
            return;
        }
        const std::string text =
            "GET " + path + " HTTP/1.1\r\nHost: ops\r\nConnection: close\r\n\r\n";
        m_done = ::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) !=
                 static_cast<ssize_t>(text.size());
    }
    ~HttpRequest() { ::close(m_fd); }
    HttpRequest(const HttpRequest&) = delete;
    HttpRequest& operator=(const HttpRequest&) = delete;

    // Reads for up to waitMs; whether the whole response has come.
    bool Done(int waitMs = 0) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
        do {
            pollfd ready{m_fd, POLLIN, 0};
            const int left = static_cast<int>(std::max<double>(0, -MsSince(deadline)));
            if (!m_done && ::poll(&ready, 1, left) > 0) {
                char chunk[65536];
                const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
                m_done = n <= 0;
                m_reply.append(chunk, n > 0 ? static_cast<size_t>(n) : 0);
            }
        } while (!m_done && Clock::now() < deadline);
        return m_done;
    }
    int Status() const {
        return m_reply.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(m_reply.c_str() + 9) : 0;
    }
    const std::string& Reply() const { return m_reply; }

private:
    int m_fd = -1;
    bool m_done = false;
    std::string m_reply;
};

class ReportLeaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PostgresInstance::Shared().Error().empty())
            << PostgresInstance::Shared().Error();
        ASSERT_EQ(access(QServerBinary().c_str(), X_OK), 0)
            << "the server is not built: " << QServerBinary();
        m_database = PostgresInstance::Shared().NewDatabase();
        ASSERT_FALSE(m_database.empty()) << PostgresInstance::Shared().Error();
        ASSERT_FALSE(m_folder.path().empty());
    }
    void TearDown() override {
        m_first.Stop(10000);
        m_second.Stop(10000);
    }
    // Starts the server name (with the operators' HTTP when http) on the database with config,
    // and waits for its state's line.
    bool StartServer(CServerProcess& server, const std::string& name, const qserver::Config& config,
                     const std::string& state, bool http) {
        qserver::Config kept = config;
        kept.history.retentionDays = 0;  // the history is months old: keep it whole
        const std::string configPath = m_folder.path() + "/" + name + ".json";
        std::ofstream(configPath) << qserver::FormatConfig(kept);
        server.SetErrorFile(Path(name));
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", m_database, "--config",
                                         configPath,
                                         // The sample clinic's workers, with its demo passwords.
                                         "--allow-demo-passwords"};
        if (http) {
            args.insert(args.end(), {"--http", "127.0.0.1:0"});
        }
        std::string error;
        const bool started = server.Start(QServerBinary(), args, 20000, error);
        EXPECT_TRUE(started) << error;
        EXPECT_TRUE(started && AwaitInFile(Path(name), state, 20000)) << Log(name);
        return started;
    }
    std::string Path(const std::string& name) const {
        return m_folder.path() + "/" + name + ".log";
    }
    std::string Log(const std::string& name) const { return ReadFile(Path(name)); }
    int HttpPort(const std::string& name) const {
        std::smatch port;
        const std::string log = Log(name);
        return std::regex_search(log, port, std::regex("event=http_listen addr=[^ \\n]*:(\\d+)"))
                   ? std::stoi(port[1])
                   : 0;
    }
    std::vector<std::string> Query(const std::string& sql) const {
        return PostgresInstance::Query(m_database, sql);
    }

    std::string m_database;
    TempDir m_folder{"report-lease"};
    CServerProcess m_first;
    CServerProcess m_second;
};

// Before, the report was made on the loop with the lease's connection: the desks waited for it,
// and a report longer than the lease's timeout lost the lease ("lease lost", the standby took
// over, every desk told 12018). Now the desk is answered while the report is made, and the lease
// stays where it was.
TEST_F(ReportLeaseTest, ALongReportKeepsTheLeaseAndTheDeskIsAnsweredMeanwhile) {
    const qserver::Config config = qserver::SampleClinic();
    ASSERT_TRUE(StartServer(m_first, "first", config, "event=active", true));
    ASSERT_EQ(Query(HistorySql()), std::vector<std::string>{});
    ASSERT_TRUE(StartServer(m_second, "second", config, "event=standby", false));
    std::unique_ptr<ScriptedPeer> desk = ConnectToServer(m_first.Port());
    ASSERT_TRUE(desk);
    const char* const logIn = "/Cmd Login /UserId 1001 /Password demo1001/CallerStyle Doctor /end";
    ASSERT_EQ(WireField(AskServer(*desk, "0101", logIn, {"Login"}), "/Data"), "Login");
    const char* const ask = "/Cmd GetMessage /Style LoginInfo";

    const auto start = Clock::now();
    HttpRequest report(HttpPort("first"), "/report?format=json");
    int answered = 0;
    int unanswered = 0;  // no "Login" within AskServer's 5 s, or an "Error" (12018)
    std::string failure;
    double worstMs = 0;
    auto askTheDesk = [&] {
        const auto asked = Clock::now();
        std::string answer;
        try {
            answer = AskServer(*desk, "0101", ask, {"Login"});
        } catch (const std::exception& e) {
            answer = std::string("the connection: ") + e.what();  // closed by the server
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        worstMs = std::max(worstMs, MsSince(asked));
        if (WireField(answer, "/Data") != "Login") {
            ++unanswered;
            failure = answer;
        }
    };
    while (!report.Done() && MsSince(start) < 120000) {
        askTheDesk();
        answered += report.Done() ? 0 : 1;
    }
    const double reportMs = MsSince(start);
    // Twice the lease's timeout after it: the lease is still the first server's.
    while (MsSince(start) < reportMs + 6000) {
        askTheDesk();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::printf(
        "a report of %lld tickets on PostgreSQL with a standby: %.0f ms; meanwhile the desk got "
        "%d answers, its worst round trip %.1f ms, %d not answered; lease lost: %s; the standby "
        "took over: %s\n",
        kTickets, reportMs, answered, worstMs, unanswered,
        Log("first").find("lease lost") != std::string::npos ? "yes" : "no",
        Log("second").find("event=active") != std::string::npos ? "yes" : "no");
    EXPECT_EQ(unanswered, 0) << failure;
    ASSERT_EQ(report.Status(), 200) << report.Reply().substr(0, 400);
    EXPECT_NE(report.Reply().find("\"arrivals\": " + std::to_string(kTickets)), std::string::npos)
        << report.Reply().substr(0, 400);
    EXPECT_GE(answered, 100);
    EXPECT_EQ(Log("first").find("lease lost"), std::string::npos) << Log("first");
    EXPECT_EQ(Log("second").find("event=active"), std::string::npos) << Log("second");
}

// A report that waits on a lock in the database: answered 503 at its time limit, its statement
// cancelled there (no session of the site is left waiting on the lock), and its place free for
// the next report; the lease and the health check go on meanwhile.
TEST_F(ReportLeaseTest, AReportPastItsTimeLimitIsCancelledInTheDatabase) {
    qserver::Config config = qserver::SampleClinic();
    config.reports.timeLimitSeconds = 1;
    ASSERT_TRUE(StartServer(m_first, "first", config, "event=active", true));
    PGconn* locker = PQconnectdb(m_database.c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
    auto run = [locker](const char* sql) {
        PGresult* result = PQexec(locker, sql);
        const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    };
    ASSERT_TRUE(run("BEGIN"));
    ASSERT_TRUE(run("LOCK TABLE events IN ACCESS EXCLUSIVE MODE"));
    const char* const waiting =
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
        " AND wait_event_type = 'Lock'";
    const int port = HttpPort("first");
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto start = Clock::now();
        HttpRequest report(port, "/report");
        EXPECT_TRUE(report.Done(10000));
        const double ms = MsSince(start);
        std::printf("a report waiting on a lock, time limit 1 s: %d after %.0f ms\n",
                    report.Status(), ms);
        EXPECT_EQ(report.Status(), 503) << report.Reply();
        EXPECT_NE(report.Reply().find("reports.timeLimitSeconds = 1 s"), std::string::npos)
            << report.Reply();
        EXPECT_GE(ms, 900);
        std::vector<std::string> left;
        for (int i = 0; i < 30 && (left = Query(waiting)) != std::vector<std::string>{"0"}; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(left, std::vector<std::string>{"0"}) << "the report's statement still waits";
        HttpRequest health(port, "/healthz");
        EXPECT_TRUE(health.Done(5000));
        EXPECT_EQ(health.Status(), 200) << health.Reply();
    }
    ASSERT_TRUE(run("ROLLBACK"));
    PQfinish(locker);
    HttpRequest report(port, "/report?format=text");
    EXPECT_TRUE(report.Done(60000));
    EXPECT_EQ(report.Status(), 200) << report.Reply();
    const std::string log = Log("first");
    EXPECT_NE(log.find("event=report peer=127.0.0.1 status=503 reason=\"time limit\""),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("lease lost"), std::string::npos) << log;
}

}  // namespace
