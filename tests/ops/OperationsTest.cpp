// The running server as its operator meets it: a new configuration read on SIGHUP while desks are
// logged in (what the desks receive, what the log says), and the HTTP listener's /healthz,
// /metrics (read by a Prometheus text-format parser) and /report after real commands.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "attacks/AttackFixture.h"
#include "config/Config.h"
#include "support/ErrorCodeText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

using attacks::ErrorCode;
using attacks::Field;
using attacks::KioskLoginCommand;
using attacks::LoginCommand;
using attacks::Peer;

// Both identifiers are left empty, so the server chooses the ticket. In the tests below that is
// the one at the head of queue 01.
const std::string kCall = "/Cmd Call /QClientId /QueueId /Done FALSE";

// SetUp writes the configuration but starts nothing, so a test can rewrite the file or choose
// extra options before it calls Start. The file, the database and the log all lie in m_dir, and
// the file keeps one path throughout, because a SIGHUP makes the server read that path again.
class OperationsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the varnet-qserver binary of this build";
        m_configPath = m_dir.path() + "/clinic.json";
        WriteConfig(m_config);
    }
    // Overwrites the file at m_configPath. A running server takes no notice until it gets SIGHUP,
    // so a test writes first and signals after.
    void WriteConfig(const qserver::Config& config) const {
        m_dir.Write("clinic.json", qserver::FormatConfig(config));
    }
    void Start(std::vector<std::string> extra = {}) {
        // The sample clinic's workers, with its demo passwords.
        std::vector<std::string> args = {"--listen",
                                         "127.0.0.1:0",
                                         "--config",
                                         m_configPath,
                                         "--db",
                                         m_dir.path() + "/clinic.db",
                                         "--allow-demo-passwords"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        ASSERT_TRUE(m_server.Start(args, LogPath(), error)) << error;
    }
    std::string LogPath() const { return m_dir.path() + "/server.log"; }
    // The log once it holds text (and the text is asserted to be there).
    std::string LogWith(const std::string& text) {
        const std::string log = m_server.WaitForLog(text);
        // An EXPECT, since a function that returns a value cannot use ASSERT. On a failure the
        // whole log is printed and still returned to the caller.
        EXPECT_NE(log.find(text), std::string::npos) << log;
        return log;
    }

    // Members are destroyed in reverse order, so m_server goes before the directory that holds its
    // database and log. Keep m_dir declared first.
    TempDir m_dir{"ops"};
    std::string m_configPath;
    // The starting point that tests copy and change. It is not updated by a reload, so it may
    // differ from what the server runs.
    qserver::Config m_config = qserver::SampleClinic("en");
    RunningServer m_server;
};

// The line of the log that holds text, from its start to its end.
std::string LineWith(const std::string& log, const std::string& text) {
    // Takes the first line that matches. In "a\nb=1\nc" the text "b=1" is found at 2, the newline
    // before it at 1, and the line runs from 2 up to the newline at 5. On a last line without a
    // newline, find gives npos and substr stops at the end of the log.
    const size_t at = log.find(text);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = log.rfind('\n', at);
    const size_t from = begin == std::string::npos ? 0 : begin + 1;
    return log.substr(from, log.find('\n', at) - from);
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++count;
    }
    return count;
}

