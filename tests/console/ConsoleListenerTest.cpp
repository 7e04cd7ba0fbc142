// Where the console may listen, and its cookie over HTTPS, against the real server process: beyond
// loopback only with TLS or the operator's console.allowPlainHttp (the server refuses to start
// otherwise, saying why); over TLS (console.tls, an authority made for the run) the session cookie
// is Secure with the __Host- prefix, and a plain request to the port gets no HTTP answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "auth/Passwords.h"
#include "config/Config.h"
#include "console/ConsoleHttp.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace qserver {
namespace {

// WriteConfig stores only the hash of this password, and the log-in test pastes it unescaped into
// a JSON body, so it must hold no quote or backslash.
constexpr const char* kPassword = "admin-password-1";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Asks ListenProblem directly, without a server. An empty answer means the address may be used,
// any other text is the reason for refusing it.
TEST(ConsoleListenerTest, BeyondLoopbackOnlyWithTlsOrThePlainHttpTheOperatorAllows) {
    struct Case {
        const char* address;
        bool tls;
        bool allowPlainHttp;
        bool refused;
    };
    const Case cases[] = {
        {"127.0.0.1", false, false, false}, {"::1", false, false, false},
        {"0.0.0.0", false, false, true},    {"10.1.2.3", false, false, true},
        {"::", false, false, true},         {"0.0.0.0", true, false, false},
        {"10.1.2.3", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ConsoleConfig config;
        config.allowPlainHttp = c.allowPlainHttp;
        const std::string problem = ConsoleHttp::ListenProblem(
            c.address, config, c.tls, std::string("--console ") + c.address + ":7443");
        EXPECT_EQ(!problem.empty(), c.refused) << problem;
        if (c.refused) {
            // The text handed in as the last argument has to lead the message, so the operator
            // sees which option is meant.
            EXPECT_TRUE(Contains(problem, std::string("--console ") + c.address + ":7443: "))
                << problem;
            EXPECT_TRUE(Contains(problem, "console.allowPlainHttp")) << problem;
        }
    }
}

class ConsoleServerTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so a missing binary gives
    // this one message.
    void SetUp() override { ASSERT_FALSE(QServerBinary().empty()) << "the server is not built"; }

    // Writes a sample clinic that starts without --allow-demo-passwords: each worker and kiosk
    // gets a hash of its own, for example of "worker-1001". An empty tls leaves the console plain.
    std::string WriteConfig(const ListenerTlsConfig& tls) {
        Config config = SampleClinic("en");
        for (WorkerConfig& worker : config.workers) {
            worker.passwordHash = HashPassword("worker-" + worker.id);
        }
        for (KioskConfig& kiosk : config.kiosks) {
            kiosk.secretHash = HashPassword("kiosk-" + kiosk.id);
        }
        config.console.accounts.push_back({"admin", "administrator", HashPassword(kPassword)});
        config.console.tls = tls;
        return m_dir.Write("clinic.json", FormatConfig(config));
    }

    // A fixture member outlives the test body's locals, so the configuration and server.log stay
    // in place until the RunningServer there is gone.
    TempDir m_dir;
};

TEST_F(ConsoleServerTest, APlainConsoleBeyondLoopbackStopsTheStartSayingWhy) {
    // The other listener stays on loopback, so only the console's address can be what stops the
    // start.
    const RunResult refused = RunServer(
        {"--config", WriteConfig({}), "--listen", "127.0.0.1:0", "--console", "0.0.0.0:0"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(Contains(refused.err, "event=start_failed")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "--console 0.0.0.0:0: the console would take passwords"))
        << refused.err;
}

TEST_F(ConsoleServerTest, OverTlsTheCookieIsSecureWithTheHostPrefix) {
    TestPki pki;
    const TlsServerOptions issued = pki.Issue("console", {"localhost", "127.0.0.1"});
    RunningServer server;
    std::string error;
    ASSERT_TRUE(server.Start({"--config", WriteConfig({issued.certFile, issued.keyFile}),
                              "--listen", "127.0.0.1:0", "--console", "0.0.0.0:0"},
                             m_dir.path() + "/server.log", error))
        << error;
    const std::string log = server.WaitForLog("event=console_listen");
    ASSERT_TRUE(Contains(log, "tls=on")) << log;
    // The search starts at the console's own event, as another listener's line may carry an addr=
    // too; 5 is the length of "addr=".
    const size_t addr = log.find("addr=", log.find("event=console_listen")) + 5;
    const std::string port =
        log.substr(log.find(':', addr) + 1, log.find(' ', addr) - log.find(':', addr) - 1);
    const std::string origin = "https://127.0.0.1:" + port;
    const RunResult login = CServerProcess::Run(
        "/usr/bin/curl",
        {"-sS", "-i", "--max-time", "10", "--cacert", pki.CaFile(), "-H", "Origin: " + origin,
         "--data", std::string(R"({"name": "admin", "password": ")") + kPassword + R"("})",
         origin + "/console/login"},
        "", 20000);
    // Status 0 shows that the certificate was accepted, but curl also returns it for an HTTP
    // error, hence the separate check for 200.
    ASSERT_EQ(login.status, 0) << login.err;
    EXPECT_TRUE(Contains(login.out, "HTTP/1.1 200")) << login.out;
    EXPECT_TRUE(Contains(login.out, "Set-Cookie: __Host-varnet_console="));
    // Browsers accept a __Host- cookie only with Secure and Path=/, so the path cannot be narrowed
    // to the console here.
    EXPECT_TRUE(Contains(login.out, "; Path=/; Secure; HttpOnly; SameSite=Strict")) << login.out;
    const RunResult plain = CServerProcess::Run(
        "/usr/bin/curl",
        {"-sS", "-i", "--max-time", "5", "http://127.0.0.1:" + port + "/console/login"}, "", 20000);
    // With -i any status line would be in the output, so even a redirect or an error page sent in
    // plain HTTP would fail these two checks.
    EXPECT_NE(plain.status, 0);
    EXPECT_FALSE(Contains(plain.out, "HTTP/")) << plain.out;
    server.Stop();
}

}  // namespace
}  // namespace qserver
