// The board as a clinic runs it: the real varnet-qserver and varnet-board of this build, started
// and stopped by the test, the desks played over the protocol, what the board tells read from its
// event stream, its /healthz and /metrics, and its log.
//
// - The rooms tell the truth: after a call the room shows its patient ("serving"); after the
//   doctor's log-off, pause or end of service, or the desk's removal from the server's
//   configuration (by a reload, by a restart), the room's state says so and its patient is gone.
// - SIGHUP: what can be reloaded is applied, what needs a restart is named in the log, a broken
//   file is refused and the board keeps running.
// - Two boards with the same display: the second one backs off and says why, no tight loop.
// - /healthz and /metrics, parsed, before and after the link is lost.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "attacks/BoardSite.h"
#include "config/Config.h"
#include "support/RunningServer.h"

namespace board {
namespace {

using attacks::BoardSite;
using attacks::Peer;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The sample clinic's server on a database of its own in dir, on the given port (0: any); the
// configuration file can be written again for a reload or a restart.
class ClinicServer {
public:
    explicit ClinicServer(const TempDir& dir)
        : m_config(dir.path() + "/clinic.json"),
          m_database(dir.path() + "/clinic.db"),
          m_log(dir.path() + "/clinic.log") {
        Write(qserver::SampleClinic());
    }
    void Write(const qserver::Config& config) const {
        WriteFile(m_config, qserver::FormatConfig(config));
    }
    bool Start(int port, std::string& error) {
        return m_server.Start({"--listen", "127.0.0.1:" + std::to_string(port), "--config",
                               m_config, "--db", m_database, "--allow-demo-passwords"},
                              m_log, error);
    }
    RunningServer& Process() { return m_server; }
    int Port() const { return m_server.Port(); }

private:
    std::string m_config;
    std::string m_database;
    std::string m_log;
    RunningServer m_server;
};

// The sample clinic without the desk at address.
qserver::Config WithoutDesk(const std::string& address) {
    qserver::Config config = qserver::SampleClinic();
    config.desks.erase(
        std::remove_if(config.desks.begin(), config.desks.end(),
                       [&](const qserver::DeskConfig& desk) { return desk.address == address; }),
        config.desks.end());
    return config;
}

// The body of an HTTP reply; for an event stream, the data of its first event.
std::string Body(const std::string& reply) {
    const size_t head = reply.find("\r\n\r\n");
    std::string body = head == std::string::npos ? std::string() : reply.substr(head + 4);
    const size_t data = body.find("data: ");
    if (reply.find("text/event-stream") != std::string::npos && data != std::string::npos) {
        body = body.substr(data + 6, body.find('\n', data) - data - 6);
    }
    return body;
}

json HallState(const BoardSite& board) {
    return json::parse(Body(attacks::Get(board.Port(), "/events/board/hall")), nullptr, false);
}

// The hall's room of the desk at address; null when the board shows no such room.
json Room(const json& state, const std::string& address) {
    if (!state.is_object()) {
        return nullptr;
    }
    for (const json& room : state["rooms"]) {
        if (room["roomAddress"] == address) {
            return room;
        }
    }
    return nullptr;
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

// The room's state once it is `state` (or the last one seen after the time-out).
json RoomOnceIn(const BoardSite& board, const std::string& address, const std::string& state) {
    json room;
    WaitFor([&] {
        room = Room(HallState(board), address);
        return room.is_object() && room["state"] == state;
    });
    return room;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A server of the sample clinic and a board of the hall display beside it, both running.
struct Site {
    explicit Site(const std::string& boardExtra = R"("clinicName": "First Clinic")")
        : board(boardExtra) {}
    // Starts both; false with error when either did not come up.
    bool Start(std::string& error) {
        if (attacks::BoardBinary().empty()) {
            error = "varnet-board is not built";
            return false;
        }
        if (!server.Start(0, error) || !board.StartBoard(server.Port(), {}, error)) {
            return false;
        }
        error = board.BoardLog();
        return board.Live();
    }
    // Dr. 1001 at desk 0101 calls the patient the kiosk just gave a ticket to: the ticket's id.
    std::string CallAtDesk(Peer& desk) {
        EXPECT_EQ(attacks::ErrorCode(desk.Ask("0101", attacks::LoginCommand("1001"), {"Login"})),
                  -1);
        EXPECT_FALSE(board.TakeTicket("01").empty()) << board.BoardLog();
        const std::string called =
            desk.Ask("0101", "/Cmd Call /QClientId /QueueId /Done TRUE", {"TransferItem"});
        return attacks::Field(called, "/QClientId");
    }

    TempDir dir;
    ClinicServer server{dir};
    BoardSite board;
};

TEST(BoardProcessTest, ARoomSaysWhatItsDeskDoesAndNoLongerShowsAPatientWhoseCallIsOver) {
    struct Case {
        const char* what;
        std::function<void(Site&, Peer&)> act;
        const char* state;
    };
    const Case cases[] = {
        {"the doctor logs off",
         [](Site&, Peer& desk) { desk.Send("0101", "/Cmd LogOff /UserId 1001 /end"); }, "closed"},
        {"the doctor pauses", [](Site&, Peer& desk) { desk.Send("0101", "/Cmd Pause"); }, "paused"},
        {"the service ends, nobody called next",
         [](Site&, Peer& desk) { desk.Send("0101", "/Cmd EndSrv /MinQueueId "); }, "idle"},
        {"the desk is removed by the server's reload",
         [](Site& site, Peer&) {
             site.server.Write(WithoutDesk("0101"));
             site.server.Process().Signal(SIGHUP);
         },
         "closed"},
        {"the desk is removed while the server is down",
         [](Site& site, Peer&) {
             const int port = site.server.Port();
             site.server.Process().Stop();
             site.server.Write(WithoutDesk("0101"));
             std::string error;
             ASSERT_TRUE(site.server.Start(port, error)) << error;
             // The board lost the link and found it again: it says both.
             EXPECT_TRUE(WaitFor([&] {
                 return site.board.BoardLog().find("link to the queue server is back") !=
                        std::string::npos;
             })) << site.board.BoardLog();
             EXPECT_NE(site.board.BoardLog().find("is lost"), std::string::npos);
         },
         "closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        std::string error;
        ASSERT_TRUE(site.Start(error)) << error;
        Peer desk(site.server.Port());
        const std::string ticket = site.CallAtDesk(desk);
        ASSERT_FALSE(ticket.empty());
        const json serving = RoomOnceIn(site.board, "0101", "serving");
        ASSERT_TRUE(serving.is_object()) << HallState(site.board).dump();
        EXPECT_EQ(serving["state"], "serving") << serving.dump();
        EXPECT_EQ(serving["ticket"], ticket);
        EXPECT_FALSE(serving["led"].empty());

        c.act(site, desk);
        const json room = RoomOnceIn(site.board, "0101", c.state);
        ASSERT_TRUE(room.is_object()) << HallState(site.board).dump();
        EXPECT_EQ(room["state"], c.state) << room.dump();
        EXPECT_EQ(room["ticket"], "") << room.dump();
        EXPECT_EQ(room["name"], "") << room.dump();
        EXPECT_TRUE(room["led"].empty()) << room.dump();
        EXPECT_EQ(room["paused"], std::string(c.state) == "paused");
        EXPECT_TRUE(HallState(site.board)["connected"].get<bool>());
    }
}

// The status of the kiosk's ticket record, as its page gets it.
json TicketState(const BoardSite& board, const std::string& record) {
    return json::parse(Body(attacks::Get(board.Port(), "/events/ticket/" + record)), nullptr,
                       false);
}

TEST(BoardProcessTest, ATicketPageSaysHowTheVisitClosedNotServedForAPatientWhoNeverCame) {
    struct Case {
        const char* what;
        std::vector<std::string> commands;  // of desk 0101, after it called the ticket
        const char* outcome;
    };
    const Case cases[] = {
        {"sent away as not come", {"/Cmd RemoveQClient/Type Over"}, "hungup"},
        {"served", {"/Cmd BeginSrv", "/Cmd EndSrv /MinQueueId "}, "served"},
        {"the next one called without a word",
         {"/Cmd Call /QClientId /QueueId /Done TRUE"},
         "passed"},
        {"hung up while waiting", {}, "hungup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Site site;
        std::string error;
        ASSERT_TRUE(site.Start(error)) << error;
        Peer desk(site.server.Port());
        ASSERT_EQ(attacks::ErrorCode(desk.Ask("0101", attacks::LoginCommand("1001"), {"Login"})),
                  -1);
        const std::string record = site.board.TakeTicket("01");
        ASSERT_FALSE(site.board.TakeTicket("01").empty());  // the one called next, if any
        ASSERT_FALSE(record.empty()) << site.board.BoardLog();
        std::string ticket;
        ASSERT_TRUE(WaitFor([&] {
            const json status = TicketState(site.board, record);
            ticket = status.is_object() ? status.value("ticket", "") : "";
            return status.is_object() && status["state"] == "waiting";
        })) << TicketState(site.board, record).dump();
        if (c.commands.empty()) {
            desk.Send("0101", "/Cmd HandUp /QClientId " + ticket);
        } else {
            desk.Ask("0101", "/Cmd Call /QClientId /QueueId /Done TRUE", {"TransferItem"});
            ASSERT_TRUE(
                WaitFor([&] { return TicketState(site.board, record)["state"] == "called"; }));
            for (const std::string& command : c.commands) {
                desk.Send("0101", command);
            }
        }
        json status;
        EXPECT_TRUE(WaitFor([&] {
            status = TicketState(site.board, record);
            return status.is_object() && status["state"] == "done";
        })) << status.dump();
        EXPECT_EQ(status["outcome"], c.outcome) << status.dump();
    }
}

TEST(BoardProcessTest, SighupAppliesWhatItCanNamesWhatNeedsARestartAndRefusesABrokenFile) {
    Site site;
    std::string error;
    ASSERT_TRUE(site.Start(error)) << error;
    const std::string path = site.board.Dir().path() + "/board.json";
    const std::string first = ReadFile(path);
    std::string next = first;
    next.replace(next.find("First Clinic"), 12, "Second Clinic");
    next.replace(next.find("\"chime\""), 0, "\"lastCalls\": 3, \"maxPages\": 50, ");
    WriteFile(path, next);
    ASSERT_EQ(kill(site.board.BoardPid(), SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] { return HallState(site.board)["clinic"] == "Second Clinic"; }))
        << site.board.BoardLog();
    const std::string log = site.board.BoardLog();
    EXPECT_NE(log.find("varnet-board: configuration reloaded: clinicName, sentence"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("taken only at the start: lastCalls, maxPages; the running values are "
                       "kept"),
              std::string::npos)
        << log;

    WriteFile(path, "{\"displays\": [");
    ASSERT_EQ(kill(site.board.BoardPid(), SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] {
        return site.board.BoardLog().find("refused: ") != std::string::npos &&
               site.board.BoardLog().find("the running configuration is kept") != std::string::npos;
    })) << site.board.BoardLog();
    // Still serving, with what it had.
    EXPECT_EQ(HallState(site.board)["clinic"], "Second Clinic");
    EXPECT_TRUE(site.board.Live(2000));
    EXPECT_EQ(site.board.StopBoard(), 0);
}

TEST(BoardProcessTest, ASecondBoardOfTheSameDisplayBacksOffAndSaysWhy) {
    Site site;
    std::string error;
    ASSERT_TRUE(site.Start(error)) << error;
    BoardSite second("", false);
    ASSERT_TRUE(second.StartBoard(site.server.Port(), {}, error)) << error;
    std::this_thread::sleep_for(std::chrono::seconds(7));
    const std::string log = second.BoardLog();
    // Refused at 0 s, 2 s and 6 s: three attempts, never a tight loop.
    const size_t refused = Count(log, "failed (12004)");
    EXPECT_GE(refused, 2u) << log;
    EXPECT_LE(refused, 4u) << log;
    EXPECT_NE(log.find("display hall: its desk 0900 is logged in on another connection (another "
                       "board configured with the same display"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("next log-in in 4 s"), std::string::npos) << log;
    // The first board keeps its display.
    EXPECT_TRUE(site.board.Live(1000));
    EXPECT_EQ(site.board.BoardLog().find("failed (12004)"), std::string::npos);
}

// The samples of a Prometheus text page by name (with its labels); every line checked for the
// format and every sample's metric for its TYPE line and its name's rules.
std::map<std::string, double> Samples(const std::string& page) {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    const std::regex type("# TYPE (varnet_board_[a-z_]+) (counter|gauge)");
    const std::regex help("# HELP varnet_board_[a-z_]+ .+");
    const std::regex sample(R"((varnet_board_[a-z_]+)(\{[a-z]+="[^"]*"\})? ([0-9]+))");
    std::stringstream lines(page);
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, match, type)) {
            types[match[1]] = match[2];
        } else if (std::regex_match(line, match, sample)) {
            const std::string name = match[1];
            EXPECT_EQ(types.count(name), 1u) << "no TYPE before " << line;
            const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
            EXPECT_EQ(total, types[name] == "counter") << line;
            samples[name + std::string(match[2])] = std::stod(match[3]);
        } else {
            EXPECT_TRUE(std::regex_match(line, help)) << "not Prometheus text: " << line;
        }
    }
    return samples;
}

TEST(BoardProcessTest, HealthAndMetricsFollowTheLinkTheDisplaysTheCallsAndTheTickets) {
    Site site;
    std::string error;
    ASSERT_TRUE(site.Start(error)) << error;
    const std::string healthy = attacks::Get(site.board.Port(), "/healthz");
    EXPECT_EQ(attacks::StatusOf(healthy), 200) << healthy;
    EXPECT_EQ(json::parse(Body(healthy), nullptr, false),
              json::parse(R"({"status": "ok", "link": true, "displays": {"hall": true}})"));

    attacks::HttpPeer page(site.board.Port());  // a hall TV, kept on its stream
    page.Send("GET /events/board/hall HTTP/1.1\r\nHost: board\r\n\r\n");
    page.ReadUntil("\n\n", 3000);
    Peer desk(site.server.Port());
    ASSERT_FALSE(site.CallAtDesk(desk).empty());
    ASSERT_TRUE(RoomOnceIn(site.board, "0101", "serving").is_object());
    // The streams of the test's own reads of the state end with them: the TV's alone stays.
    std::map<std::string, double> samples;
    WaitFor([&] {
        samples = Samples(Body(attacks::Get(site.board.Port(), "/metrics")));
        return samples["varnet_board_sse_clients{page=\"board\"}"] == 1;
    });
    const std::map<std::string, double> expected = {
        {"varnet_board_link_up", 1},
        {"varnet_board_link_losses_total", 0},
        {"varnet_board_display_live{display=\"hall\"}", 1},
        {"varnet_board_display_login_failures_total{display=\"hall\"}", 0},
        {"varnet_board_calls_shown_total{display=\"hall\"}", 1},
        {"varnet_board_sse_clients{page=\"board\"}", 1},
        {"varnet_board_sse_clients{page=\"kiosk\"}", 0},
        {"varnet_board_sse_clients{page=\"ticket\"}", 0},
        {"varnet_board_kiosk_tickets_total", 1},
        // Its kiosk device has no printer.
        {"varnet_board_tickets_printed_total{result=\"printed\"}", 0},
        {"varnet_board_tickets_printed_total{result=\"failed\"}", 0},
    };
    EXPECT_EQ(samples, expected);

    site.server.Process().Stop();
    EXPECT_TRUE(WaitFor(
        [&] { return attacks::StatusOf(attacks::Get(site.board.Port(), "/healthz")) == 503; }));
    const std::string lost = attacks::Get(site.board.Port(), "/healthz");
    EXPECT_EQ(json::parse(Body(lost), nullptr, false),
              json::parse(R"({"status": "degraded", "link": false, "displays": {"hall": false}})"));
    samples = Samples(Body(attacks::Get(site.board.Port(), "/metrics")));
    EXPECT_EQ(samples["varnet_board_link_up"], 0);
    EXPECT_EQ(samples["varnet_board_link_losses_total"], 1);
    EXPECT_EQ(samples["varnet_board_display_live{display=\"hall\"}"], 0);
}

// The tickets of a list of {"ticket": ...} objects, joined by spaces.
std::string Tickets(const json& list) {
    std::string joined;
    for (const json& item : list.is_array() ? list : json::array()) {
        joined += (joined.empty() ? "" : " ") + item.value("ticket", std::string());
    }
    return joined;
}

// The server's queue rules on the board: the room's patient with its priority mark, the room's
// next patients to get ready in the order its desk will call them, and the missed patients.
TEST(BoardProcessTest, TheBoardShowsTheNextToPrepareTheMissedAndAPriorityPatientsMark) {
    Site site;
    qserver::Config config = qserver::SampleClinic();
    config.priorityClasses = {{"elderly", 1, {{"en", "Elderly"}}}};
    config.kiosks[0].priorityClasses = {"elderly"};
    config.queues[0].missedReturnAfter = 2;
    config.nextToPrepare = 3;
    site.server.Write(config);
    std::string error;
    ASSERT_TRUE(site.Start(error)) << error;
    Peer kiosk(site.server.Port());
    Peer desk(site.server.Port());
    ASSERT_EQ(attacks::ErrorCode(kiosk.Ask("K01", attacks::KioskLoginCommand(), {"KioskLogin"})),
              -1);
    ASSERT_EQ(attacks::ErrorCode(desk.Ask("0101", attacks::LoginCommand("1001"), {"Login"})), -1);
    for (const char* ticket : {"/Name Ann", "/Name Bo /Priority elderly", "/Name Cy", "/Name Di"}) {
        ASSERT_EQ(attacks::ErrorCode(kiosk.Ask(
                      "K01", std::string("/Cmd AddClient /QueueId 01 ") + ticket, {"Ticket"})),
                  -1);
    }
    const std::string call = "/Cmd Call /QClientId /QueueId 01 /Done TRUE";
    ASSERT_EQ(attacks::Field(desk.Ask("0101", call, {"TransferItem"}), "/QClientId"), "A002");
    json room;
    EXPECT_TRUE(WaitFor([&] {
        room = Room(HallState(site.board), "0101");
        return room.is_object() && room["ticket"] == "A002" && Tickets(room["prepare"]) != "";
    })) << room.dump();
    EXPECT_EQ(room["priority"], "elderly");
    EXPECT_EQ(Tickets(room["prepare"]), "A001 A003 A004");

    // A002 never came: put aside when the desk calls the next.
    ASSERT_EQ(attacks::Field(desk.Ask("0101", call, {"TransferItem"}), "/QClientId"), "A001");
    json state;
    EXPECT_TRUE(WaitFor([&] {
        state = HallState(site.board);
        return state.is_object() && Tickets(state["missed"]) == "A002" &&
               Tickets(Room(state, "0101")["prepare"]) == "A003 A004";
    })) << state.dump();
    EXPECT_EQ(Room(state, "0101")["priority"], "");
}

}  // namespace
}  // namespace board