// One server and three connections go through the whole test, and each stage builds on the one
// before: log-ins and a called ticket, a good reload, then two refused ones. Moving a step changes
// the ticket numbers and the log counts expected later.
TEST_F(OperationsTest, SighupAppliesANewConfigurationWithoutDroppingTheDesksAndRefusesABadOne) {
    Start();
    Peer room1(m_server.Port());
    Peer room2(m_server.Port());
    Peer kiosk(m_server.Port());
    ASSERT_EQ(Field(room1.Ask("0101", LoginCommand("1001"), {"Login"}), "/Data"), "Login");
    ASSERT_EQ(Field(room2.Ask("0102", LoginCommand("1002"), {"Login"}), "/Data"), "Login");
    ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"), "KioskLogin");
    ASSERT_EQ(
        Field(kiosk.Ask("K01", "/Cmd AddClient /QueueId 01 /Name Ann", {"Ticket"}), "/QClientId"),
        "A001");
    // Room 2 has called Ann: her ticket is held by desk 0102, which the new file removes.
    ASSERT_EQ(Field(room2.Ask("0102", kCall, {"TransferItem"}), "/QClientId"), "A001");

    qserver::Config next = m_config;
    // The last field is the prefix of the queue's tickets, seen below as D001. The sample has
    // three queues, so this one makes the queues=4 expected in the log.
    next.queues.push_back({"04", "Dentistry", "Dental", "D"});
    next.desks.erase(next.desks.begin() + 1);  // 0102
    // The edits here go by index. This stops the test if the sample's desks are ever reordered,
    // before the wrong desk is renamed.
    ASSERT_EQ(next.desks[0].address, "0101");
    next.desks[0].name = "Room 1 (east wing)";
    next.desks[0].queues.push_back("04");
    for (auto& kioskConfig : next.kiosks) {
        kioskConfig.queues.clear();  // every queue, 04 too
    }
    // The file has to be complete before the signal goes out, or the server could read the old
    // configuration and report a reload that changed nothing.
    WriteConfig(next);
    m_server.Signal(SIGHUP);

    // The removed desk is logged off and told why; its connection stays.
    const std::string told = room2.Await("0102", {}, 5000);
    EXPECT_EQ(ErrorCode(told), SERVER_ERROR_NOT_LOGGED_IN) << told;
    EXPECT_NE(Field(told, "/String").find("the desk 0102 was removed"), std::string::npos) << told;
    // Asking again on the same connection shows both halves of the rule: the server still answers
    // there, but the log-in is gone.
    EXPECT_EQ(ErrorCode(room2.Ask("0102", kCall, {"TransferItem"})), SERVER_ERROR_NOT_LOGGED_IN);
    // The changed desk hears its new record, with the new queue among its own.
    const std::string login = room1.Await("0101", {"Login"}, 5000);
    EXPECT_NE(login.find("Room 1 (east wing)"), std::string::npos) << login;
    // Queue 04 was pushed onto the desk's list right after 01, and the record carries the list in
    // that order.
    EXPECT_NE(login.find("01,04"), std::string::npos) << login;
    // The space after "reload" matters: without it the search would also match event=reload_logoff
    // and event=reload_refused.
    std::string log = LogWith("event=reload ");
    EXPECT_NE(LineWith(log, "event=reload ").find("queues=4"), std::string::npos) << log;
    // One, since desk 0102 is the one logged-in desk that was removed. Desk 0101 was changed but
    // stays logged in.
    EXPECT_NE(LineWith(log, "event=reload ").find("logged_off=1"), std::string::npos) << log;
    EXPECT_NE(LineWith(log, "event=reload_logoff").find("worker=1002 desk=0102"), std::string::npos)
        << log;

    // Ann went back to the head of her queue; the new queue takes tickets and is called from.
    EXPECT_EQ(Field(room1.Ask("0101", kCall, {"TransferItem"}), "/QClientId"), "A001");
    EXPECT_EQ(
        Field(kiosk.Ask("K01", "/Cmd AddClient /QueueId 04 /Name Bo", {"Ticket"}), "/QClientId"),
        "D001");
    // Names queue 04 outright, because kCall leaves the choice to the server, and sends Done TRUE
    // where kCall sends FALSE. Room 1 has A001 from its last call at this point.
    EXPECT_EQ(Field(room1.Ask("0101", "/Cmd Call /QClientId /QueueId 04 /Done TRUE",
                              {"TransferItem"}, 5000),
                    "/QClientId"),
              "D001");

    // Files that are not valid are refused with the reason; the running configuration stays.
    struct Bad {
        const char* text;
        const char* reason;  // in the log line
    };
    // Two kinds of failure. The first text breaks off in the middle of the JSON, so the reason can
    // name just the file. The second parses, but its desk refers to queue 09 while 01 is the one
    // queue defined, so the reason gives the path of the faulty entry.
    const Bad bad[] = {
        {R"({"queues": [{"id": "01")", "clinic.json"},
        {R"({"queues": [{"id": "01"}], "desks": [{"address": "0101", "name": "Room 1", "queues": ["09"]}]})",
         "desks[0].queues[0]"},
    };
    const std::string marker = "event=reload_refused";
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        m_dir.Write("clinic.json", bad[i].text);
        m_server.Signal(SIGHUP);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waiting for the marker alone is not enough on the second round, as the first refusal
        // already left it in the log. The loop therefore waits for the count to pass i: one line
        // for i = 0, two for i = 1. The deadline ends the wait if no new line comes, and the
        // assertion after it then fails.
        while (Count(log = m_server.WaitForLog(marker, 0), marker) <= i &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(Count(log, marker), i + 1) << log;
        // Cutting the log at the last marker picks the newest refusal. LineWith on its own would
        // return the first one in both rounds.
        const std::string line = LineWith(log.substr(log.rfind(marker)), marker);
        EXPECT_NE(line.find(bad[i].reason), std::string::npos) << line;
        EXPECT_NE(line.find("the running configuration is kept"), std::string::npos) << line;
    }
    // Both desks' connections were never dropped: the one logged in is served as before.
    const std::string again =
        room1.Ask("0101", "/Cmd GetMessage /Style LoginInfo", {"Login"}, 5000);
    // The name tells the configurations apart: the refused second file calls this desk plain "Room
    // 1", so the longer name shows that the earlier reload is still in force.
    EXPECT_NE(again.find("Room 1 (east wing)"), std::string::npos) << again;
    EXPECT_FALSE(room2.Closed(100));
    EXPECT_EQ(m_server.Stop(), 0);
}

