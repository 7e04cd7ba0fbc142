// Attacks on the real varnet-qserver process over loopback, each with the desks that must keep
// working meanwhile: a thousand connections that never log in, sixteen password guessers, and
// sixty-four peers that never read while the server fans out. The attackers come from loopback
// hosts of their own (127.0.0.x), as they would from other machines.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/Passwords.h"
#include "support/ErrorCodeText.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/ScriptedPeer.h"
#include "support/TempDir.h"
#include "text/MessageText.h"

namespace qserver {
namespace {

using Clock = std::chrono::steady_clock;

const std::string& SecretHash() {
    static const std::string hash = HashPassword("secret");
    return hash;
}

std::string Field(const std::string& text, const char* key) {
    return GetStrValue(CString(text), CString(key)).Str();
}

std::string LoginText(const std::string& address, const std::string& worker,
                      const std::string& password) {
    return "/CallerAddr " + address + " /Cmd Login /UserId " + worker + " /Password " + password +
           "/CallerStyle Doctor /end";
}

// A configuration file: queues 01 to 03; desks 0101 to 0104 with workers 1001 to 1004 (queue
// 01 first); extra desks D000... with workers W000... on queue 01. Every password is "secret".
struct Site {
    int extraDesks = 0;
    std::string limits;   // JSON members of "limits"
    std::string network;  // JSON members of "network"

    std::string Write(const std::string& path) const {
        std::ostringstream json;
        const std::string hash = SecretHash();
        json << R"({"queues": [{"id": "01", "name": "One"}, {"id": "02", "name": "Two"},)"
             << R"( {"id": "03", "name": "Three"}], "workers": [)";
        std::vector<std::pair<std::string, std::string>> pairs;  // (desk, worker)
        for (int i = 1; i <= 4; ++i) {
            pairs.emplace_back("010" + std::to_string(i), "100" + std::to_string(i));
        }
        for (int i = 0; i < extraDesks; ++i) {
            char id[12];  // room for any int
            std::snprintf(id, sizeof id, "%03d", i);
            pairs.emplace_back(std::string("D") + id, std::string("W") + id);
        }
        for (size_t i = 0; i < pairs.size(); ++i) {
            json << (i ? "," : "") << R"({"id": ")" << pairs[i].second
                 << R"(", "name": "Worker", "passwordHash": ")" << hash
                 << R"(", "queues": ["01", "02"]})";
        }
        json << R"(], "desks": [)";
        for (size_t i = 0; i < pairs.size(); ++i) {
            json << (i ? "," : "") << R"({"address": ")" << pairs[i].first
                 << R"(", "name": "Desk", "queues": ["01"]})";
        }
        json << R"(], "limits": {)" << limits << R"(}, "network": {)" << network << "}}";
        WriteFile(path, json.str());
        return path;
    }
};

// A connection from 127.0.0.<host>; -1 when it could not be made.
int ConnectFrom(int host, int port, int receiveBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + static_cast<uint32_t>(host - 1));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads texts until one for address arrives whose kind is among kinds; that text, or empty
// after timeoutMs.
std::string Await(ScriptedPeer& peer, const std::string& address,
                  const std::vector<std::string>& kinds, int timeoutMs = 10000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    CString text;
    while (Clock::now() < end) {
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (!peer.ReadText(text, std::max(left, 1))) {
            return {};
        }
        const std::string got = text.Str();
        if (got.rfind("/CallerAddr " + address + " ", 0) == 0 &&
            std::find(kinds.begin(), kinds.end(), Field(got, "/Data")) != kinds.end()) {
            return got;
        }
    }
    return {};
}

// The server's resident memory in KiB, from /proc/PID/status.
long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

class AttackTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the server binary is not built";
        ASSERT_FALSE(dir.path().empty());
    }
    void TearDown() override { server.Stop(5000); }
    void Start(const Site& site, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--config",
                                         site.Write(dir.path() + "/site.json")};
        args.insert(args.end(), extra.begin(), extra.end());
        std::string error;
        server.SetErrorFile(dir.path() + "/server.log");
        ASSERT_TRUE(server.Start(QServerBinary(), args, 20000, error)) << error;
    }
    // A desk: connected from 127.0.0.1, its worker logged in.
    std::unique_ptr<ScriptedPeer> Desk(const std::string& address, const std::string& worker) {
        auto desk = std::make_unique<ScriptedPeer>(ConnectFrom(1, server.Port()));
        desk->SendText(CString(LoginText(address, worker, "secret")));
        EXPECT_NE(Await(*desk, address, {"Login"}), "") << address;
        return desk;
    }
    // One call of the next client; the answer's kind ("TransferItem", or "Error" when nobody
    // waits), empty when none came.
    static std::string CallNext(ScriptedPeer& desk, const std::string& address) {
        desk.SendText(
            CString("/CallerAddr " + address + " /Cmd Call /QClientId /QueueId /Done TRUE"));
        return Field(Await(desk, address, {"TransferItem", "Error"}), "/Data");
    }

    TempDir dir;
    CServerProcess server;
};

