// The hall board's link to a server that requires TLS: with the clinic's CA file it connects and
// its display logs in; with another authority's it refuses the server and says why.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/TestPki.h"

// Each TLS test runs a real server with a certificate from a test authority, writes a board config
// naming that server's port, then starts the board through a shell with its output in a log file.
// The tests judge the board by polling that log and, for the display's login, by reading the event
// stream the board serves over HTTP. The order is fixed: the server's port is known only once it
// has started, and the board's own port is parsed from the log it has written. The command-line
// test needs no server and checks only output and exit status.
extern char** environ;

namespace {

// The board binary run with args, its output (stdout and stderr) in a file; stopped with SIGTERM.
class BoardProcess {
public:
    // The shell replaces itself through exec, so m_pid is the board's own process and SIGTERM
    // reaches it directly. Arguments are wrapped in single quotes and may hold spaces but no
    // single quote; the log path is unquoted and may hold neither.
    BoardProcess(const std::vector<std::string>& args, const std::string& log) : m_log(log) {
        std::string command = "VARNET_HALL_PASSWORD=demo9001 exec";
        for (const std::string& arg : args) {
            command += " '" + arg + "'";
        }
        command += " >" + log + " 2>&1";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        if (posix_spawn(&m_pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) !=
            0) {
            // With -1 the destructor signals nothing; kill(-1) would reach every process this user
            // may signal.
            m_pid = -1;
        }
    }
    ~BoardProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Waiting reaps the child and blocks until the board has really ended, while the
            // fixture's server and directory still exist.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    // A copy would signal and reap the same process a second time.
    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    // Waits up to timeoutMs for the output to hold part.
    bool Shows(const std::string& part, int timeoutMs = 5000) const {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // The whole log is read again on each pass, and the deadline is checked only after a
        // failed search, so even a timeout of 0 looks once.
        while (ReadFile(m_log).find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Tells only that the shell was spawned. A board that exits early still counts as running and
    // shows up as a timeout in Shows.
    bool Running() const { return m_pid > 0; }
    std::string Output() const { return ReadFile(m_log); }

private:
    pid_t m_pid = -1;
    std::string m_log;
};

// Reads the board's event stream of a display until a state says it is connected (its link up
// and its display's caller logged in); false when none did within timeoutMs.
bool DisplayConnected(UINT port, const std::string& display, int timeoutMs = 5000) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return false;
    }
    const std::string request =
        "GET /events/board/" + display + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the board into a failed send instead of a SIGPIPE
    // that would end the test program.
    bool connected = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                     static_cast<ssize_t>(request.size());
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The search covers everything received so far, so a marker split between two chunks is still
    // found.
    while (connected && received.find("\"connected\":true") == std::string::npos) {
        pollfd ready{fd, POLLIN, 0};
        char chunk[4096];
        // A quiet 50 ms gives -1, which only leads to another pass until the deadline; 0 means the
        // board closed the stream and ends the wait.
        const ssize_t got = ::poll(&ready, 1, 50) > 0 ? ::recv(fd, chunk, sizeof chunk, 0) : -1;
        if (got == 0 || std::chrono::steady_clock::now() > deadline) {
            connected = false;
        } else if (got > 0) {
            received.append(chunk, static_cast<size_t>(got));
        }
    }
    ::close(fd);
    return connected;
}

// The port of the board's pages, from its "board http://ADDR:PORT/board/<display>" line.
UINT BoardPort(const std::string& output) {
    const size_t line = output.find("board http://");
    const size_t colon = line == std::string::npos ? line : output.find(':', line + 13);
    return colon == std::string::npos ? 0 : static_cast<UINT>(std::stoul(output.substr(colon + 1)));
}

class BoardOverTls : public ::testing::Test {
protected:
    void SetUp() override {
#ifndef VARNET_BOARD_PATH
        FAIL() << "the board is not built (varnet-board)";
#endif
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
        // The board connects by IP address, so the certificate has to name that address as well as
        // the host name.
        const TlsServerOptions files = pki.Issue("server", {"localhost", "127.0.0.1"});
        std::string error;
        // Here $0 is the server binary and $@ its options; the shell is used only to append stderr
        // to server.log, which a test reads later.
        ASSERT_TRUE(server.Start("/bin/sh",
                                 {"-c", "exec \"$0\" \"$@\" 2>>" + dir.path() + "/server.log",
                                  QServerBinary(), "--listen", "127.0.0.1:0", "--tls-cert",
                                  files.certFile, "--tls-key", files.keyFile, "--tls-only"},
                                 5000, error))
            << error;
        config = dir.path() + "/board.json";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before a board opens it.
        std::ofstream(config) << R"({"server": "127.0.0.1:)" << server.Port()
                              << R"(", "bind": "127.0.0.1:0", "displays": [{"id": "hall",)"
                              << R"( "address": "0900", "workerId": "9001",)"
                              << R"( "passwordEnv": "VARNET_HALL_PASSWORD"}]})";
    }

