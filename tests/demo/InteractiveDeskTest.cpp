// The interactive desk in tmux against the real server: each key is checked on the screen; over
// TLS it logs in the same way, and it refuses a server whose certificate it does not accept.
// The interactive desk in tmux against the real server: each key is checked on the screen. The
// server listens on IPv6 loopback and the desk connects to "[::1]:PORT" (the other suites use
// IPv4).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ServerProcess.h"
#include "support/TestPki.h"

namespace {

std::string Output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t count;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, count);
    }
    pclose(pipe);
    return text;
}

class InteractiveDeskTest : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v tmux >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "tmux is not installed";
        }
    }

    // Starts the server on host with serverArgs added, then the desk with deskArgs added, in
    // tmux, connecting to host ("127.0.0.1", or "[::1]" for IPv6).
    void Start(const std::vector<std::string>& serverArgs = {}, const std::string& deskArgs = "",
               const std::string& host = "127.0.0.1") {
        m_host = host;
        std::vector<std::string> args = {"--listen", host + ":0", "--arrivals", "11:120"};
        args.insert(args.end(), serverArgs.begin(), serverArgs.end());
        std::string error;
        ASSERT_TRUE(m_server.Start(VARNET_QSERVER_PATH, args, 10000, error)) << error;
        m_tmux = "tmux -u -L varnet-desk-test-" + std::to_string(getpid());
        const std::string desk =
            std::string("env LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm ") + DeskCommand() + deskArgs;
        ASSERT_EQ(
            std::system((m_tmux + " new-session -d -s desk -x 150 -y 50 '" + desk + "'").c_str()),
            0);
    }
    std::string DeskCommand() const {
        return std::string(VARNET_DESK_PATH) +
               " --connect " + m_host + ":" + std::to_string(m_server.Port()) +
               " --address 0101 --user 1001";
    }

    void TearDown() override {
        if (!m_tmux.empty()) {
            std::system((m_tmux + " kill-server 2>/dev/null").c_str());
        }
    }

    std::string Screen() { return Output(m_tmux + " capture-pane -p -t desk"); }

    void Keys(const std::string& keys) {
        std::system((m_tmux + " send-keys -t desk " + keys).c_str());
    }

    // Waits until the screen matches pattern; returns the screen.
    std::string WaitFor(const std::string& pattern) {
        const std::regex wanted(pattern);
        std::string screen;
        for (int turn = 0; turn < 80; ++turn) {
            screen = Screen();
            if (std::regex_search(screen, wanted)) {
                return screen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the screen never showed " << pattern << ":\n" << screen;
        return screen;
    }

    CServerProcess m_server;
    std::string m_tmux;
    std::string m_host = "127.0.0.1";
};

// Over IPv6: the server listens on [::1] and the desk connects to "[::1]:PORT".
TEST_F(InteractiveDeskTest, LogsInCallsServesPausesAndLogsOff) {
    Start({}, "", "[::1]");
    WaitFor("Password for 1001");
    Keys("demo1001 Enter");
    std::string screen = WaitFor(R"(Dr\. Wang \(1001\) at Consulting room one)");
    EXPECT_EQ(screen.find("demo1001"), std::string::npos) << "the password was echoed";
    WaitFor(R"(01 Internal medicine: [1-9]\d* waiting, open)");

    Keys("c");
    screen = WaitFor(R"(Current: ([A-C]\d+) Visitor \d+ \[called\])");
    std::smatch current;
    ASSERT_TRUE(std::regex_search(screen, current, std::regex(R"(Current: ([A-C]\d+))")));
    const std::string id = current[1];
    EXPECT_TRUE(
        std::regex_search(screen, std::regex("Last announcement: Number (Internal|Children) " + id +
                                             " \\| Visitor \\d+ \\| please go to Consulting "
                                             "room one")))
        << screen;
    EXPECT_NE(screen.find("LED 11: " + id + " Visitor"), std::string::npos) << screen;

    Keys("b");
    WaitFor("Current: " + id + R"( Visitor \d+ \[in service\])");

    Keys("e");
    screen = WaitFor("Current: none");
    EXPECT_NE(screen.find("Done: " + id), std::string::npos) << screen;

    Keys("p");
    screen = WaitFor(R"(\| paused)");
    EXPECT_NE(screen.find("LED 11: Paused"), std::string::npos) << screen;

    Keys("c");
    screen = WaitFor(R"(Current: [A-C]\d+ Visitor \d+ \[called\])");
    EXPECT_EQ(screen.find("| paused"), std::string::npos) << "a call ends the pause";

    Keys("l");
    screen = WaitFor("not logged in");
    EXPECT_NE(screen.find("Password for 1001"), std::string::npos) << screen;
    EXPECT_NE(screen.find("logged off"), std::string::npos) << screen;
}

TEST_F(InteractiveDeskTest, ShowsTheServersErrorOnAWrongPassword) {
    Start();
    WaitFor("Password for 1001");
    Keys("wrong Enter");
    const std::string screen = WaitFor(R"(Error 12006: )");
    EXPECT_NE(screen.find("not logged in"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Password for 1001"), std::string::npos) << screen;
}

TEST_F(InteractiveDeskTest, LogsInOverTlsAndRefusesAServerItDoesNotTrust) {
    TestPki pki;
    const TlsServerOptions files = pki.Issue("server", {"127.0.0.1"});
    Start({"--tls-cert", files.certFile, "--tls-key", files.keyFile, "--tls-only"},
          " --tls-ca " + pki.CaFile());
    WaitFor("Password for 1001");
    Keys("demo1001 Enter");
    WaitFor(R"(Dr\. Wang \(1001\) at Consulting room one)");

    struct Case {
        std::string args;
        const char* shown;
    };
    TestPki other("Another Clinic CA");
    for (const Case& c :
         {Case{" --tls-ca " + other.CaFile(), "certificate verify failed: unable to get local"},
          Case{" --tls-ca " + pki.CaFile() + " --tls-name queue.other.example",
               "certificate verify failed: hostname mismatch"}}) {
        SCOPED_TRACE(c.args);
        const std::string output = Output(DeskCommand() + c.args + " </dev/null 2>&1");
        EXPECT_NE(output.find("the server's certificate is not accepted"), std::string::npos)
            << output;
        EXPECT_NE(output.find(c.shown), std::string::npos) << output;
    }
}

}  // namespace