TEST_F(AttackTest, AThousandIdleConnectionsTimeOutWhileFourDesksKeepWorking) {
    constexpr int kIdle = 1000;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kIdle + 200))
        << "the test needs that many descriptors (ulimit -n)";
    Site site;
    site.limits = R"("connections": 1100)";
    site.network = R"("loginTimeoutSeconds": 2, "connectionsPerPeer": 1100)";
    Start(site, {"--arrivals", "5:6000"});
    const auto opened = Clock::now();
    std::vector<int> idle;
    for (int i = 0; i < kIdle; ++i) {
        const int fd = ConnectFrom(2 + i % 50, server.Port());
        ASSERT_GE(fd, 0) << "idle connection " << i;
        idle.push_back(fd);
    }
    std::vector<std::unique_ptr<ScriptedPeer>> desks;
    for (int i = 1; i <= 4; ++i) {
        desks.push_back(Desk("010" + std::to_string(i), "100" + std::to_string(i)));
    }
    // The desks call while the idle connections hold their slots, and after they are gone.
    int called = 0;
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 4; ++i) {
            const std::string kind = CallNext(*desks[i], "010" + std::to_string(i + 1));
            ASSERT_TRUE(kind == "TransferItem" || kind == "Error") << "round " << round;
            called += kind == "TransferItem";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    EXPECT_GT(called, 0);
    // Every idle connection was told 12019, then closed.
    int told = 0;
    for (const int fd : idle) {
        ScriptedPeer peer(fd);
        CString text;
        if (peer.ReadText(text, 10000) &&
            Field(text.Str(), "/ErrorCode") == CodeText(SERVER_ERROR_TIMEOUT)) {
            told += peer.SawEndOfStream(5000) ? 1 : 0;
        }
    }
    EXPECT_EQ(told, kIdle);
    EXPECT_GE(Clock::now() - opened, std::chrono::seconds(2));
    for (int i = 0; i < 4; ++i) {
        const std::string kind = CallNext(*desks[i], "010" + std::to_string(i + 1));
        EXPECT_TRUE(kind == "TransferItem" || kind == "Error") << "desk " << i;
    }
    EXPECT_NE(ReadFile(dir.path() + "/server.log").find("closed: log-in timeout"),
              std::string::npos);
}

// Seventy hosts open their sixteen connections each (the per-peer cap) and never speak, more than
// the table holds, with the default network settings: new desks still log in at once, each
// taking the slot of the oldest connection that never logged in.
TEST_F(AttackTest, IdleHostsThatFillTheTableDoNotLockTheDesksOutWithTheDefaults) {
    constexpr int kHosts = 70;
    constexpr int kPerHost = 16;
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    ASSERT_GE(files.rlim_cur, static_cast<rlim_t>(kHosts * kPerHost + 200))
        << "the test needs that many descriptors (ulimit -n)";
    // The table's defaults; only the log-in timeout is long, so that the first idle connections
    // still hold their slots when the last are accepted, however slowly a loaded machine does it.
    Site site;
    site.network = R"("loginTimeoutSeconds": 300)";
    Start(site);
    std::vector<int> idle;
    for (int i = 0; i < kHosts * kPerHost; ++i) {
        const int fd = ConnectFrom(2 + i % kHosts, server.Port());
        ASSERT_GE(fd, 0) << "idle connection " << i;
        idle.push_back(fd);
    }
    std::vector<std::unique_ptr<ScriptedPeer>> desks;
    for (int i = 1; i <= 4; ++i) {
        desks.push_back(Desk("010" + std::to_string(i), "100" + std::to_string(i)));
    }
    for (int i = 0; i < 4; ++i) {
        const std::string kind = CallNext(*desks[i], "010" + std::to_string(i + 1));
        EXPECT_TRUE(kind == "TransferItem" || kind == "Error") << "desk " << i;
    }
    const std::string log = ReadFile(dir.path() + "/server.log");
    EXPECT_NE(log.find("event=connection_evicted"), std::string::npos);
    for (const int fd : idle) {
        ::close(fd);
    }
}

