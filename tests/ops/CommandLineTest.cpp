// The server's command line as an administrator meets it: the help, the version, every mistake
// named in words, --check-config on good and bad files, and --hash-password from a pipe and from
// a terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Refusals.h"
#include "auth/Passwords.h"
#include "config/Config.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

// Runs the built server binary as a child process and judges it from outside, by exit status,
// stdout, stderr and log lines. Commands expected to end go through RunServer or, as tables of
// mistakes, through ExpectRefusals; starts expected to serve go through RunningServer, which
// listens on port 0 and logs into the fixture's temporary folder. Configuration files are written
// to that same folder, some of them built from the sample clinic with hashes replaced. Password
// entry at a terminal takes a path of its own, OnTerminal, because a pipe would not make the
// program prompt.
class CommandLineTest : public ::testing::Test {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so a missing binary is reported
    // once with its reason and not as a string of failed runs.
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the varnet-qserver binary of this build";
    }
    // GoogleTest builds a new fixture for every test, so file names such as server.log need to be
    // unique only within one test.
    TempDir m_dir{"ops"};
};

TEST_F(CommandLineTest, HelpDescribesEveryOptionWithItsDefaultOnStdout) {
    for (const char* flag : {"--help", "-h"}) {
        const RunResult ran = RunServer({flag});
        EXPECT_EQ(ran.status, 0) << flag;
        // Help that was asked for is a normal result: it goes to stdout with status 0, and a
        // single stray word on stderr fails the test.
        EXPECT_EQ(ran.err, "") << flag;
        for (const char* text :
             {"--config FILE", "built-in sample clinic", "--listen ADDR:PORT=127.0.0.1:7700",
              "--db FILE", "in memory", "--arrivals SEED:RATE", "--log-level", "=info",
              "--check-config FILE", "--hash-password", "--version", "report", "SIGTERM"}) {
            EXPECT_NE(ran.out.find(text), std::string::npos) << flag << " lacks " << text;
        }
    }
    // The subcommand has to notice --help before it insists on --db; a bare "report" ends with
    // status 2, as the table of mistakes below expects.
    const RunResult report = RunServer({"report", "--help"});
    EXPECT_EQ(report.status, 0);
    EXPECT_NE(report.out.find("--db FILE"), std::string::npos) << report.out;
}

TEST_F(CommandLineTest, VersionIsPrinted) {
    const RunResult ran = RunServer({"--version"});
    EXPECT_EQ(ran.status, 0);
    // The version macro is joined to its neighbours as a string literal, so it must be defined
    // with quotes. The whole output is compared, which means an extra line would fail too.
    EXPECT_EQ(ran.out, "varnet-qserver " VARNET_TEST_VERSION "\n");
}

// Each mistake: its exit status and the words of stderr that name it.
TEST_F(CommandLineTest, EveryMistakeIsNamedInWords) {
    // The file is valid JSON with one misspelled key, lcdAdress. It is used twice below, once to
    // serve and once with --check-config, as the two report the same mistake in different forms.
    const std::string badConfig = m_dir.Write(
        "bad.json",
        R"({"queues": [{"id": "01"}], "desks": [{"address": "0101", "name": "x", "lcdAdress": "1"}]})");
    ExpectRefusals({
        {{"--frobnicate"}, 2, {"--frobnicate", "--help"}},
        {{"--listen"}, 2, {"--listen"}},
        {{"--listen", "127.0.0.1"}, 2, {"--listen", "wants HOST:PORT"}},
        {{"--listen", "127.0.0.1:99999"}, 2, {"--listen", "\"99999\"", "from 0 to 65535"}},
        {{"--listen", "::1:7700"}, 2, {"--listen", "[::1]:PORT"}},
        // TEST-NET-1 is no address of this machine: the system refuses to bind it.
        {{"--listen", "192.0.2.1:0"}, 1, {"192.0.2.1:0", "Cannot assign requested address"}},
        {{"--log-level", "loud"}, 2, {"--log-level", "loud"}},
        {{"--arrivals", "many"}, 2, {"--arrivals", "SEED:RATE"}},
        {{"--config", "/nonexistent/clinic.json"},
         1,
         {"/nonexistent/clinic.json", "No such file or directory"}},
        // The serving server's start failure is a line of its log (logfmt, quotes escaped).
        {{"--config", badConfig},
         1,
         {"event=start_failed", "desks[0].lcdAdress", "did you mean \\\"lcdAddress\\\"?"}},
        {{"report"}, 2, {"--db"}},
        {{"report", "--db", "/nonexistent/clinic.db"},
         1,
         {"/nonexistent/clinic.db", "No such file or directory"}},
        {{"--check-config", badConfig}, 1, {badConfig, "desks[0].lcdAdress", "lcdAddress"}},
        {{"--check-config", "/nonexistent/clinic.json"}, 1, {"No such file or directory"}},
    });
}

