// Desks against the real server process over TLS, with an authority and certificates made for
// the test run: a desk logs in over TLS; a desk that trusts another authority, or expects another
// name, refuses the server before any text leaves it; a plain desk at a server that requires TLS
// is closed and the refusal logged; a server that does not require it serves both; the server
// refuses to start on TLS settings it cannot use, naming what is wrong.
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/LoopDriver.h"
#include "support/TestPki.h"

namespace {

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The server started with args, its standard error kept in a file of the test's folder.
class TlsServer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
        ASSERT_FALSE(dir.path().empty());
        files = pki.Issue("server", {"localhost", "127.0.0.1"});
    }

    void Start(bool tlsOnly) {
        std::vector<std::string> args = {"--listen",           "127.0.0.1:0", "--db",
                                         dir.path() + "/q.db", "--tls-cert",  files.certFile,
                                         "--tls-key",          files.keyFile};
        if (tlsOnly) {
            args.push_back("--tls-only");
        }
        std::string error;
        ASSERT_TRUE(server.Start("/bin/sh", Wrapped(args), 5000, error)) << error;
    }

    // sh runs the server with its standard error appended to the log file.
    std::vector<std::string> Wrapped(const std::vector<std::string>& args) const {
        std::vector<std::string> wrapped = {"-c", "exec \"$0\" \"$@\" 2>>" + LogFile(),
                                            QServerBinary()};
        wrapped.insert(wrapped.end(), args.begin(), args.end());
        return wrapped;
    }
    std::string LogFile() const { return dir.path() + "/server.log"; }
    UINT Port() const { return static_cast<UINT>(server.Port()); }

    // Waits until the server's log holds part.
    bool LogShows(const std::string& part) {
        return RunLoopUntil([&] { return Contains(ReadFile(LogFile()), part); });
    }

    TempDir dir;
    TestPki pki;
    TlsServerOptions files;
    CServerProcess server;
};

TEST_F(TlsServer, ADeskLogsInOverTls) {
    Start(/*tlsOnly=*/true);
    RecordingWindow window;
    HostConnection desk;
    CCaller* caller = desk.AddCaller(window, "0101");
    const TlsClientOptions tls{pki.CaFile(), "localhost"};
    ASSERT_TRUE(desk.Connect(Port(), &tls)) << desk.ConnectError() << " " << desk.TlsError();
    EXPECT_TRUE(desk.Socket()->IsTls());
    ASSERT_TRUE(LogIn(caller, window, "1001"));
    EXPECT_TRUE(caller->IsLogin());
    EXPECT_TRUE(Contains(ReadFile(LogFile()), "plain=refused"));
}

