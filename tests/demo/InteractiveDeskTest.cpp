// The interactive desk in tmux against the real server: each key is checked on the screen; over
// TLS it logs in the same way, and it refuses a server whose certificate it does not accept; it
// carries on through a restart of the server. The first test runs on IPv6 loopback: the server
// listens on [::1] and the desk connects to "[::1]:PORT" (the other suites use IPv4).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "support/ErrorCodeText.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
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
        ASSERT_EQ(std::system("command -v tmux >/dev/null 2>&1"), 0)
            << "tmux is not installed (Debian package tmux, see tools/install-deps)";
        ASSERT_FALSE(m_directory.path().empty());
    }

    // Starts the server on host with serverArgs added, then the desk at address with deskArgs
    // added, in tmux, connecting to host ("127.0.0.1", or "[::1]" for IPv6); when the desk ends,
    // its exit status stays on the screen.
    void Start(const std::vector<std::string>& serverArgs = {}, const std::string& deskArgs = "",
               const std::string& address = "0101", const std::string& host = "127.0.0.1") {
        m_host = host;
        m_serverArgs = serverArgs;
        ASSERT_TRUE(StartServer(0));
        m_port = m_server.Port();
        m_tmux = "tmux -u -L varnet-desk-test-" + std::to_string(getpid());
        const std::string desk = std::string("env LANG=C.UTF-8 LC_ALL=C.UTF-8 TERM=xterm ") +
                                 DeskCommand(address) + deskArgs + "; echo EXIT=$?; sleep 60";
        ASSERT_EQ(
            std::system((m_tmux + " new-session -d -s desk -x 150 -y 50 '" + desk + "'").c_str()),
            0);
    }
    // The server on port (0: any) with its database in the test's folder, the arguments of Start.
    bool StartServer(int port) {
        std::vector<std::string> args = {"--listen",   m_host + ":" + std::to_string(port),
                                         "--db",       m_directory.path() + "/clinic.db",
                                         "--arrivals", "11:120"};
        args.insert(args.end(), m_serverArgs.begin(), m_serverArgs.end());
        std::string error;
        const bool started = m_server.Start(QServerBinary(), args, 10000, error);
        EXPECT_TRUE(started) << error;
        return started;
    }
    std::string DeskCommand(const std::string& address = "0101") const {
        return std::string(VARNET_DESK_PATH) + " --connect " + m_host + ":" +
               std::to_string(m_port) + " --address " + address + " --user 1001";
    }

    void TearDown() override {
        if (!m_tmux.empty()) {
            std::system((m_tmux + " kill-server 2>/dev/null").c_str());
        }
        m_server.Stop(3000);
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

    // Waits until the screen no longer matches pattern; returns the screen.
    std::string WaitUntilGone(const std::string& pattern) {
        const std::regex gone(pattern);
        std::string screen;
        for (int turn = 0; turn < 80; ++turn) {
            screen = Screen();
            if (!std::regex_search(screen, gone)) {
                return screen;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "the screen kept showing " << pattern << ":\n" << screen;
        return screen;
    }

    CServerProcess m_server;
    std::string m_tmux;
    std::string m_host = "127.0.0.1";
    TempDir m_directory;
    std::vector<std::string> m_serverArgs;
    int m_port = 0;
};

// Over IPv6: the server listens on [::1] and the desk connects to "[::1]:PORT".
TEST_F(InteractiveDeskTest, LogsInCallsServesPausesAndLogsOff) {
    Start({}, "", "0101", "[::1]");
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
    // The announcement and its LED line follow the call's "Sound": they may come in the next
    // redraw.
    WaitFor("Last announcement: Number (Internal|Children) " + id +
            " \\| Visitor \\d+ \\| please go to Consulting room one");
    WaitFor("LED 11: " + id + " Visitor");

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
    const std::string screen = WaitFor("Error " + CodeText(SERVER_ERROR_BAD_CREDENTIALS) + ": ");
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

// The server goes away while the doctor serves a patient: the title shows the reconnect line, and
// once the server is back on its database the desk is logged in again by itself, with the patient
// still in service.
TEST_F(InteractiveDeskTest, ShowsTheReconnectLineAndCarriesOnAfterTheServerRestarts) {
    Start();
    WaitFor("Password for 1001");
    Keys("demo1001 Enter");
    WaitFor(R"(01 Internal medicine: [1-9]\d* waiting, open)");
    Keys("c");
    std::string screen = WaitFor(R"(Current: ([A-C]\d+) Visitor \d+ \[called\])");
    std::smatch current;
    ASSERT_TRUE(std::regex_search(screen, current, std::regex(R"(Current: ([A-C]\d+))")));
    const std::string id = current[1];
    Keys("b");
    WaitFor("Current: " + id + R"( Visitor \d+ \[in service\])");

    ASSERT_EQ(m_server.Stop(5000), 0);
    screen = WaitFor(R"(reconnecting \(attempt \d+, next in \d+\.\d s\))");
    EXPECT_NE(screen.find("the server is shutting down"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("EXIT="), std::string::npos) << "the desk ended:\n" << screen;
    ASSERT_TRUE(StartServer(m_port));
    screen = WaitFor("logged in again \\(resumed, no password needed\\)");
    EXPECT_NE(screen.find("Dr. Wang (1001) at Consulting room one"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Current: " + id), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Password for 1001"), std::string::npos) << screen;
    Keys("e");
    screen = WaitFor("Current: none");
    EXPECT_NE(screen.find("Done: " + id), std::string::npos) << screen;
}

// A prompt takes every key until Enter or Esc: a word typed at it reaches no command key, and
// what it asks for is what it says.
TEST_F(InteractiveDeskTest, APromptTakesEveryKeyAndSaysWhatItWants) {
    Start();
    WaitFor("Password for 1001");
    Keys("demo1001 Enter");
    WaitFor(R"(03 Paediatrics: \d+ waiting, open)");
    Keys("s");
    WaitFor(R"(Queue id to open or close \(01, 03; Esc: cancel\))");
    Keys("clc");  // c would call, l would log off
    WaitFor(R"(Queue id to open or close .*: clc)");
    Keys("Escape");
    std::string screen = WaitUntilGone("Queue id to open or close");
    EXPECT_NE(screen.find("Current: none"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("not logged in"), std::string::npos) << screen;
    Keys("s");
    WaitFor("Queue id to open or close");
    Keys("07 Enter");
    WaitFor("this desk serves no queue 07 \\(it serves 01, 03\\)");
    Keys("s");
    WaitFor("Queue id to open or close");
    Keys("03 Enter");
    // The y/n question takes the key itself: a key that is no answer leaves it asking, n leaves
    // the queue open, y closes it, each without Enter.
    WaitFor(R"(Close queue 03\? \(y/n\))");
    Keys("x");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    screen = WaitFor(R"(Close queue 03\? \(y/n\))");
    Keys("n");
    screen = WaitUntilGone(R"(Close queue 03\?)");
    EXPECT_NE(screen.find("waiting, open"), std::string::npos) << screen;
    Keys("s");
    WaitFor("Queue id to open or close");
    Keys("03 Enter");
    WaitFor(R"(Close queue 03\? \(y/n\))");
    Keys("y");
    WaitFor(R"(03 Paediatrics: \d+ waiting, closed)");
    Keys("a");
    WaitFor("nobody to call again");
}

// The server logs the desk off when its desk leaves the configuration (a reload): the desk drops
// its worker, its patient and its announcement and asks for the password again; once the desk is
// back in the configuration, that password logs it in.
TEST_F(InteractiveDeskTest, ReturnsToTheLogInPromptWhenTheServerLogsItOff) {
    qserver::Config clinic = qserver::SampleClinic();
    const std::string config = m_directory.path() + "/clinic.json";
    WriteFile(config, qserver::FormatConfig(clinic));
    // The sample clinic's workers, with its demo passwords.
    Start({"--config", config, "--allow-demo-passwords"});
    WaitFor("Password for 1001");
    Keys("demo1001 Enter");
    WaitFor(R"(01 Internal medicine: [1-9]\d* waiting, open)");
    Keys("c");
    WaitFor(R"(Current: [A-C]\d+ Visitor \d+ \[called\])");
    WaitFor("Last announcement: ");

    std::vector<qserver::DeskConfig> desks;
    for (const qserver::DeskConfig& desk : clinic.desks) {
        if (desk.address != "0101") {
            desks.push_back(desk);
        }
    }
    std::swap(clinic.desks, desks);
    WriteFile(config, qserver::FormatConfig(clinic));
    kill(m_server.Pid(), SIGHUP);
    std::string screen = WaitFor("Error " + CodeText(SERVER_ERROR_NOT_LOGGED_IN) +
                                 ": logged off: the desk 0101 was removed from the configuration");
    screen = WaitFor("Password for 1001");
    EXPECT_NE(screen.find("Varnet desk 0101 | not logged in"), std::string::npos) << screen;
    EXPECT_NE(screen.find("logged off by the server: log in again"), std::string::npos) << screen;
    for (const char* stale : {"Dr. Wang (1001)", "Current:", "Last announcement", "LED 11"}) {
        EXPECT_EQ(screen.find(stale), std::string::npos) << stale << " stayed:\n" << screen;
    }

    std::swap(clinic.desks, desks);
    WriteFile(config, qserver::FormatConfig(clinic));
    kill(m_server.Pid(), SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the reload is asynchronous
    Keys("demo1001 Enter");
    screen = WaitFor(R"(Dr\. Wang \(1001\) at Consulting room one)");
    EXPECT_EQ(screen.find("Password for 1001"), std::string::npos) << screen;
}

// A desk set to another code page than the server's names says so on its screen, from the code
// page the server's log-in answer gives; the server's own code page shows the names.
TEST_F(InteractiveDeskTest, SaysWhenItsCodePageIsNotTheServers) {
    const qserver::Config clinic = qserver::SampleClinic("zh");
    // As the Chinese screen names the worker at the desk: 王建国（1001）在一号诊室.
    const std::string worker = clinic.workers.at(0).name +
                               "\xef\xbc\x88"
                               "1001\xef\xbc\x89";
    struct Case {
        const char* codePage;
        bool mismatch;
    };
    for (const Case& c : {Case{"65001", true}, Case{"936", false}}) {
        SCOPED_TRACE(c.codePage);
        Start({"--sample", "zh"}, std::string(" --codepage ") + c.codePage);
        WaitFor("Password for 1001");
        Keys("demo1001 Enter");
        const std::string screen = WaitFor("\xe5\xbc\x80\xe6\x94\xbe");  // 开放: a queue is open
        // 代码页不一致: the line in the site's language, naming both code pages and the cure.
        const std::string warning =
            "\xe4\xbb\xa3\xe7\xa0\x81\xe9\xa1\xb5\xe4\xb8\x8d\xe4\xb8\x80\xe8\x87\xb4";
        EXPECT_EQ(screen.find(warning) != std::string::npos, c.mismatch) << screen;
        for (const char* named : {"936 (GBK)", "65001 (UTF-8)", "--codepage 936"}) {
            EXPECT_EQ(screen.find(named) != std::string::npos, c.mismatch) << named << screen;
        }
        EXPECT_EQ(screen.find(worker) != std::string::npos, !c.mismatch) << screen;
        TearDown();
    }
}

// The desk's screens are in --language, else in the site's language that the server's log-in
// answer gives (English before it): the title, the tables, the current client and the keys, with
// no English word of the desk's own left on a Chinese screen.
TEST_F(InteractiveDeskTest, ShowsItsScreensInTheSitesLanguageOrItsOwn) {
    const qserver::Config zh = qserver::SampleClinic("zh");
    const std::string wang = zh.workers.at(0).name;
    const std::string room = zh.desks.at(0).callName;
    const std::string chinese = "Varnet \xe5\x8f\xab\xe5\x8f\xb7\xe5\x8f\xb0 0101";  // 叫号台
    const std::string chineseKeys = "c \xe5\x8f\xab\xe5\x8f\xb7  a \xe9\x87\x8d\xe5\x91\xbc";
    struct Case {
        std::vector<std::string> server;
        std::string desk;
        std::string prompt;   // before the log-in
        std::string title;    // after it
        std::string keys;     // the first line of keys
        std::string current;  // the current client's line begins so
        bool chineseScreen;
    };
    const Case cases[] = {
        {{"--sample", "zh"},
         "",
         "Password for 1001",
         chinese + " | " + wang +
             "\xef\xbc\x88"
             "1001\xef\xbc\x89\xe5\x9c\xa8" +
             room,
         chineseKeys,
         "\xe5\xbd\x93\xe5\x89\x8d\xef\xbc\x9a",
         true},  // 当前：
        {{"--sample", "zh"},
         " --language en",
         "Password for 1001",
         "Varnet desk 0101 | " + wang + " (1001) at " + room,
         "c call  a call again",
         "Current:",
         false},
        {{},
         " --language zh-CN",
         "1001 \xe7\x9a\x84\xe5\xaf\x86\xe7\xa0\x81",  // 的密码
         chinese + " | Dr. Wang\xef\xbc\x88"
                   "1001\xef\xbc\x89\xe5\x9c\xa8"
                   "Consulting room one",
         chineseKeys,
         "\xe5\xbd\x93\xe5\x89\x8d\xef\xbc\x9a",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desk);
        Start(c.server, c.desk);
        WaitFor(std::regex_replace(c.prompt, std::regex(R"([()])"), R"(\$&)"));
        Keys("demo1001 Enter");
        WaitFor(R"(01 [^\n]*?(: |\xef\xbc\x9a)[1-9]\d* )");  // somebody waits in queue 01
        Keys("c");
        const std::string screen = WaitFor("LED 11");
        for (const std::string& shown : {c.title, c.keys, c.current}) {
            EXPECT_NE(screen.find(shown), std::string::npos) << shown << "\n" << screen;
        }
        if (c.chineseScreen) {
            // The desk's own words; the server's (the clinic's state words, its errors) are the
            // server's to translate.
            for (const char* english :
                 {"Current:", "Done:", "waiting:", " waiting, open", "Last announcement", "Index",
                  "called]", "c call", "logged in"}) {
                EXPECT_EQ(screen.find(english), std::string::npos) << english << "\n" << screen;
            }
        }
        TearDown();
    }
}

// The desk asks the server about its address before it asks for the password.
TEST_F(InteractiveDeskTest, AnUnknownDeskAddressIsReportedBeforeThePassword) {
    Start({}, "", "0999");
    const std::string screen = WaitFor("EXIT=2");
    EXPECT_NE(screen.find("has no desk with the address 0999"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("Password for"), std::string::npos) << screen;
}

}  // namespace
