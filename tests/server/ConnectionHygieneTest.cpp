// Who may hold the server's connections, and for how long: the cap per peer host, the slots
// reserved for the desk networks, the log-in and idle timeouts (told "Error" 12019 first), and
// the bound of the bytes waiting on all connections together, which closes the slowest readers
// first. Peers come from different loopback hosts (127.0.0.x).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "CoreFixture.h"
#include "network/NetworkServer.h"
#include "store/sqlite/SqliteStore.h"
#include "support/ScriptedPeer.h"

namespace qserver {
namespace {

const std::string kLogin = "/Cmd Login /UserId %s /Password secret/CallerStyle Doctor /end";

std::string LoginOf(const std::string& worker) {
    return "/Cmd Login /UserId " + worker + " /Password secret/CallerStyle Doctor /end";
}

// A server built from the configuration a test sets up, on an ephemeral loopback port.
class Hygiene : public ::testing::Test {
protected:
    void Start() {
        m_network = std::make_unique<NetworkServer>(m_config.limits, m_config.network);
        m_core = std::make_unique<ServerCore>(m_config, m_store, *m_network);
        m_network->SetCore(m_core.get());
        ASSERT_TRUE(m_network->Listen("127.0.0.1", 0));
    }
    ~Hygiene() override {
        if (m_network) {
            m_network->SetCore(nullptr);
            m_network->CloseAll();
        }
        Pump();
    }

    // A peer from host 127.0.0.<host>.
    std::unique_ptr<ScriptedPeer> Connect(int host, int receiveBuffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receiveBuffer > 0) {
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
        }
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(m_network->Port()));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        Pump();
        return std::make_unique<ScriptedPeer>(fd);
    }

    void Pump() {
        CEventLoop& loop = CEventLoop::Current();
        for (int idle = 0; idle < 3;) {
            idle = loop.RunOnce(20) == 0 ? idle + 1 : 0;
        }
    }
    // Runs the loop for about ms milliseconds.
    void RunFor(int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            CEventLoop::Current().RunOnce(10);
        }
    }
    // The kinds of the texts a peer has received now (the loop pumped first).
    std::vector<std::string> Received(ScriptedPeer& peer) {
        Pump();
        std::vector<std::string> kinds;
        for (const CString& text : peer.ReadAll(100)) {
            kinds.push_back(Field(text.Str(), "/Data"));
            if (kinds.back() == "Error") {
                kinds.back() += " " + Field(text.Str(), "/ErrorCode");
            }
        }
        return kinds;
    }
    using Clock = std::chrono::steady_clock;
    // Runs the loop until the peer receives a text (true), calling meanwhile() every 300 ms; false
    // after 30 s.
    bool NextText(ScriptedPeer& peer, CString& text, const std::function<void()>& meanwhile) {
        for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
            meanwhile();
            RunFor(300);
            if (peer.ReadText(text, 0)) {
                return true;
            }
        }
        return false;
    }
    // The connection is open: the server answers a text.
    bool Served(ScriptedPeer& peer, const std::string& address) {
        peer.SendText(CString("/CallerAddr " + address + " /Cmd GetMessage /Style LoginInfo"));
        return !Received(peer).empty();
    }

    Config m_config = TestConfig();
    SqliteStore m_store{""};
    std::unique_ptr<NetworkServer> m_network;
    std::unique_ptr<ServerCore> m_core;
};

TEST_F(Hygiene, APeerHostGetsItsCapOfConnectionsAndTheReserveIsForTheDeskNetworks) {
    m_config.limits.connections = 5;
    m_config.network.connectionsPerPeer = 2;
    m_config.network.reservedConnections = 2;
    m_config.network.deskNetworks = {"127.0.0.8/29"};  // 127.0.0.8 to .15
    Start();
    CapturedLog captured;
    auto a1 = Connect(2);
    auto a2 = Connect(2);
    auto a3 = Connect(2);  // over the per-peer cap
    auto b1 = Connect(3);  // the third connection: only the reserve is left after it
    auto b2 = Connect(3);  // refused: not a desk network
    auto desk1 = Connect(9);
    auto desk2 = Connect(10);
    const std::string log = captured.Text();
    for (auto* refused : {a3.get(), b2.get()}) {
        EXPECT_TRUE(refused->SawEndOfStream(1000));
    }
    EXPECT_TRUE(Served(*a1, "0101"));
    EXPECT_TRUE(Served(*a2, "0102"));
    EXPECT_TRUE(Served(*b1, "0103"));
    EXPECT_TRUE(Served(*desk1, "0101"));
    EXPECT_TRUE(Served(*desk2, "0102"));
    EXPECT_NE(log.find("peer=127.0.0.2:"), std::string::npos) << log;
    EXPECT_NE(log.find("reason=\"the peer holds 2 connections already\""), std::string::npos)
        << log;
    EXPECT_NE(log.find("reason=\"only the connections reserved for the desk networks are left\""),
              std::string::npos)
        << log;
    // Closed connections give their slots back, to the peer's count and to the whole.
    a1.reset();
    b1.reset();
    desk1.reset();
    Pump();
    auto a4 = Connect(2);
    EXPECT_TRUE(Served(*a4, "0101"));
}