struct RefusalCase {
    const char* name;
    bool otherAuthority;
    const char* serverName;
    const char* reason;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

class TlsServerRefused : public TlsServer, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TlsServerRefused, TheDeskRefusesTheServerAndNoTextLeaves) {
    const RefusalCase& c = GetParam();
    Start(/*tlsOnly=*/true);
    TestPki other("Another Clinic CA");
    RecordingWindow window;
    HostConnection desk;
    CCaller* caller = desk.AddCaller(window, "0101");
    const TlsClientOptions tls{c.otherAuthority ? other.CaFile() : pki.CaFile(), c.serverName};
    EXPECT_FALSE(desk.Connect(Port(), &tls));
    EXPECT_EQ(desk.ConnectError(), EKEYREJECTED);
    EXPECT_TRUE(Contains(desk.TlsError(), c.reason)) << desk.TlsError();
    // A log-in on the refused connection sends nothing: the password never leaves the desk.
    EXPECT_NE(caller->Login("1001", "demo1001", "Doctor"), 0u);
    DrainLoop();
    EXPECT_FALSE(caller->IsLogin());
    // The server sees the desk's alert and logs the refusal.
    EXPECT_TRUE(LogShows(" peer=127.0.0.1:"));
    EXPECT_TRUE(LogShows(" reason=\"TLS failed: "));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsServerRefused,
    ::testing::Values(
        RefusalCase{"AnotherAuthority", true, "localhost", "unable to get local issuer"},
        RefusalCase{"AnotherName", false, "queue.other-clinic.example", "hostname mismatch"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

TEST_F(TlsServer, APlainDeskAtATlsOnlyServerIsClosedAndTheRefusalLogged) {
    Start(/*tlsOnly=*/true);
    RecordingWindow window;
    HostConnection desk;
    CCaller* caller = desk.AddCaller(window, "0101");
    ASSERT_TRUE(desk.Connect(Port()));  // TCP: the server decides on the first byte
    caller->Login("1001", "demo1001", "Doctor");
    ASSERT_TRUE(RunLoopUntil([&] { return desk.SocketGone(); }));
    EXPECT_TRUE(LogShows(" reason=\"the peer began in plain text where TLS is required"));
}

TEST_F(TlsServer, AServerThatDoesNotRequireTlsServesPlainAndTlsDesks) {
    Start(/*tlsOnly=*/false);
    RecordingWindow plainWindow;
    RecordingWindow tlsWindow;
    HostConnection plain;
    HostConnection secure;
    CCaller* room1 = plain.AddCaller(plainWindow, "0101");
    CCaller* room2 = secure.AddCaller(tlsWindow, "0102");
    const TlsClientOptions tls{pki.CaFile(), "127.0.0.1"};
    ASSERT_TRUE(plain.Connect(Port()));
    ASSERT_TRUE(secure.Connect(Port(), &tls)) << secure.TlsError();
    EXPECT_FALSE(plain.Socket()->IsTls());
    EXPECT_TRUE(secure.Socket()->IsTls());
    ASSERT_TRUE(LogIn(room1, plainWindow, "1001"));
    ASSERT_TRUE(LogIn(room2, tlsWindow, "1002"));
    EXPECT_TRUE(Contains(ReadFile(LogFile()), " plain=served"));
    // Who still sends passwords in clear shows in the log, connection by connection.
    const std::string log = ReadFile(LogFile());
    EXPECT_TRUE(Contains(log, "transport=handshake")) << log;
    for (const char* transport : {"transport=plain", "transport=tls"}) {
        EXPECT_TRUE(LogShows(transport)) << transport << "\n" << ReadFile(LogFile());
    }
    // And log-in by log-in.
    const std::pair<const char*, const char*> logins[] = {
        {"event=login worker=1001 desk=0101 ", " transport=plain"},
        {"event=login worker=1002 desk=0102 ", " transport=tls"}};
    for (const auto& [login, transport] : logins) {
        ASSERT_TRUE(LogShows(login)) << login << "\n" << ReadFile(LogFile());
        const std::string now = ReadFile(LogFile());
        const size_t at = now.find(login);
        const std::string line = now.substr(at, now.find('\n', at) - at);
        EXPECT_NE(line.find(transport), std::string::npos) << line;
    }
}

TEST_F(TlsServer, TheConfigurationsTlsBlockServesTlsAndClosesAHandshakeThatNeverEnds) {
    const std::string config = dir.path() + "/clinic.json";
    std::ofstream(config)
        << R"({"queues": [{"id": "01", "name": "Internal"}], "tls": {"certFile": ")"
        << files.certFile << R"(", "keyFile": ")" << files.keyFile
        << R"(", "required": true, "handshakeTimeoutSeconds": 1}})";
    std::string error;
    ASSERT_TRUE(server.Start("/bin/sh", Wrapped({"--listen", "127.0.0.1:0", "--config", config}),
                             5000, error))
        << error;
    // A peer that connects and says nothing is closed after the second.
    RecordingWindow quietWindow;
    RecordingWindow deskWindow;
    HostConnection quiet;
    quiet.AddCaller(quietWindow, "0101");
    ASSERT_TRUE(quiet.Connect(Port()));  // plain TCP, never a byte
    ASSERT_TRUE(RunLoopUntil([&] { return quiet.SocketGone(); }, 5000));
    EXPECT_TRUE(LogShows("did not finish within 1000 ms"));
    // The same server takes a TLS desk.
    HostConnection desk;
    desk.AddCaller(deskWindow, "0102");
    const TlsClientOptions tls{pki.CaFile(), "localhost"};
    ASSERT_TRUE(desk.Connect(Port(), &tls)) << desk.TlsError();
    EXPECT_TRUE(desk.Socket()->IsTls());
}

TEST_F(TlsServer, SettingsTheServerCannotUseStopItWithTheReason) {
    const TlsServerOptions stranger = pki.Issue("stranger", {"stranger.test"});
    struct Case {
        std::vector<std::string> args;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {{"--tls-only"}, "--tls-only needs --tls-cert FILE and --tls-key FILE"},
        {{"--tls-cert", files.certFile}, "both a certificate file and a key file"},
        {{"--tls-cert", files.certFile, "--tls-key", dir.path() + "/none.key"}, "none.key"},
        {{"--tls-cert", files.certFile, "--tls-key", stranger.keyFile}, "key values mismatch"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = {
            "-c",   "exec \"$0\" \"$@\" 2>&1", QServerBinary(), "--listen", "127.0.0.1:0",
            "--db", dir.path() + "/q.db"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const RunResult ran = CServerProcess::Run("/bin/sh", args);
        const std::string& output = ran.out;
        EXPECT_NE(ran.status, 0);
        EXPECT_TRUE(Contains(output, c.reason)) << output;
        EXPECT_FALSE(Contains(output, "listening on")) << output;
    }
}

}  // namespace
