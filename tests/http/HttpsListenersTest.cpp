// The server's HTTP listeners over TLS (intake.tls, opsHttp.tls), against the real server process
// with an authority made for the run, through curl as another system would call them: the intake
// API and the operators' endpoint answer over HTTPS to a client that trusts the authority; a
// plain HTTP request to the TLS port gets no HTTP answer; a client that trusts another authority
// refuses the server before its request leaves it; the server refuses to start on TLS files it
// cannot use, naming the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "auth/Sha256.h"
#include "config/Config.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "support/TestPki.h"

namespace {

constexpr const char* kToken = "his-token-for-tls";
constexpr const char* kOpsToken = "ops-token-for-tls";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The program on PATH; empty when there is none.
std::string OnPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        const size_t end = folders.find(':', start);
        const std::string folder =
            folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = folder + "/" + program;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

// The sample clinic with an intake client and the operators' token, the listeners' TLS as given,
// written to dir; the file's path.
std::string WriteConfig(const TempDir& dir, const qserver::ListenerTlsConfig& intakeTls,
                        const qserver::ListenerTlsConfig& opsTls) {
    qserver::Config config = qserver::SampleClinic("en");
    qserver::IntakeClientConfig his;
    his.id = "his";
    his.tokenSha256 = qserver::Sha256Hex(kToken);
    his.queues = {"01"};
    config.intake.clients.push_back(his);
    config.intake.tls = intakeTls;
    config.opsHttp.tokenSha256 = qserver::Sha256Hex(kOpsToken);
    config.opsHttp.tls = opsTls;
    return dir.Write("clinic.json", qserver::FormatConfig(config));
}

class HttpsListeners : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
        curl = OnPath("curl");
        ASSERT_FALSE(curl.empty()) << "curl not found: install Debian's package 'curl'";
        const TlsServerOptions issued = pki.Issue("listener", {"localhost", "127.0.0.1"});
        files = {issued.certFile, issued.keyFile};
    }

    std::vector<std::string> ServerArgs(const std::string& configFile) const {
        return {"--config",
                configFile,
                "--allow-demo-passwords",
                "--listen",
                "127.0.0.1:0",
                "--db",
                dir.path() + "/q.db",
                "--intake",
                "127.0.0.1:0",
                "--http",
                "127.0.0.1:0"};
    }

    // Starts the server with TLS on both listeners; the ports from its log lines.
    void Start() {
        std::string error;
        ASSERT_TRUE(server.Start(ServerArgs(WriteConfig(dir, files, files)), LogFile(), error))
            << error;
        intakePort = PortOf("intake_listen");
        opsPort = PortOf("http_listen");
        ASSERT_NE(intakePort, 0);
        ASSERT_NE(opsPort, 0);
    }

    // The port of the log line of event (" addr=127.0.0.1:PORT").
    int PortOf(const std::string& event) const {
        const std::string log = server.WaitForLog("event=" + event);
        const size_t line = log.find("event=" + event);
        const size_t addr = log.find("addr=127.0.0.1:", line);
        return line == std::string::npos || addr == std::string::npos
                   ? 0
                   : std::atoi(log.c_str() + addr + std::string("addr=127.0.0.1:").size());
    }

    // curl with args, its answer's status line and headers (-i) and body on out.
    RunResult Curl(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-sS", "-i", "--max-time", "10"});
        return CServerProcess::Run(curl, args, "", 20000);
    }

    RunResult Register(const std::string& scheme, const std::string& ca,
                       const std::string& requestId) const {
        std::vector<std::string> args = {
            "-X",
            "POST",
            "-H",
            std::string("Authorization: Bearer ") + kToken,
            "-H",
            "Content-Type: application/json",
            "--data",
            R"({"name": "Ada", "queue": "01", "requestId": ")" + requestId + R"("})",
            scheme + "://127.0.0.1:" + std::to_string(intakePort) + "/intake/v1/tickets"};
        if (!ca.empty()) {
            args.insert(args.begin(), {"--cacert", ca});
        }
        return Curl(args);
    }

    std::string LogFile() const { return dir.path() + "/server.log"; }

    TempDir dir;
    TestPki pki;
    qserver::ListenerTlsConfig files;
    std::string curl;
    RunningServer server;
    int intakePort = 0;
    int opsPort = 0;
};