// A full table makes room for a newcomer by closing the oldest connection that has not logged in,
// so that idle or half-open connections cannot lock the desks out; only a table of logged-in
// connections refuses one.
TEST_F(Hygiene, AFullTableClosesTheOldestConnectionThatHasNotLoggedIn) {
    m_config.limits.connections = 3;
    m_config.network.loginTimeoutSeconds = 0;
    Start();
    CapturedLog captured;
    auto desk1 = Connect(2);
    desk1->SendText(CString("/CallerAddr 0101 " + LoginOf("1001")));
    EXPECT_EQ(Received(*desk1), std::vector<std::string>{"Login"});
    auto idle1 = Connect(3);
    auto idle2 = Connect(4);
    auto desk2 = Connect(5);  // full: idle1 goes
    EXPECT_TRUE(idle1->SawEndOfStream(1000));
    desk2->SendText(CString("/CallerAddr 0102 " + LoginOf("1002")));
    EXPECT_EQ(Received(*desk2), std::vector<std::string>{"Login"});
    auto desk3 = Connect(6);  // full: idle2 goes, not a desk that logged in
    EXPECT_TRUE(idle2->SawEndOfStream(1000));
    desk3->SendText(CString("/CallerAddr 0103 " + LoginOf("1003")));
    EXPECT_EQ(Received(*desk3), std::vector<std::string>{"Login"});
    auto late = Connect(7);  // every connection has logged in: refused
    EXPECT_TRUE(late->SawEndOfStream(1000));
    const std::string log = captured.Text();
    for (auto* desk : {desk1.get(), desk2.get(), desk3.get()}) {
        EXPECT_FALSE(desk->SawEndOfStream(100));
    }
    EXPECT_TRUE(Served(*desk1, "0101"));
    // The two that never logged in, oldest first, each for the newcomer it made room for.
    const auto evicted = [&](const std::string& peer, const std::string& newcomer) {
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("event=connection_evicted") != std::string::npos &&
                line.find(" peer=" + peer + ":") != std::string::npos &&
                line.find(" for=" + newcomer + ":") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(evicted("127.0.0.3", "127.0.0.5")) << log;
    EXPECT_TRUE(evicted("127.0.0.4", "127.0.0.6")) << log;
    EXPECT_FALSE(evicted("127.0.0.2", "127.0.0.7")) << log;
    EXPECT_NE(log.find("reason=\"all 3 connections are in use\""), std::string::npos) << log;
}

// Desks behind one address (a NAT, a terminal server) in a desk network are not held to the
// per-peer cap; another host is.
TEST_F(Hygiene, TheCapPerPeerSparesTheDeskNetworks) {
    m_config.network.connectionsPerPeer = 1;
    m_config.network.deskNetworks = {"127.0.0.9"};
    Start();
    CapturedLog captured;
    auto other1 = Connect(2);
    auto other2 = Connect(2);
    std::vector<std::unique_ptr<ScriptedPeer>> desks;
    for (int i = 0; i < 3; ++i) {
        desks.push_back(Connect(9));
    }
    EXPECT_TRUE(Served(*other1, "0101"));
    EXPECT_TRUE(other2->SawEndOfStream(1000));
    const char* addresses[] = {"0101", "0102", "0103"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Served(*desks[i], addresses[i])) << i;
    }
}