// ---- HTTP ------------------------------------------------------------------------------------

struct HttpAnswer {
    // Stays 0 when the connection fails or no status line arrives. That is no HTTP status, so the
    // callers' checks fail on it.
    int status = 0;
    std::string contentType;
    std::string body;
};

// One blocking HTTP/1.0 GET on 127.0.0.1 (the server closes after its answer).
HttpAnswer HttpGet(int port, const std::string& path) {
    HttpAnswer answer;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return answer;
    }
    // HTTP/1.0 without keep-alive: the end of the connection marks the end of the answer, so the
    // loop below needs no Content-Length.
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd watch{fd, POLLIN, 0};
        // The ten seconds apply to each wait, not to the whole answer. They keep a silent server
        // from hanging the test, and whatever arrived before is still parsed.
        if (::poll(&watch, 1, 10000) <= 0) {
            break;
        }
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // Zero is the server closing, the normal end; a negative result is an error. Both end the
        // reading.
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    std::smatch status;
    if (std::regex_search(text, status, std::regex("^HTTP/1\\.[01] (\\d{3})"))) {
        answer.status = std::stoi(status[1]);
    }
    std::smatch type;
    // Header names are case-insensitive in HTTP, hence icase. The value is taken up to the
    // carriage return, so parameters such as the version or charset stay in it.
    if (std::regex_search(text, type, std::regex("Content-Type: ([^\r]*)", std::regex::icase))) {
        answer.contentType = type[1];
    }
    // The first blank line separates headers from body, and the 4 skips its "\r\n\r\n". Without
    // one the body is empty.
    const size_t body = text.find("\r\n\r\n");
    answer.body = body == std::string::npos ? "" : text.substr(body + 4);
    return answer;
}

// The Prometheus text format (version 0.0.4), read strictly: every sample belongs to a family
// declared by "# TYPE" before it, names and labels have the format's syntax, values are numbers,
// and a histogram's buckets grow with their bound up to +Inf, which equals its _count. Samples
// by "name{label="value",...}" as written; problems in errors.
struct Metrics {
    std::map<std::string, double> samples;
    std::vector<std::string> errors;

    // -1 stands for a sample that is absent. The tests expect values of 0 or more, so a missing
    // metric cannot pass for one that reads 0. The key must have its labels in the order the
    // server writes them.
    double Value(const std::string& key) const {
        auto it = samples.find(key);
        return it == samples.end() ? -1 : it->second;
    }
};