TEST_F(HttpsListeners, TheIntakeApiAndTheOperatorsEndpointAnswerOverTlsToAClientOfTheAuthority) {
    Start();
    EXPECT_TRUE(Contains(server.WaitForLog("intake_listen"), "clients=1 tls=on"));
    const RunResult created = Register("https", pki.CaFile(), "tls-1");
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_TRUE(Contains(created.out, "HTTP/1.1 201")) << created.out;
    EXPECT_TRUE(Contains(created.out, R"("state":"waiting")")) << created.out;
    // The same request again is the same ticket, over TLS as over plain HTTP.
    const RunResult replayed = Register("https", pki.CaFile(), "tls-1");
    EXPECT_TRUE(Contains(replayed.out, "HTTP/1.1 200")) << replayed.out;
    EXPECT_TRUE(Contains(replayed.out, "Idempotency-Replayed: true")) << replayed.out;

    const std::string ops = "https://127.0.0.1:" + std::to_string(opsPort);
    const RunResult health = Curl({"--cacert", pki.CaFile(), ops + "/healthz"});
    ASSERT_EQ(health.status, 0) << health.err;
    EXPECT_TRUE(Contains(health.out, "HTTP/1.1 200")) << health.out;
    const RunResult metrics =
        Curl({"--cacert", pki.CaFile(), "-H", std::string("Authorization: Bearer ") + kOpsToken,
              ops + "/metrics"});
    EXPECT_TRUE(Contains(metrics.out, "HTTP/1.1 200")) << metrics.out;
    EXPECT_TRUE(Contains(server.WaitForLog("http_listen"), "token=required tls=on"));
}

TEST_F(HttpsListeners, APlainRequestToATlsPortGetsNoHttpAnswerAndMakesNoTicket) {
    Start();
    const RunResult plain = Register("http", "", "plain-1");
    EXPECT_NE(plain.status, 0);
    EXPECT_FALSE(Contains(plain.out, "HTTP/")) << plain.out;
    const RunResult health = Curl({"http://127.0.0.1:" + std::to_string(opsPort) + "/healthz"});
    EXPECT_NE(health.status, 0);
    EXPECT_FALSE(Contains(health.out, "HTTP/")) << health.out;
    // The request key was never seen: over TLS it makes its ticket now (201, not a replay).
    const RunResult created = Register("https", pki.CaFile(), "plain-1");
    EXPECT_TRUE(Contains(created.out, "HTTP/1.1 201")) << created.out;
}

TEST_F(HttpsListeners, AClientOfAnotherAuthorityRefusesTheServerBeforeItsRequestLeaves) {
    Start();
    TestPki other("Another Hospital CA");
    const RunResult refused = Register("https", other.CaFile(), "other-ca-1");
    EXPECT_EQ(refused.status, 60) << refused.err;  // curl: the peer's certificate not trusted
    EXPECT_TRUE(Contains(refused.err, "certificate")) << refused.err;
    EXPECT_FALSE(Contains(refused.out, "HTTP/")) << refused.out;
    const RunResult created = Register("https", pki.CaFile(), "other-ca-1");
    EXPECT_TRUE(Contains(created.out, "HTTP/1.1 201")) << created.out;
}

TEST_F(HttpsListeners, AReloadKeepsTheFilesReadAtTheStart) {
    Start();
    // The files gone and the configuration naming others: the listener serves what it read.
    const TlsServerOptions next = pki.Issue("next", {"localhost", "127.0.0.1"});
    ASSERT_EQ(::unlink(files.keyFile.c_str()), 0);
    ASSERT_EQ(::unlink(files.certFile.c_str()), 0);
    WriteConfig(dir, {next.certFile, next.keyFile}, {next.certFile, next.keyFile});
    server.Signal(SIGHUP);
    const std::string log = server.WaitForLog("event=reload_needs_restart");
    EXPECT_TRUE(Contains(log, "changed=intake.tls,opsHttp.tls")) << log;
    const RunResult created = Register("https", pki.CaFile(), "after-reload");
    EXPECT_TRUE(Contains(created.out, "HTTP/1.1 201")) << created.out << created.err;
}