// The timeouts are waited for as they happen, not for a fixed time, so that a slow machine (or
// valgrind, where a log-in takes most of a second) only makes the test longer: what is asserted
// is who is closed, with what, and never before its timeout. The desks log in before the others
// connect, so that their log-ins do not race the others' log-in timeout.
TEST_F(Hygiene, TimeoutsCloseWithError12019AndSpareWhoLoggedInAndWhoTalks) {
    m_config.network.loginTimeoutSeconds = 1;
    m_config.network.idleTimeoutSeconds = 2;
    Start();
    CapturedLog captured;
    auto desk = Connect(4);  // logs in, talks until the log-in timeout, then waits quietly
    auto busy = Connect(5);  // logs in, keeps talking
    desk->SendText(CString("/CallerAddr 0101 " + LoginOf("1001")));
    busy->SendText(CString("/CallerAddr 0102 " + LoginOf("1002")));
    Pump();
    EXPECT_EQ(Received(*desk), std::vector<std::string>{"Login"});
    EXPECT_EQ(Received(*busy), std::vector<std::string>{"Login"});
    const auto opened = Clock::now();
    auto silent = Connect(2);     // never says anything
    auto anonymous = Connect(3);  // talks, never logs in
    const auto talk = [&](ScriptedPeer& peer, const char* address) {
        peer.SendText(
            CString(std::string("/CallerAddr ") + address + " /Cmd GetMessage /Style LoginInfo"));
    };
    const auto bothTalk = [&] {
        talk(*desk, "0101");
        talk(*busy, "0102");
    };
    talk(*anonymous, "0103");
    CString told;
    ASSERT_TRUE(NextText(*anonymous, told, bothTalk)) << captured.Text();
    EXPECT_EQ(Field(told.Str(), "/ErrorCode"), "12003") << told.Str();  // not logged in
    ASSERT_TRUE(NextText(*silent, told, bothTalk)) << captured.Text();
    EXPECT_GE(Clock::now() - opened, std::chrono::seconds(1));
    EXPECT_EQ(Field(told.Str(), "/Data"), "Error");
    EXPECT_EQ(Field(told.Str(), "/ErrorCode"), "12019");
    ASSERT_TRUE(NextText(*anonymous, told, bothTalk)) << captured.Text();
    EXPECT_EQ(Field(told.Str(), "/ErrorCode"), "12019");
    EXPECT_EQ(told.Find("/CallerAddr 0103 "), 0) << told.Str();  // to the caller it saw
    Pump();
    EXPECT_TRUE(silent->SawEndOfStream(1000));
    EXPECT_TRUE(anonymous->SawEndOfStream(1000));
    Received(*busy);
    const auto quiet = Clock::now();
    EXPECT_TRUE(Served(*desk, "0101"));  // logged in: the log-in timeout is not its
    // The desk is quiet from here on; the busy one goes on talking. The desk's first text after
    // the answers to its talk is its idle timeout.
    do {
        ASSERT_TRUE(NextText(*desk, told, [&] { talk(*busy, "0102"); })) << captured.Text();
    } while (Field(told.Str(), "/Data") == "Login");
    EXPECT_GE(Clock::now() - quiet, std::chrono::seconds(2));
    EXPECT_EQ(Field(told.Str(), "/ErrorCode"), "12019") << told.Str();
    Pump();
    EXPECT_TRUE(desk->SawEndOfStream(1000));
    EXPECT_TRUE(Served(*busy, "0102"));
    const std::string log = captured.Text();
    EXPECT_NE(log.find("timeout=log-in"), std::string::npos) << log;
    EXPECT_NE(log.find("timeout=idle"), std::string::npos) << log;
}

TEST_F(Hygiene, TheBytesWaitingOnAllConnectionsAreBoundedAndTheSlowestReaderGoesFirst) {
    m_config.limits.maxSendQueueBytes = 64 * 1024 * 1024;  // no connection reaches its own bound
    m_config.limits.maxPendingBytes = 4 * 1024 * 1024;
    Start();
    for (int i = 0; i < 1500; ++i) {
        m_core->AddClient(i % 2 ? "01" : "02", "Client with a longish name " + std::to_string(i));
    }
    auto slowest = Connect(2, 4096);
    auto slow = Connect(3, 4096);
    auto reader = Connect(4);
    slowest->SendText(CString("/CallerAddr 0101 " + LoginOf("1001")));
    slow->SendText(CString("/CallerAddr 0102 " + LoginOf("1002")));
    reader->SendText(CString("/CallerAddr 0103 " + LoginOf("1003")));
    Pump();
    EXPECT_EQ(Received(*reader), std::vector<std::string>{"Login"});
    CapturedLog captured;
    // Each queue list with its clients is about 100 KB; the slowest asks for twice as many.
    // A peer closed by the server refuses further writes: it is then left alone.
    auto ask = [](std::unique_ptr<ScriptedPeer>& peer, const char* address) {
        try {
            if (peer) {
                peer->SendText(CString(std::string("/CallerAddr ") + address +
                                       " /Cmd GetMessage /Style Queues /State WithClient"));
            }
        } catch (const std::exception&) {
            peer.reset();
        }
    };
    bool slowestClosed = false;
    for (int i = 0; i < 40; ++i) {
        ask(slow, "0102");
        ask(slowest, "0101");
        ask(slowest, "0101");
        if (!slowest) {
            slowestClosed = true;
        }
        Pump();
        EXPECT_LE(m_network->PendingBytes(), m_config.limits.maxPendingBytes + 2 * 1024 * 1024);
        reader->SendText("/CallerAddr 0103 /Cmd GetMessage /Style LoginInfo");
    }
    Pump();
    const std::string log = captured.Text();
    EXPECT_LE(m_network->PendingBytes(), m_config.limits.maxPendingBytes);
    const size_t first = log.find(" limit=4194304");
    ASSERT_NE(first, std::string::npos) << log;
    const size_t line = log.rfind('\n', first);
    EXPECT_NE(log.substr(line + 1, first - line).find("peer=127.0.0.2:"), std::string::npos) << log;
    EXPECT_TRUE(slowestClosed || slowest->SawEndOfStream(3000));
    // The reader got every answer and is still served.
    size_t answers = 0;
    for (const std::string& kind : Received(*reader)) {
        answers += kind == "Login" ? 1 : 0;
    }
    EXPECT_EQ(answers, 40u);
    EXPECT_TRUE(Served(*reader, "0103"));
}

}  // namespace
}  // namespace qserver