    std::vector<std::string> Board(const std::string& caFile) const {
#ifdef VARNET_BOARD_PATH
        return {VARNET_BOARD_PATH, "--config", config, "--tls-ca", caFile};
#else
        (void)caFile;
        // No test body gets here, because SetUp has already failed in such a build.
        return {};
#endif
    }

    // Members are destroyed in reverse order, so the server goes before the directory that holds
    // its log.
    TempDir dir;
    TestPki pki;
    CServerProcess server;
    std::string config;
};

TEST_F(BoardOverTls, WithTheClinicsAuthorityTheBoardConnectsAndItsDisplayLogsIn) {
    BoardProcess board(Board(pki.CaFile()), dir.path() + "/board.log");
    ASSERT_TRUE(board.Running());
    ASSERT_TRUE(board.Shows("connected to the queue server 127.0.0.1")) << board.Output();
    const UINT port = BoardPort(board.Output());
    ASSERT_NE(port, 0u) << board.Output();
    // The log line proves only the link to the server; the display's login is seen in the event
    // stream.
    EXPECT_TRUE(DisplayConnected(port, "hall")) << board.Output();
    EXPECT_EQ(ReadFile(dir.path() + "/server.log").find(" refused: "), std::string::npos)
        << ReadFile(dir.path() + "/server.log");
}

TEST_F(BoardOverTls, WithAnotherAuthorityTheBoardRefusesTheServerAndSaysWhy) {
    TestPki other("Another Clinic CA");
    BoardProcess board(Board(other.CaFile()), dir.path() + "/board.log");
    ASSERT_TRUE(board.Running());
    EXPECT_TRUE(board.Shows("refused over TLS: certificate verify failed: unable to get local"))
        << board.Output();
    // Checked after the refusal has appeared, so the absence is not merely a board that has yet to
    // try.
    EXPECT_EQ(board.Output().find("connected to the queue server"), std::string::npos);
}

// The board's command line follows the server's conventions: --help and --version on stdout
// with status 0, a wrong line named on stderr with status 2 and a pointer to --help.
TEST(BoardCommandLine, HelpAndVersionOnStdoutAWrongLineOnStderr) {
#ifndef VARNET_BOARD_PATH
    FAIL() << "the board is not built (varnet-board)";
#else
    const RunResult help = CServerProcess::Run(VARNET_BOARD_PATH, {"--help"}, "", 10000);
    EXPECT_EQ(help.status, 0);
    for (const char* option : {"--config FILE", "--server HOST:PORT", "--bind", "--public-url",
                               "--tls-ca", "--version", "Exit status"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;
    }
    EXPECT_TRUE(help.err.empty()) << help.err;
    const RunResult version = CServerProcess::Run(VARNET_BOARD_PATH, {"--version"}, "", 10000);
    EXPECT_EQ(version.status, 0);
    EXPECT_NE(version.out.find('.'), std::string::npos) << version.out;
    // No arguments at all, an option without its value, and an unknown option after a valid one.
    const std::vector<std::vector<std::string> > wrong = {
        {}, {"--config"}, {"--config", "board.json", "--frobnicate"}};
    for (const auto& args : wrong) {
        const RunResult ran = CServerProcess::Run(VARNET_BOARD_PATH, args, "", 10000);
        EXPECT_EQ(ran.status, 2) << ran.err;
        EXPECT_TRUE(ran.out.empty()) << ran.out;
        EXPECT_NE(ran.err.find("varnet-board --help"), std::string::npos) << ran.err;
    }
#endif
}

}  // namespace