// Sixteen guessers from hosts of their own try passwords as fast as they are answered; a desk
// that logged in before keeps its round trips short, and they all come back while the guessers
// are still being throttled. A guesser's connection also carries a real desk, whose log-in is not
// refused; reconnecting does not reset the guessed worker's count.
TEST_F(AttackTest, PasswordGuessersAreThrottledAndTheDesksAreNot) {
    Start(Site{});
    auto desk = Desk("0104", "1004");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> throttled{0};
    std::vector<std::thread> guessers;
    for (int g = 0; g < 16; ++g) {
        guessers.emplace_back([&, g] {
            ScriptedPeer peer(ConnectFrom(20 + g, server.Port()));
            const std::string address = "010" + std::to_string(1 + g % 3);
            for (int guess = 0; !stop; ++guess) {
                try {
                    peer.SendText(CString(LoginText(address, "100" + std::to_string(1 + g % 3),
                                                    "guess" + std::to_string(guess))));
                } catch (const std::exception&) {
                    return;
                }
                const std::string answer = Await(peer, address, {"Error", "Login"}, 10000);
                const std::string code = Field(answer, "/ErrorCode");
                if (code == CodeText(SERVER_ERROR_BAD_CREDENTIALS)) {
                    ++wrong;
                } else if (code == CodeText(SERVER_ERROR_THROTTLED)) {
                    ++throttled;
                }
            }
        });
    }
    while (throttled < 16 && wrong < 1000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> trips;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        desk->SendText("/CallerAddr 0104 /Cmd GetMessage /Style LoginInfo");
        ASSERT_NE(Await(*desk, "0104", {"Login"}, 10000), "") << "round trip " << i;
        trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    const int throttledDuringTrips = throttled;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(throttled, throttledDuringTrips);  // the guessers were still being throttled
    stop = true;
    for (std::thread& guesser : guessers) {
        guesser.join();
    }
    std::sort(trips.begin(), trips.end());
    std::printf(
        "desk round trip under 16 guessers: median %.2f ms, max %.2f ms; %d wrong, %d "
        "throttled answers\n",
        trips[trips.size() / 2], trips.back(), wrong.load(), throttled.load());
    // Only a few guesses per worker were ever checked: the rest were refused unchecked.
    EXPECT_LT(wrong, 200);

    // The guessed worker 1001 stays closed on a new connection; the other desk of that
    // connection logs its own worker in.
    ScriptedPeer again(ConnectFrom(20, server.Port()));
    again.SendText(CString(LoginText("0101", "1001", "secret")));
    EXPECT_EQ(Field(Await(again, "0101", {"Error", "Login"}), "/ErrorCode"),
              CodeText(SERVER_ERROR_THROTTLED));
    again.SendText(CString(LoginText("0102", "1002", "secret")));
    EXPECT_EQ(Field(Await(again, "0102", {"Error", "Login"}), "/Data"), "Error")
        << "1002 was guessed too";
    const std::string log = ReadFile(dir.path() + "/server.log");
    EXPECT_NE(log.find("event=login_failed peer=127.0.0.20:"), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find(" desk=0101 worker=1001 "), std::string::npos);
    EXPECT_EQ(log.find("guess"), std::string::npos) << "a password reached the log";
}

TEST_F(AttackTest, AWorkersThrottleSurvivesReconnectsAndSparesTheOtherDeskOfItsConnection) {
    Start(Site{});
    for (int attempt = 0; attempt < 4; ++attempt) {  // a new connection for every guess
        ScriptedPeer guesser(ConnectFrom(30, server.Port()));
        guesser.SendText(CString(LoginText("0101", "1001", "Typo" + std::to_string(attempt))));
        EXPECT_EQ(Field(Await(guesser, "0101", {"Error"}), "/ErrorCode"),
                  CodeText(SERVER_ERROR_BAD_CREDENTIALS));
    }
    ScriptedPeer host(ConnectFrom(30, server.Port()));
    host.SendText(CString(LoginText("0101", "1001", "secret")));
    EXPECT_EQ(Field(Await(host, "0101", {"Error", "Login"}), "/ErrorCode"),
              CodeText(SERVER_ERROR_THROTTLED));
    host.SendText(CString(LoginText("0102", "1002", "secret")));
    EXPECT_EQ(Field(Await(host, "0102", {"Error", "Login"}), "/Data"), "Login");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the first delay
    host.SendText(CString(LoginText("0101", "1001", "secret")));
    EXPECT_EQ(Field(Await(host, "0101", {"Error", "Login"}), "/Data"), "Login");
    const std::string log = ReadFile(dir.path() + "/server.log");
    for (int attempt = 0; attempt < 4; ++attempt) {
        EXPECT_EQ(log.find("Typo" + std::to_string(attempt)), std::string::npos);
    }
    size_t failures = 0;
    for (size_t at = log.find("event=login_failed peer=127.0.0.30:"); at != std::string::npos;
         at = log.find("event=login_failed peer=127.0.0.30:", at + 1)) {
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(" desk=0101 worker=1001 "), std::string::npos) << line;
        ++failures;
    }
    EXPECT_EQ(failures, 4u) << log;
}