TEST_F(CommandLineTest, AHostNameThatDoesNotResolveIsNamedWithTheResolversWords) {
    // The top-level name .invalid is reserved and never resolves, so the result does not depend on
    // which hosts exist.
    const RunResult ran = RunServer({"--listen", "no-such-host.invalid:0"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_NE(ran.err.find("no-such-host.invalid: "), std::string::npos) << ran.err;
    // A resolver failure has its own error codes and texts; this guards against reporting it with
    // the text of an unrelated system error.
    EXPECT_EQ(ran.err.find("No route to host"), std::string::npos) << ran.err;
}

TEST_F(CommandLineTest, APortInUseIsNamed) {
    RunningServer first;
    std::string error;
    // Port 0 lets the system pick a free port, which first.Port() then gives to the second server.
    // The first must still be running at that moment, hence the fatal assertion.
    ASSERT_TRUE(first.Start({"--listen", "127.0.0.1:0"}, m_dir.path() + "/first.log", error))
        << error;
    const RunResult second = RunServer({"--listen", "127.0.0.1:" + std::to_string(first.Port())});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;
}

TEST_F(CommandLineTest, ListensOnIpv6AndOnAHostName) {
    for (const char* listen : {"[::1]:0", "localhost:0"}) {
        RunningServer server;
        std::string error;
        ASSERT_TRUE(server.Start({"--listen", listen}, m_dir.path() + "/server.log", error))
            << listen << ": " << error;
        const std::string log = server.WaitForLog("event=listen");
        EXPECT_NE(log.find(std::string("event=listen addr=") +
                           (listen[0] == '[' ? "[::1]:" : "127.0.0.1:")),
                  std::string::npos)
            << log;
        // Checks for an orderly exit, and ends this server before the next turn uses the same log
        // path.
        EXPECT_EQ(server.Stop(), 0);
    }
}

TEST_F(CommandLineTest, CheckConfigSaysAValidFileIsValid) {
    const std::string good = m_dir.Write("good.json", R"({"queues": [{"id": "01"}]})");
    const RunResult ran = RunServer({"--check-config", good});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find(good + ": valid (1 queues, 0 workers, 0 desks)"), std::string::npos)
        << ran.out;
}

// docs/examples/clinic.json and the sample clinic keep the same demo passwords, which the docs
// print: a file with any of them is refused by the check and at start unless
// --allow-demo-passwords; a file whose workers and kiosks all have hashes of their own passes.
TEST_F(CommandLineTest, TheDemoPasswordsAreRefusedUnlessAllowed) {
    // One configuration is changed in two steps and written after each: first with only the
    // workers' hashes replaced, then with the kiosk's as well. Moving either Write changes which
    // demo passwords its file still holds.
    qserver::Config kioskOnly = qserver::SampleClinic();
    const std::string own = qserver::HashPassword("own password");
    for (qserver::WorkerConfig& worker : kioskOnly.workers) {
        worker.passwordHash = own;
    }
    const std::string kioskFile = m_dir.Write("kiosk.json", qserver::FormatConfig(kioskOnly));
    // This was the last demo secret left, since own.json is expected to pass without the flag.
    kioskOnly.kiosks.at(0).secretHash = own;
    const std::string ownFile = m_dir.Write("own.json", qserver::FormatConfig(kioskOnly));
    const std::string example = VARNET_EXAMPLE_CONFIG;
    ExpectRefusals({
        {{"--check-config", example},
         1,
         {example,
          "worker 1001, worker 1002, worker 1003, worker 1004, worker 9001, worker 9002 and "
          "kiosk K01 keep the sample clinic's demo passwords",
          "--hash-password", "--allow-demo-passwords"}},
        {{"--check-config", kioskFile}, 1, {kioskFile + ": kiosk K01 keeps the sample clinic's"}},
        {{"--listen", "127.0.0.1:0", "--config", example},
         1,
         {"event=start_failed", "kiosk K01 keep the sample clinic's demo passwords",
          "--allow-demo-passwords"}},
    });
    // The arguments of a run that must succeed, and text its stdout must contain. The file is
    // expected at args[1], which the failure message prints.
    struct Accepted {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Accepted& c : {
             Accepted{{"--check-config", example, "--allow-demo-passwords"},
                      example + ": valid (3 queues, 6 workers, 6 desks)"},
             Accepted{{"--check-config", ownFile}, ownFile + ": valid (3 queues, 6 workers"},
         }) {
        const RunResult ran = RunServer(c.args);
        EXPECT_EQ(ran.status, 0) << c.args[1] << ": " << ran.err;
        EXPECT_NE(ran.out.find(c.out), std::string::npos) << ran.out;
    }
    // Allowed, the server serves the file and logs every holder of a demo password.
    RunningServer server;
    std::string error;
    ASSERT_TRUE(
        server.Start({"--listen", "127.0.0.1:0", "--config", example, "--allow-demo-passwords"},
                     m_dir.path() + "/demo.log", error))
        << error;
    // Waits for the kiosk's line, then looks for a worker's in the same text, so the test relies
    // on worker 1001 being logged by then.
    const std::string log = server.WaitForLog("holder=\"kiosk K01\"");
    EXPECT_NE(log.find("event=demo_password holder=\"worker 1001\""), std::string::npos) << log;
    EXPECT_EQ(server.Stop(), 0);
}

// The site's language as --check-config reads it: each known tag passes, another is named.
TEST_F(CommandLineTest, CheckConfigReadsTheSitesLanguage) {
    for (const char* tag : {"zh-CN", "en", "zh", "cmn"}) {
        const std::string file =
            m_dir.Write("language.json",
                        std::string(R"({"language": ")") + tag + R"(", "queues": [{"id": "01"}]})");
        const RunResult ran = RunServer({"--check-config", file});
        EXPECT_EQ(ran.status, 0) << tag << ": " << ran.err;
    }
    const std::string wrong =
        m_dir.Write("wrong.json", R"({"language": "zh-TW", "queues": [{"id": "01"}]})");
    const RunResult ran = RunServer({"--check-config", wrong});
    EXPECT_EQ(ran.status, 1);
    // The message must read as file, then field, then what was expected, so that an administrator
    // can find the place from the one line.
    EXPECT_NE(ran.err.find(wrong + ": language: expected \"zh-CN\" or \"en\""), std::string::npos)
        << ran.err;
}

TEST_F(CommandLineTest, HashPasswordReadsALineFromAPipeAndRefusesAnEmptyOne) {
    const RunResult ran = RunServer({"--hash-password"}, "s3cret\n");
    ASSERT_EQ(ran.status, 0) << ran.err;
    ASSERT_EQ(ran.out.back(), '\n');
    // Only the newline that ends the output is cut off. Verifying against "s3cret" also proves
    // that the newline sent through the pipe was not hashed as part of the password.
    const std::string hash = ran.out.substr(0, ran.out.size() - 1);
    EXPECT_TRUE(qserver::VerifyPassword("s3cret", hash)) << hash;
    EXPECT_EQ(ran.err.find("assword:"), std::string::npos) << "no prompt on a pipe: " << ran.err;
    // A bare line end, no input at all and a Windows line end all count as an empty password. For
    // "\r\n" this holds only if the carriage return is dropped too.
    for (const char* input : {"\n", "", "\r\n"}) {
        const RunResult empty = RunServer({"--hash-password"}, input);
        EXPECT_EQ(empty.status, 1) << "input " << input;
        // Stdout stays empty on refusal, so a script that captures it does not take an error text
        // for a hash.
        EXPECT_EQ(empty.out, "");
        EXPECT_NE(empty.err.find("password"), std::string::npos) << empty.err;
    }
}

// The server on a pseudo-terminal: what it writes there and its exit status, after the lines
// typed are sent one by one, each once the prompt before it was written.
struct TerminalRun {
    std::string screen;
    // Stays -1 unless the program exits by itself; death by a signal also gives -1.
    int status = -1;
};

TerminalRun OnTerminal(const std::vector<std::string>& lines) {
    TerminalRun run;
    int master = -1;
    const std::string path = QServerBinary();
    // The child gets the new terminal as its stdin, stdout and stderr, so what it writes to either
    // output arrives mixed on master.
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), "--hash-password", static_cast<char*>(nullptr));
        // Reached only if execl failed. _exit leaves out the exit handlers and buffered output
        // copied from the test process, which must not run or be written twice.
        _exit(127);
    }
    // Collects output for up to ms milliseconds, polling in slices of 50 so the deadline is
    // checked even when nothing arrives.
    auto readFor = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            pollfd watch{master, POLLIN, 0};
            if (poll(&watch, 1, 50) > 0) {
                char buffer[512];
                const ssize_t got = read(master, buffer, sizeof buffer);
                // On Linux, reading the master fails once the child's side is closed, so an error
                // here is the usual end of output and not a test failure.
                if (got <= 0) {
                    return;
                }
                run.screen.append(buffer, static_cast<size_t>(got));
            }
        }
    };
    size_t prompts = 0;
    for (const std::string& line : lines) {
        // Waits for the next prompt (each ends with ": ").
        for (int turn = 0; turn < 100; ++turn) {
            // Recounts over the whole screen, as one read may end in the middle of a prompt. With
            // one line already sent, prompts is 1, so the second waits until two ": " are there.
            // After 100 turns, about five seconds of silence, the line is sent anyway and the
            // caller's checks decide.
            size_t count = 0;
            for (size_t at = run.screen.find(": "); at != std::string::npos;
                 at = run.screen.find(": ", at + 1)) {
                ++count;
            }
            if (count > prompts) {
                break;
            }
            readFor(50);
        }
        ++prompts;
        // The newline plays the Enter key. Sending only after the prompt matters: text typed
        // before the program turns echo off would appear on the screen and fail the echo check.
        if (write(master, (line + "\n").data(), line.size() + 1) < 0) {
            break;
        }
    }
    readFor(3000);
    int status = 0;
    // Comes before close(master), because closing the master hangs up the terminal and could kill
    // the child with SIGHUP before it exits with its own status.
    waitpid(pid, &status, 0);
    close(master);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST_F(CommandLineTest, HashPasswordOnATerminalAsksTwiceWithoutEcho) {
    const TerminalRun same = OnTerminal({"tErM1nal", "tErM1nal"});
    EXPECT_EQ(same.status, 0) << same.screen;
    EXPECT_NE(same.screen.find("New password: "), std::string::npos) << same.screen;
    EXPECT_NE(same.screen.find("The same password again: "), std::string::npos) << same.screen;
    EXPECT_EQ(same.screen.find("tErM1nal"), std::string::npos) << "echoed: " << same.screen;
    const size_t hash = same.screen.find("$y$");
    ASSERT_NE(hash, std::string::npos) << same.screen;
    std::string printed = same.screen.substr(hash);
    // A terminal normally turns "\n" into "\r\n" on output, so the hash is cut at whichever comes
    // first; a carriage return left on it would spoil the verification.
    printed = printed.substr(0, printed.find_first_of("\r\n"));
    EXPECT_TRUE(qserver::VerifyPassword("tErM1nal", printed)) << printed;

    const TerminalRun differ = OnTerminal({"first", "second"});
    EXPECT_EQ(differ.status, 1) << differ.screen;
    EXPECT_NE(differ.screen.find("differ"), std::string::npos) << differ.screen;
    // A refused entry must not print a hash, even of the first password typed.
    EXPECT_EQ(differ.screen.find("$y$"), std::string::npos) << differ.screen;

    // Two empty lines agree with each other, so this refusal has to come from the check for
    // emptiness and not from the comparison.
    const TerminalRun empty = OnTerminal({"", ""});
    EXPECT_EQ(empty.status, 1) << empty.screen;
    EXPECT_NE(empty.screen.find("empty password is refused"), std::string::npos) << empty.screen;
}

}  // namespace