// Reads line by line and collects problems instead of stopping at the first, so a failed test
// shows them all. Histograms are checked after the last line, once their buckets and their _count
// are both known.
Metrics ParseMetrics(const std::string& text) {
    Metrics out;
    std::map<std::string, std::string> types;
    const std::regex typeLine(
        R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    const std::regex helpLine(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
    // Group 1 is the name, group 2 the labels with their braces (empty if there are none) and
    // group 7 the value. A new group in front of these shifts the numbers used below. The whole
    // line must match, so a sample followed by a timestamp is reported as a problem.
    const std::regex sampleLine(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*"(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\]|\\.)*")*)?\})? ([-+]?([0-9.eE+-]+|Inf|NaN)))");
    std::map<std::string, std::vector<double>> buckets;  // by histogram, in order written
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (line.empty() || std::regex_match(line, helpLine)) {
            continue;
        }
        if (std::regex_match(line, match, typeLine)) {
            types[match[1]] = match[2];
            continue;
        }
        if (!std::regex_match(line, match, sampleLine)) {
            out.errors.push_back("not a sample: " + line);
            continue;
        }
        const std::string name = match[1];
        std::string family = name;
        // A histogram is declared as h but written as h_bucket, h_sum and h_count, so the suffix
        // is removed to find the declaration. This happens only while the name itself is
        // undeclared: a gauge declared as x_count keeps its full name.
        for (const char* suffix : {"_bucket", "_sum", "_count"}) {
            const std::string s = suffix;
            if (types.count(family) == 0 && name.size() > s.size() &&
                name.compare(name.size() - s.size(), s.size(), s) == 0) {
                family = name.substr(0, name.size() - s.size());
            }
        }
        if (types.count(family) == 0) {
            out.errors.push_back("no # TYPE before " + name);
        }
        const std::string value = match[7];
        const double number = value == "+Inf" ? INFINITY : std::stod(value);
        out.samples[name + match[2].str()] = number;
        // A family that differs from the name means a suffix was removed. The buckets are gathered
        // by family without regard to their labels, so the check below suits a histogram written
        // as a single series.
        if (name != family && name.compare(name.size() - 7, 7, "_bucket") == 0) {
            buckets[family].push_back(number);
        }
    }
    for (const auto& [family, counts] : buckets) {
        for (size_t i = 1; i < counts.size(); ++i) {
            // Buckets are cumulative, each counting the observations of those below it as well.
            // Equal neighbours are therefore fine and a fall is an error.
            if (counts[i] < counts[i - 1]) {
                out.errors.push_back(family + ": the buckets do not grow");
            }
        }
        // The last bucket written is taken as +Inf. If the _count sample is absent, Value gives -1
        // and the histogram is reported too.
        if (counts.empty() || counts.back() != out.Value(family + "_count")) {
            out.errors.push_back(family + ": +Inf is not the count");
        }
    }
    return out;
}

// Tests the parser itself, as the metrics test trusts an empty error list. Each text breaks one
// rule: no declaration, an unquoted label, a value that is no number, and buckets that fall from 2
// to 1. In the last, +Inf equals the count, so the fall alone must be caught.
TEST(PrometheusParser, RefusesWhatTheFormatDoesNot) {
    const char* bad[] = {
        "no_type 1\n",
        "# TYPE x gauge\nx{l=unquoted} 1\n",
        "# TYPE x gauge\nx one\n",
        "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_count 1\n",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(ParseMetrics(text).errors.empty()) << text;
    }
    // The escaped quote must not end the label's value, and an exponent is a valid number.
    EXPECT_TRUE(ParseMetrics("# TYPE x gauge\nx{a=\"q\\\"\"} 1.5e-3\n").errors.empty());
}

// /report of a Chinese site: in its language, its CSV with the byte-order mark unless the query
// says bom=0 (bom=1 asks for it); a wrong bom refused.
TEST_F(OperationsTest, TheReportPageSpeaksTheSitesLanguageAndMarksItsCsv) {
    // Replaces the English file that SetUp wrote, and must come before Start for the server to
    // begin in Chinese.
    WriteConfig(qserver::SampleClinic("zh"));
    Start({"--http", "127.0.0.1:0"});
    const std::string listen = LogWith("event=http_listen");
    // The start says the site's language, and the catalog of this build was found.
    EXPECT_NE(LineWith(listen, "event=start ").find(" language=zh-CN"), std::string::npos)
        << listen;
    EXPECT_EQ(listen.find("catalog_missing"), std::string::npos) << listen;
    std::smatch port;
    // The log line is where the test learns the HTTP port, since 0 was asked for. The match points
    // into listen, so that string has to outlive it.
    ASSERT_TRUE(std::regex_search(listen, port,
                                  std::regex("event=http_listen addr=127\\.0\\.0\\.1:(\\d+)")))
        << listen;
    const int http = std::stoi(port[1]);
    const HttpAnswer page = HttpGet(http, "/report");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<html lang=\"zh-CN\">"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<h2>按队列</h2>"), std::string::npos) << page.body;
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char* path;
        bool marked;
    } csvs[] = {{"/report?format=csv", true},
                {"/report?format=csv&bom=0", false},
                {"/report?format=csv&bom=1", true}};
    for (const auto& csv : csvs) {
        const HttpAnswer answer = HttpGet(http, csv.path);
        EXPECT_EQ(answer.status, 200) << csv.path;
        EXPECT_EQ(answer.body.rfind(bom + "类别,编号,名称,", 0) == 0, csv.marked)
            << csv.path << ": " << answer.body;
        // Looks for the header anywhere, so an unmarked case passes because the mark is missing
        // and not because the CSV is.
        EXPECT_NE(answer.body.find("类别,编号,名称,"), std::string::npos) << answer.body;
    }
    const HttpAnswer refused = HttpGet(http, "/report?format=csv&bom=yes");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "bom: expected 1 or 0, found \"yes\"\n");
}