TEST_F(HttpsListeners, AKeyOtherUsersCanReadIsWarnedOf) {
    ASSERT_EQ(::chmod(files.keyFile.c_str(), 0644), 0);
    Start();
    const std::string log = server.WaitForLog("tls_key_readable");
    EXPECT_TRUE(Contains(log, "event=tls_key_readable file=" + files.keyFile)) << log;
}

// A start refused on a listener's TLS files: the log names the file.
struct RefusedStart {
    const char* name;
    bool onIntake;       // else on the operators' endpoint
    const char* broken;  // "key", "cert", "mismatch"
    const char* said;    // what the log says, besides the file's path
};

void PrintTo(const RefusedStart& c, std::ostream* out) {
    *out << c.name;
}

class HttpsListenersRefused : public HttpsListeners,
                              public ::testing::WithParamInterface<RefusedStart> {};

TEST_P(HttpsListenersRefused, TheStartIsRefusedNamingTheFile) {
    const RefusedStart& c = GetParam();
    qserver::ListenerTlsConfig tls = files;
    std::string named;
    if (std::string(c.broken) == "key") {
        tls.keyFile = dir.path() + "/missing.key";
        named = tls.keyFile;
    } else if (std::string(c.broken) == "cert") {
        tls.certFile = dir.path() + "/missing.pem";
        named = tls.certFile;
    } else {
        tls.keyFile = pki.Issue("another", {"localhost"}).keyFile;
        named = tls.keyFile;
    }
    const std::string config =
        c.onIntake ? WriteConfig(dir, tls, files) : WriteConfig(dir, files, tls);
    const RunResult run = RunServer(ServerArgs(config));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(Contains(run.err, c.onIntake ? "event=intake_failed" : "event=http_failed"))
        << run.err;
    EXPECT_TRUE(Contains(run.err, named)) << run.err;
    EXPECT_TRUE(Contains(run.err, c.said)) << run.err;
    EXPECT_FALSE(Contains(run.out, "listening on")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsListenersRefused,
    ::testing::Values(
        RefusedStart{"IntakeKeyMissing", true, "key", "No such file or directory"},
        RefusedStart{"IntakeCertificateMissing", true, "cert", "No such file or directory"},
        RefusedStart{"IntakeKeyOfAnotherCertificate", true, "mismatch", "do not match"},
        RefusedStart{"OperatorsKeyMissing", false, "key", "No such file or directory"}),
    [](const ::testing::TestParamInfo<RefusedStart>& info) { return info.param.name; });

// A tls member without one of its files is refused when the configuration is read.
TEST(ListenerTlsConfig, AMemberWithoutItsKeyIsRefusedNamingTheField) {
    struct Case {
        const char* json;
        const char* said;
    };
    const Case cases[] = {
        {R"({"queues":[{"id":"01"}],"intake":{"tls":{"certFile":"/x.pem"}}})",
         "intake.tls.keyFile: missing"},
        {R"({"queues":[{"id":"01"}],"opsHttp":{"tls":{"certFile":"","keyFile":"/k"}}})",
         "opsHttp.tls.certFile: expected the path of a PEM file"},
        {R"({"queues":[{"id":"01"}],"intake":{"tls":{"certFile":"/a","keyFile":"/b","ca":1}}})",
         "intake.tls.ca: unknown key"},
    };
    for (const Case& c : cases) {
        qserver::Config config;
        std::string error;
        EXPECT_FALSE(qserver::ParseConfig(c.json, config, error)) << c.json;
        EXPECT_TRUE(Contains(error, c.said)) << error;
    }
    // What FormatConfig writes reads back the same.
    qserver::Config written = qserver::SampleClinic("en");
    written.intake.tls = {"/etc/varnet/intake.pem", "/etc/varnet/intake.key"};
    qserver::Config read;
    std::string error;
    ASSERT_TRUE(qserver::ParseConfig(qserver::FormatConfig(written), read, error)) << error;
    EXPECT_EQ(read.intake.tls.certFile, "/etc/varnet/intake.pem");
    EXPECT_EQ(read.intake.tls.keyFile, "/etc/varnet/intake.key");
    EXPECT_FALSE(read.opsHttp.tls.Enabled());
}

}  // namespace
