// Attacks on the real varnet-board process, beside the real server (tests/attacks/BoardSite.h),
// each with what must keep working meanwhile: the hall's TV and its stream, a patient's phone and
// its ticket page, the kiosk device. The attackers come from loopback addresses of their own
// (127.0.0.x), as they would from other machines; every test prints what it measured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "BoardSite.h"
#include "support/RunningServer.h"
#include "support/ScriptedPeer.h"
#include "support/TestPki.h"

namespace attacks {
namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The hall's TV, from its own address: its page, and its stream read as it goes.
struct Screen {
    Screen(int port, const std::string& from) : stream(port, from) {
        stream.Send("GET /events/board/hall HTTP/1.1\r\nHost: board\r\n\r\n");
    }
    HttpPeer stream;
};

// What a patient's phone does with a ticket: its page and its stream; the time both took, or a
// negative time when either failed.
double LoadTicketPage(int port, const std::string& from, const std::string& record) {
    const auto start = Clock::now();
    const std::string page = Get(port, "/ticket/" + record, from, 3000);
    const std::string stream = Get(port, "/events/ticket/" + record, from, 3000);
    const bool ok = StatusOf(page) == 200 && page.find("</html>") != std::string::npos &&
                    StatusOf(stream) == 200 && stream.find("event: ticket") != std::string::npos;
    return ok ? MsSince(start) : -1;
}

// A fresh stream of the TV's: the time until its first state, or negative when refused.
double OpenScreenStream(int port, const std::string& from) {
    const auto start = Clock::now();
    const std::string reply = Get(port, "/events/board/hall", from, 3000);
    return StatusOf(reply) == 200 && reply.find("event: state") != std::string::npos
               ? MsSince(start)
               : -1;
}

class BoardAttackTest : public ::testing::Test {
protected:
    void StartSite(const std::string& boardExtra = "") {
        site = std::make_unique<BoardSite>(boardExtra);
        std::string error;
        ASSERT_TRUE(site->Start(error)) << error;
        ASSERT_TRUE(site->Live()) << site->BoardLog();
    }
    // The desk calls its next patient; the TV's stream must show it.
    void CallNext() { site->Desk().Send("0101", "/Cmd Call /QClientId /QueueId /Done TRUE"); }
    std::unique_ptr<BoardSite> site;
};

// 600 requests from one address that never end: one header line each every 2 s. Before, every
// one of them was held (the daemon's only time-out counts silence), and pages and streams timed
// out for everyone. Now the address gets its 32 connections, each answered 408 when its request
// has not arrived whole within 10 s, and the TV and the phones are served throughout.
TEST_F(BoardAttackTest, SlowlorisFromOneAddressLeavesTheTvAndThePhonesServed) {
    StartSite();
    const int port = site->Port();
    const std::string record = site->TakeTicket();
    ASSERT_FALSE(record.empty()) << site->BoardLog();
    Screen tv(port, "127.0.0.21");
    ASSERT_NE(tv.stream.ReadUntil("event: state", 3000).find("event: state"), std::string::npos);

    std::vector<std::unique_ptr<HttpPeer>> attackers;
    for (int i = 0; i < 600; ++i) {
        attackers.push_back(std::make_unique<HttpPeer>(port, "127.0.0.66"));
        attackers.back()->Send("GET /board/hall HTTP/1.1\r\nHost: board\r\n");
    }
    // Until the board has taken them from the listen queue the kernel holds them, not the
    // board: on a loaded machine that takes a moment. Counted once the number open stops falling.
    const auto open = [&attackers] {
        size_t count = 0;
        for (auto& attacker : attackers) {
            count += attacker->Closed() ? 0 : 1;
        }
        return count;
    };
    const auto settling = Clock::now();
    for (size_t last = attackers.size() + 1, now = open(); now != last && MsSince(settling) < 5000;
         last = now, now = open()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    const auto start = Clock::now();
    size_t mostHeld = 0;
    double worstTv = 0;
    double worstPhone = 0;
    int tvFailures = 0;
    int phoneFailures = 0;
    bool called = false;
    while (MsSince(start) < 14000) {
        size_t held = 0;
        for (auto& attacker : attackers) {
            attacker->Send("X-Slow: 1\r\n");
            held += attacker->Closed() ? 0 : 1;
        }
        mostHeld = std::max(mostHeld, held);
        const double tvMs = OpenScreenStream(port, "127.0.0.22");
        const double phoneMs = LoadTicketPage(port, "127.0.0.31", record);
        tvFailures += tvMs < 0 ? 1 : 0;
        phoneFailures += phoneMs < 0 ? 1 : 0;
        worstTv = std::max(worstTv, tvMs);
        worstPhone = std::max(worstPhone, phoneMs);
        if (!called && MsSince(start) > 4000) {
            CallNext();
            called = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    }
    size_t answered408 = 0;
    size_t stillHeld = 0;
    for (auto& attacker : attackers) {
        stillHeld += attacker->Closed() ? 0 : 1;
        answered408 += StatusOf(attacker->Received()) == 408 ? 1 : 0;
    }
    const bool tvSawCall =
        tv.stream.ReadUntil("event: call", 3000).find("event: call") != std::string::npos;
    std::printf(
        "slowloris, 600 from 127.0.0.66: at most %zu held, %zu answered 408, %zu held after "
        "14 s; a new TV stream: %d failed, worst %.0f ms; the phone's ticket page and stream: %d "
        "failed, worst %.0f ms; the TV's open stream got the call: %s\n",
        mostHeld, answered408, stillHeld, tvFailures, worstTv, phoneFailures, worstPhone,
        tvSawCall ? "yes" : "no");
    EXPECT_LE(mostHeld, 32u);
    EXPECT_EQ(stillHeld, 0u);
    EXPECT_GE(answered408, 1u);
    EXPECT_EQ(tvFailures, 0);
    EXPECT_EQ(phoneFailures, 0);
    EXPECT_TRUE(tvSawCall) << tv.stream.Received();
}

// 400 event streams from one address that never read. Before, all 400 were open (heartbeats keep
// them so for ever) and the TV's stream got 503. Now the address gets 8; the TV keeps its stream
// and gets the calls, the phone its ticket page.
TEST_F(BoardAttackTest, StreamsHoardedFromOneAddressLeaveTheTvItsStream) {
    StartSite();
    const int port = site->Port();
    const std::string record = site->TakeTicket();
    ASSERT_FALSE(record.empty()) << site->BoardLog();
    std::vector<std::unique_ptr<HttpPeer>> hoard;
    for (int i = 0; i < 400; ++i) {
        hoard.push_back(std::make_unique<HttpPeer>(port, "127.0.0.67"));
        hoard.back()->Send("GET /events/board/hall HTTP/1.1\r\nHost: board\r\n\r\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t open = 0;
    size_t refused429 = 0;
    for (auto& stream : hoard) {
        open += !stream->Closed() && StatusOf(stream->Received()) == 200 ? 1 : 0;
        refused429 += StatusOf(stream->Received()) == 429 ? 1 : 0;
    }
    Screen tv(port, "127.0.0.21");
    const bool tvOpened =
        tv.stream.ReadUntil("event: state", 3000).find("event: state") != std::string::npos;
    CallNext();
    const bool tvSawCall =
        tv.stream.ReadUntil("event: call", 3000).find("event: call") != std::string::npos;
    const double phoneMs = LoadTicketPage(port, "127.0.0.31", record);
    std::printf(
        "400 streams from 127.0.0.67, never read: %zu open, %zu refused 429; the TV's stream "
        "opened: %s, got the call: %s; the phone's ticket page and stream: %.0f ms\n",
        open, refused429, tvOpened ? "yes" : "no", tvSawCall ? "yes" : "no", phoneMs);
    EXPECT_LE(open, 8u);
    EXPECT_TRUE(tvOpened) << tv.stream.Received();
    EXPECT_TRUE(tvSawCall) << tv.stream.Received();
    EXPECT_GE(phoneMs, 0);
}

// Strangers on many addresses fill every stream the board allows (maxPages 40 here): a page of
// anyone else waits (503), the screens' addresses are not counted against the cap and keep the
// hall's TV on air.
TEST_F(BoardAttackTest, StreamsHoardedFromManyAddressesLeaveTheScreensTheirStreams) {
    StartSite(R"("maxPages": 40, "screens": ["127.0.0.21", "127.0.9.0/24"])");
    const int port = site->Port();
    std::vector<std::unique_ptr<HttpPeer>> hoard;
    for (int host = 0; host < 10; ++host) {
        for (int i = 0; i < 8; ++i) {
            hoard.push_back(
                std::make_unique<HttpPeer>(port, "127.0.1." + std::to_string(10 + host)));
            hoard.back()->Send("GET /events/board/hall HTTP/1.1\r\nHost: board\r\n\r\n");
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t open = 0;
    for (auto& stream : hoard) {
        open += !stream->Closed() && StatusOf(stream->Received()) == 200 ? 1 : 0;
    }
    const std::string stranger = Get(port, "/events/board/hall", "127.0.0.99", 2000);
    Screen tv(port, "127.0.0.21");
    Screen side(port, "127.0.9.7");
    const bool tvOpened =
        tv.stream.ReadUntil("event: state", 3000).find("event: state") != std::string::npos &&
        side.stream.ReadUntil("event: state", 3000).find("event: state") != std::string::npos;
    const std::string record = site->TakeTicket();
    CallNext();
    const bool tvSawCall =
        tv.stream.ReadUntil("event: call", 3000).find("event: call") != std::string::npos;
    const std::string page = Get(port, "/ticket/" + record, "127.0.0.31");
    std::printf(
        "80 streams from 10 addresses, cap 40: %zu open; a stranger's stream: %d; the screens' "
        "streams opened: %s, the TV got the call: %s; the phone's ticket page: %d\n",
        open, StatusOf(stranger), tvOpened ? "yes" : "no", tvSawCall ? "yes" : "no",
        StatusOf(page));
    EXPECT_EQ(open, 40u);
    EXPECT_EQ(StatusOf(stranger), 503) << stranger;
    EXPECT_TRUE(tvOpened) << tv.stream.Received() << side.stream.Received();
    EXPECT_TRUE(tvSawCall) << tv.stream.Received();
    EXPECT_EQ(StatusOf(page), 200) << page;
}

// The kiosk's endpoint from strangers: before, the header "X-Varnet-Kiosk: 1" was the only check
// and a stranger's tickets came out of the kiosk's own rate (300 addresses: 30 accepted, then the
// real kiosk got 429). Now only the kiosk device with its token takes tickets, and its rate is
// its own.
TEST_F(BoardAttackTest, StrangersTakeNoTicketAndSpendNothingOfTheKiosks) {
    StartSite();
    const int port = site->Port();
    const std::string wrongToken(std::string(BoardSite::kToken).size(), 'x');
    int strangersAccepted = 0;
    int strangersRefused403 = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string from =
            "127.0." + std::to_string(10 + i / 200) + "." + std::to_string(1 + i % 200);
        const std::string reply = Press(port, "01", i % 2 == 0 ? "1" : wrongToken, from);
        strangersAccepted += StatusOf(reply) == 200 ? 1 : 0;
        strangersRefused403 += StatusOf(reply) == 403 ? 1 : 0;
    }
    // A phone gets neither the kiosk's page nor its stream.
    const int page = StatusOf(Get(port, "/kiosk", "127.0.0.31"));
    const int pageWrong = StatusOf(Get(port, "/kiosk?device=" + wrongToken, "127.0.0.31"));
    const int stream = StatusOf(Get(port, "/events/kiosk", "127.0.0.31"));
    const int devicePage =
        StatusOf(Get(port, std::string("/kiosk?device=") + BoardSite::kToken, "127.0.0.40"));
    // The device's own ten a minute, untouched by the strangers.
    int deviceAccepted = 0;
    for (int i = 0; i < 10; ++i) {
        deviceAccepted += site->TakeTicket().empty() ? 0 : 1;
    }
    const int eleventh = StatusOf(Press(port, "01", BoardSite::kToken, "127.0.0.40"));
    // The server holds the device's tickets and no other.
    int waiting = -1;
    for (int i = 0; i < 50 && waiting != deviceAccepted; ++i) {
        const std::string reply = Get(port, "/events/board/hall");
        const size_t data = reply.find("data: ");
        if (data != std::string::npos) {
            const auto state =
                nlohmann::json::parse(reply.substr(data + 6, reply.find('\n', data) - data - 6));
            for (const auto& queue : state["queues"]) {
                if (queue["id"] == "01") {
                    waiting = queue["waiting"].get<int>();
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf(
        "300 strangers' presses from 300 addresses: %d accepted, %d refused 403; a phone's "
        "/kiosk %d, with a wrong token %d, /events/kiosk %d; the device's page %d, its presses "
        "%d of 10 accepted, the 11th %d; waiting in queue 01: %d\n",
        strangersAccepted, strangersRefused403, page, pageWrong, stream, devicePage, deviceAccepted,
        eleventh, waiting);
    EXPECT_EQ(strangersAccepted, 0);
    EXPECT_EQ(strangersRefused403, 300);
    EXPECT_EQ(page, 403);
    EXPECT_EQ(pageWrong, 403);
    EXPECT_EQ(stream, 403);
    EXPECT_EQ(devicePage, 200);
    EXPECT_EQ(deviceAccepted, 10);
    EXPECT_EQ(eleventh, 429);
    EXPECT_EQ(waiting, 10);
}

// Requests the parser must not take as they are: each gets an answer at once, the connection is
// closed after it, and nothing smuggled behind it is served.
TEST_F(BoardAttackTest, EveryMalformedRequestIsAnsweredAndNothingIsSmuggled) {
    StartSite();
    const int port = site->Port();
    // A request line that never ends (a TLS handshake on the plain port): opened first, answered
    // at the time-out.
    HttpPeer endless(port, "127.0.0.51");
    endless.Send(std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11));
    const auto endlessStart = Clock::now();

    std::string arguments;
    for (int i = 0; i < 500; ++i) {
        arguments += (i == 0 ? "" : "&") + ("a" + std::to_string(i) + "=1");
    }
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: board\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        std::string body;  // sent after the request's head (a large body, in pieces)
        int status;
    };
    const std::vector<Case> cases = {
        {"500 query arguments", "GET /board/hall?" + arguments + " HTTP/1.1\r\nHost: b\r\n\r\n", "",
         400},
        {"Content-Length 10^12",
         "POST /kiosk/ticket HTTP/1.1\r\nHost: b\r\n"
         "Content-Length: 1000000000000\r\n\r\n",
         std::string(1 << 20, 'x'), 413},
        {"two Content-Length",
         "POST /kiosk/ticket HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n"
         "Content-Length: " +
             std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
         "", 400},
        {"Content-Length and Transfer-Encoding",
         "POST /kiosk/ticket HTTP/1.1\r\nHost: b\r\nContent-Length: 5\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             smuggled,
         "", 400},
        {"Transfer-Encoding gzip",
         "POST /kiosk/ticket HTTP/1.1\r\nHost: b\r\n"
         "Transfer-Encoding: gzip\r\n\r\n" +
             smuggled,
         "", 400},
        {"a chunked body past the bound",
         "POST /kiosk/ticket HTTP/1.1\r\nHost: b\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         "2000\r\n" + std::string(0x2000, 'x') + "\r\n0\r\n\r\n", 413},
        {"a garbage method", std::string("G@RB\x01GE /board/hall HTTP/1.1\r\nHost: b\r\n\r\n"), "",
         400},
        {"a method of high bytes", "\xff\xfe /board/hall HTTP/1.1\r\nHost: b\r\n\r\n", "", 400},
    };
    for (const Case& c : cases) {
        HttpPeer peer(port, "127.0.0.50");
        const auto start = Clock::now();
        peer.Send(c.request);
        for (size_t at = 0; at < c.body.size() && !peer.Closed(); at += 65536) {
            peer.Send(c.body.substr(at, 65536));
        }
        const std::string reply = peer.ReadUntil("", 3000);
        std::printf("%s: %d in %.0f ms, %d response(s), closed: %s\n", c.name, StatusOf(reply),
                    MsSince(start), ResponsesIn(reply), peer.Closed() ? "yes" : "no");
        EXPECT_EQ(StatusOf(reply), c.status) << c.name << ": " << reply;
        EXPECT_EQ(ResponsesIn(reply), 1) << c.name << ": " << reply;
        EXPECT_TRUE(peer.Closed()) << c.name;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << c.name << ": " << reply;
    }
    const std::string late = endless.ReadUntil("", 12000);
    std::printf("a request line that never ends: %d after %.0f ms\n", StatusOf(late),
                MsSince(endlessStart));
    EXPECT_EQ(StatusOf(late), 408) << late;
    EXPECT_TRUE(endless.Closed());
    // The board serves on.
    EXPECT_EQ(StatusOf(Get(port, "/board/hall")), 200);
}

// The address the QR codes and the printed lines give: a wildcard bind without publicUrl was
// taken (codes of http://0.0.0.0:...); now refused with the setting to give. A loopback publicUrl
// is warned of.
TEST_F(BoardAttackTest, AWildcardBindNeedsThePublicAddress) {
    struct Case {
        std::vector<std::string> args;
        int exit;  // -1: serves
        std::string said;
    };
    const std::vector<Case> cases = {
        {{"--bind", "0.0.0.0:0"}, 1, "set publicUrl (or --public-url)"},
        {{"--bind", "[::]:0"}, 1, "set publicUrl (or --public-url)"},
        {{"--bind", "127.0.0.1:0", "--public-url", "ftp://hall-pc"},
         1,
         "publicUrl must be http://HOST[:PORT]"},
        {{"--bind", "0.0.0.0:0", "--public-url", "http://hall-pc.clinic.lan:8080/"},
         -1,
         "kiosk http://hall-pc.clinic.lan:8080/kiosk"},
        {{"--bind", "127.0.0.1:0", "--public-url", "http://127.0.0.1:8080"},
         -1,
         "publicUrl http://127.0.0.1:8080 is a loopback address"},
    };
    for (const Case& c : cases) {
        BoardSite one;
        const int status = one.RunBoard(7, c.args);  // no server: the link does not matter here
        const std::string log = one.BoardLog();
        std::printf("%s %s: exit %d; %s", c.args[0].c_str(), c.args[1].c_str(), status,
                    log.substr(0, log.find('\n') + 1).c_str());
        EXPECT_EQ(status, c.exit) << log;
        EXPECT_NE(log.find(c.said), std::string::npos) << log;
        EXPECT_EQ(log.find("http://0.0.0.0"), std::string::npos) << log;
        EXPECT_EQ(log.find("http://[::]"), std::string::npos) << log;
    }
}

// A plain board against a server that takes TLS only: before, "connected" and "lost" every
// 0.5 s for as long as it ran. Now each refusal doubles the wait, and the log says it.
TEST_F(BoardAttackTest, APlainBoardBacksOffFromATlsOnlyServer) {
    site = std::make_unique<BoardSite>();
    TestPki pki;
    const TlsServerOptions files = pki.Issue("server", {"localhost", "127.0.0.1"});
    CServerProcess server;
    server.SetErrorFile(site->Dir().path() + "/tls-server.log");
    std::string error;
    ASSERT_TRUE(server.Start(QServerBinary(),
                             {"--listen", "127.0.0.1:0", "--tls-cert", files.certFile, "--tls-key",
                              files.keyFile, "--tls-only"},
                             10000, error))
        << error;
    ASSERT_TRUE(site->StartBoard(server.Port(), {}, error)) << error;
    std::this_thread::sleep_for(std::chrono::seconds(12));
    const std::string log = site->BoardLog();
    int attempts = 0;
    for (size_t at = log.find("connected to the queue server"); at != std::string::npos;
         at = log.find("connected to the queue server", at + 1)) {
        ++attempts;
    }
    std::printf("a plain board against a TLS-only server, 12 s: %d connections\n%s", attempts,
                log.c_str());
    EXPECT_LE(attempts, 5) << log;
    EXPECT_GE(attempts, 2) << log;
    for (const char* wait :
         {"next attempt in 1.0 s", "next attempt in 2.0 s", "next attempt in 4.0 s"}) {
        EXPECT_NE(log.find(std::string("closed the connection before answering (a server that "
                                       "takes TLS only, or one that refuses this board); ") +
                           wait),
                  std::string::npos)
            << log;
    }
}

// A standby (every text answered 12018) is no refusal: the board goes on to the next address at
// once, without the refusal's wait (a board without a kiosk: its display's log-in is the only
// text the standby answers).
TEST_F(BoardAttackTest, AStandbyIsLeftAtOnceForTheNextServer) {
    site = std::make_unique<BoardSite>("", false);
    std::string error;
    // The standby: a listener of the test's own, answering every text of a connection with 12018.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::thread standby([&] {
        while (!done) {
            pollfd ready{listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) {
                continue;
            }
            ScriptedPeer peer(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            CString text;
            while (!done && peer.ReadText(text, 200)) {
                const std::string from = GetStrValue(text, "/CallerAddr").Str();
                peer.SendText(CString("/CallerAddr " + from +
                                      " /Data Error/ErrorCode 12018/String a standby"));
                ++answered;
            }
        }
    });
    ASSERT_TRUE(site->StartServer(error)) << error;
    const auto start = Clock::now();
    ASSERT_TRUE(
        site->StartBoard(0,
                         {"--server", "127.0.0.1:" + std::to_string(ntohs(address.sin_port)),
                          "--server", "127.0.0.1:" + std::to_string(site->ServerPort())},
                         error))
        << error;
    const bool live = site->Live(5000);
    const double liveMs = MsSince(start);
    const std::string log = site->BoardLog();
    std::printf(
        "a standby first, the server second: the standby answered %d texts, the display "
        "live after %.0f ms\n%s",
        answered.load(), liveMs, log.c_str());
    EXPECT_TRUE(live) << log;
    EXPECT_GE(answered.load(), 1);
    EXPECT_LE(liveMs, 3000);
    EXPECT_EQ(log.find("closed the connection before answering"), std::string::npos) << log;
    done = true;
    standby.join();
    ::close(listener);
}

}  // namespace
}  // namespace attacks