TEST_F(OperationsTest, MetricsHealthAndReportFollowRealCommands) {
    Start({"--http", "127.0.0.1:0"});
    const std::string listen = LogWith("event=http_listen");
    std::smatch port;
    ASSERT_TRUE(std::regex_search(listen, port,
                                  std::regex("event=http_listen addr=127\\.0\\.0\\.1:(\\d+)")))
        << listen;
    const int http = std::stoi(port[1]);

    const HttpAnswer health = HttpGet(http, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
    // The reading before the first command. Its zeros show that the later figures come from the
    // commands of this test, and that the HTTP request itself is not counted in
    // varnet_connections.
    const HttpAnswer first = HttpGet(http, "/metrics");
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.contentType.find("version=0.0.4"), std::string::npos) << first.contentType;
    const Metrics before = ParseMetrics(first.body);
    EXPECT_TRUE(before.errors.empty()) << testing::PrintToString(before.errors) << first.body;
    EXPECT_EQ(before.Value("varnet_connections"), 0);
    EXPECT_EQ(before.Value("varnet_waiting_clients{queue=\"01\"}"), 0);
    EXPECT_EQ(before.Value("varnet_failed_logins_total"), 0);
    EXPECT_EQ(before.Value("varnet_command_duration_seconds_count"), 0);

    Peer room1(m_server.Port());
    // Held by pointer so that the test can end this connection early, near the end. The reference
    // kiosk must not be used after that reset.
    auto kioskPeer = std::make_unique<Peer>(m_server.Port());
    Peer& kiosk = *kioskPeer;
    // The wrong password comes first and is distinctive, because the log is searched for it later.
    EXPECT_EQ(ErrorCode(room1.Ask("0101",
                                  "/Cmd Login /UserId 1001 /Password Wr0ngPw/CallerStyle "
                                  "Doctor /end",
                                  {"Login"})),
              SERVER_ERROR_BAD_CREDENTIALS);
    ASSERT_EQ(Field(room1.Ask("0101", LoginCommand("1001"), {"Login"}), "/Data"), "Login");
    ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"), "KioskLogin");
    for (const char* name : {"Ann", "Bo", "Cy"}) {
        ASSERT_EQ(Field(kiosk.Ask("K01", std::string("/Cmd AddClient /QueueId 01 /Name ") + name,
                                  {"Ticket"}),
                        "/Data"),
                  "Ticket");
    }
    ASSERT_EQ(Field(room1.Ask("0101", kCall, {"TransferItem"}), "/QClientId"), "A001");

    const HttpAnswer second = HttpGet(http, "/metrics");
    const Metrics after = ParseMetrics(second.body);
    EXPECT_TRUE(after.errors.empty()) << testing::PrintToString(after.errors) << second.body;
    // Two connections are the desk and the kiosk. Three tickets less the one called leave 2
    // waiting, and the two Login commands are the refused one and the good one.
    const std::pair<std::string, double> counted[] = {
        {"varnet_connections", 2},
        {"varnet_logged_in_callers", 1},
        {"varnet_waiting_clients{queue=\"01\"}", 2},
        {"varnet_waiting_clients{queue=\"02\"}", 0},
        {"varnet_commands_total{command=\"Login\"}", 2},
        {"varnet_commands_total{command=\"KioskLogin\"}", 1},
        {"varnet_commands_total{command=\"AddClient\"}", 3},
        {"varnet_commands_total{command=\"Call\"}", 1},
        {"varnet_failed_logins_total", 1},
        {"varnet_errors_sent_total{code=\"" + CodeText(SERVER_ERROR_BAD_CREDENTIALS) + "\"}", 1},
        {"varnet_read_only", 0},
    };
    for (const auto& [key, value] : counted) {
        // Exact comparison of doubles is fine here, as small whole numbers are represented
        // exactly.
        EXPECT_EQ(after.Value(key), value) << key;
    }
    // What an operator alerts on: the queue's tickets and its oldest wait, the desks by state,
    // no reload nor daily reset since the start, the build.
    const std::pair<std::string, double> alerted[] = {
        {"varnet_tickets_issued_total{queue=\"01\"}", 3},
        {"varnet_tickets_issued_total{queue=\"02\"}", 0},
        {"varnet_tickets_served_total{queue=\"01\"}", 0},
        {"varnet_desks{state=\"serving\"}", 1},
        {"varnet_desks{state=\"idle\"}", 0},
        {"varnet_desks{state=\"paused\"}", 0},
        {"varnet_oldest_wait_seconds{queue=\"02\"}", 0},
        {"varnet_alerts_active{queue=\"01\",kind=\"waiting\"}", 0},
        {"varnet_alerts_active{queue=\"03\",kind=\"oldest_wait\"}", 0},
        {"varnet_last_reload_timestamp_seconds", 0},
        {"varnet_last_reload_success", 0},
        {"varnet_build_info{version=\"" VARNET_TEST_VERSION "\"}", 1},
    };
    for (const auto& [key, value] : alerted) {
        EXPECT_EQ(after.Value(key), value) << key;
    }
    // The lower bound also catches a missing sample, which would read -1.
    EXPECT_GE(after.Value("varnet_oldest_wait_seconds{queue=\"01\"}"), 0);
    EXPECT_LT(after.Value("varnet_oldest_wait_seconds{queue=\"01\"}"), 60);
    EXPECT_GT(after.Value("varnet_start_time_seconds"), 1.7e9);
    // Every command is timed, and every commit (a log-in's check ends in one of its own).
    EXPECT_EQ(after.Value("varnet_command_duration_seconds_count"), 7);
    EXPECT_GT(after.Value("varnet_command_duration_seconds_sum"), 0);
    EXPECT_GE(after.Value("varnet_store_commit_duration_seconds_count"), 7);

    const HttpAnswer report = HttpGet(http, "/report");
    EXPECT_EQ(report.status, 200);
    EXPECT_NE(report.contentType.find("text/html"), std::string::npos) << report.contentType;
    EXPECT_NE(report.body.find("<h2>Per queue</h2>"), std::string::npos) << report.body;
    EXPECT_NE(report.body.find("<svg"), std::string::npos) << report.body;
    EXPECT_NE(report.body.find("Internal medicine"), std::string::npos) << report.body;
    const HttpAnswer text = HttpGet(http, "/report?format=text");
    EXPECT_EQ(text.status, 200);
    EXPECT_NE(text.body.find("Per queue"), std::string::npos) << text.body;
    // Without this an answer that ignored format=text would pass, since the HTML page contains
    // "Per queue" too.
    EXPECT_EQ(text.body.find("<h2>"), std::string::npos) << text.body;
    for (const char* wrong : {"/report?format=pdf", "/report?from=2026-02-30"}) {
        const HttpAnswer refused = HttpGet(http, wrong);
        EXPECT_EQ(refused.status, 400) << wrong;
        EXPECT_FALSE(refused.body.empty()) << wrong;
    }
    EXPECT_EQ(HttpGet(http, "/nothing").status, 404);

    // Another writer holds the database: the store takes no write, and the health check says so.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((m_dir.path() + "/clinic.db").c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
    // first write and leave the server unhindered. The rollback below releases it, and the next
    // health check shows that the server recovers without a restart.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const HttpAnswer locked = HttpGet(http, "/healthz");
    EXPECT_EQ(locked.status, 503);
    EXPECT_NE(locked.body.find("the store takes no write: database is locked"), std::string::npos)
        << locked.body;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(HttpGet(http, "/healthz").status, 200);

    // The trailing space keeps event=login_failed from matching.
    const std::string log = m_server.WaitForLog("event=login ");
    EXPECT_NE(LineWith(log, "event=login ").find("worker=1001 desk=0101"), std::string::npos)
        << log;
    EXPECT_NE(LineWith(log, "event=login_failed").find("desk=0101 worker=1001"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Wr0ngPw"), std::string::npos) << "a password in the log";
    EXPECT_NE(log.find("event=connection_opened conn=1 peer=127.0.0.1:"), std::string::npos);
    // The kiosk's connection by the number its log-in line gives (numbers are not handed out in
    // the order of the connections), waited for by its own line.
    std::smatch kioskConnection;
    const std::string kioskLogin = LineWith(log, "event=kiosk_login");
    ASSERT_TRUE(std::regex_search(kioskLogin, kioskConnection, std::regex(" conn=(\\d+) "))) << log;
    kioskPeer.reset();
    // The text goes on to " peer=" so that connection 1 is not mistaken for 12.
    LogWith("event=connection_closed conn=" + kioskConnection[1].str() + " peer=127.0.0.1:");
    EXPECT_EQ(m_server.Stop(), 0);
    LogWith("event=stop reason=signal");
}

}  // namespace