// Sixty-four peers log in, watch queue 01 with its clients and ask for the list again and again
// without reading, while clients arrive: what waits for them stays under the bound (16 MiB), the
// server's memory with it, and a reading desk is served throughout. The memory allowed beyond the
// bound (96 MiB) is what the sanitizers' and the allocator's own keeping adds here; without the
// bound the same attack takes the server about 480 MiB past its start. The desk's answers wait
// behind the lists the server builds for the others (30 s allowed on a loaded 2-core machine).
TEST_F(AttackTest, SixtyFourNonReadersStayUnderTheMemoryBound) {
    constexpr long kBoundMiB = 16;
    Site site;
    site.extraDesks = 64;
    site.limits = R"("maxPendingBytes": 16777216, "maxSendQueueBytes": 8388608, "clients": 3000)";
    // The server's freed memory is reused at once, so that its resident size shows what it holds.
    const char* before = std::getenv("ASAN_OPTIONS");
    const std::string saved = before ? before : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=4").c_str(),
           1);
    Start(site, {"--arrivals", "9:6000"});
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
    auto desk = Desk("0104", "1004");
    std::vector<std::unique_ptr<ScriptedPeer>> readers;
    std::vector<std::string> addresses;
    for (int i = 0; i < 64; ++i) {
        char id[8];
        std::snprintf(id, sizeof id, "%03d", i);
        addresses.push_back(std::string("D") + id);
        readers.push_back(std::make_unique<ScriptedPeer>(ConnectFrom(40 + i, server.Port(), 4096)));
        readers.back()->SendText(
            CString(LoginText(addresses.back(), std::string("W") + id, "secret")));
        ASSERT_NE(Await(*readers.back(), addresses.back(), {"Login"}), "") << id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // clients arrive
    const long baseline = ResidentKiB(server.Pid());
    long peak = baseline;
    int dropped = 0;
    for (int round = 0; round < 15; ++round) {
        for (size_t i = 0; i < readers.size(); ++i) {
            if (!readers[i]) {
                continue;
            }
            try {
                for (int ask = 0; ask < 20; ++ask) {
                    readers[i]->SendText(
                        CString("/CallerAddr " + addresses[i] +
                                " /Cmd GetMessage /Style Queues /State WithClient"));
                }
            } catch (const std::exception&) {
                readers[i].reset();  // the server closed it
                ++dropped;
            }
        }
        peak = std::max(peak, ResidentKiB(server.Pid()));
        desk->SendText("/CallerAddr 0104 /Cmd GetMessage /Style LoginInfo");
        ASSERT_NE(Await(*desk, "0104", {"Login"}, 30000), "") << "round " << round;
    }
    // The server works through what was asked; the bound is reached meanwhile.
    const std::string dropLine = " limit=16777216";
    const auto deadline = Clock::now() + std::chrono::seconds(40);
    bool bounded = false;
    while (!bounded && Clock::now() < deadline) {
        peak = std::max(peak, ResidentKiB(server.Pid()));
        desk->SendText("/CallerAddr 0104 /Cmd GetMessage /Style LoginInfo");
        ASSERT_NE(Await(*desk, "0104", {"Login"}, 30000), "");
        bounded = ReadFile(dir.path() + "/server.log").find(dropLine) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int sample = 0; sample < 20; ++sample) {  // and after it
        peak = std::max(peak, ResidentKiB(server.Pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("server RSS: %ld MiB before the attack, %ld MiB at most during it\n",
                baseline / 1024, peak / 1024);
    EXPECT_TRUE(bounded) << "the bound was never reached";
    EXPECT_LT(peak - baseline, (kBoundMiB + 96) * 1024)
        << "baseline " << baseline << " KiB, peak " << peak << " KiB";
    EXPECT_EQ(CallNext(*desk, "0104"), "TransferItem");
}

// A server configured for more connections than the system lets it open says so and does not
// start: the shell lowers the descriptor limits (soft and hard) to 1,000 for it, the site asks
// for 5,000 connections.
TEST_F(AttackTest, ConnectionsThatCannotFitTheDescriptorLimitAreRefusedAtStart) {
    Site site;
    site.limits = R"("connections": 5000)";
    std::string error;
    server.SetErrorFile(dir.path() + "/server.log");
    EXPECT_FALSE(server.Start(
        "/bin/sh",
        {"-c", "ulimit -n 1000 && ulimit -Hn 1000 && exec \"$0\" \"$@\"", QServerBinary(),
         "--listen", "127.0.0.1:0", "--config", site.Write(dir.path() + "/big.json")},
        20000, error));
    const std::string log = ReadFile(dir.path() + "/server.log");
    EXPECT_NE(log.find("limits.connections 5000 needs 5064 descriptors, but the hard limit "
                       "(ulimit -Hn) is 1000"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace qserver
