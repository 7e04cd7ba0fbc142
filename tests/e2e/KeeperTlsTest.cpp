// The link keeper over TLS against the real server that requires it: with the right authority
// the desk connects and logs in; with another authority every attempt is refused with the
// certificate's reason, and the keeper goes on trying, never sending a text in the clear.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/LinkWindow.h"
#include "support/LoopDriver.h"
#include "support/TestPki.h"

namespace {

// Runs a link keeper against a server process started with --tls-only, changing only the authority
// file the keeper is given. SetUp issues the server's certificate from the fixture's own authority
// and starts the server; Keeper() then builds a keeper with one desk and leaves that desk in the
// shared member for the test to read. Each test starts its keeper and runs the loop until the desk
// or the recorded link events show the outcome.
class KeeperTls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
        const TlsServerOptions files = pki.Issue("server", {"localhost", "127.0.0.1"});
        std::string error;
        ASSERT_TRUE(
            server.Start(QServerBinary(),
                         {"--listen", "127.0.0.1:0", "--db", dir.path() + "/q.db", "--tls-cert",
                          files.certFile, "--tls-key", files.keyFile, "--tls-only"},
                         5000, error))
            << error;
    }

    std::unique_ptr<CLinkKeeper> Keeper(const std::string& caFile) {
        LinkKeeperSettings settings;
        // The server listens on port 0, so the real port is known only once SetUp has started it.
        settings.servers.push_back(ServerAddress{"127.0.0.1", static_cast<UINT>(server.Port())});
        settings.backoff = {20, 100, 2.0, 0.0};
        settings.tls = TlsClientOptions{caFile, ""};
        auto keeper = std::make_unique<CLinkKeeper>(&window, settings);
        KeptCallerOptions options;
        options.phyAddr = "0101";
        options.window = &deskWindow;
        desk = keeper->AddCaller(options);
        return keeper;
    }

    TestPki pki;
    TempDir dir;
    CServerProcess server;
    // The keeper is given pointers to these; as fixture members they outlive the keeper, which is
    // local to each test.
    LinkWindow window, deskWindow;
    CKeptCaller* desk = nullptr;
};

TEST_F(KeeperTls, TheDeskLogsInOverTlsWithTheRightAuthority) {
    auto keeper = Keeper(pki.CaFile());
    keeper->Start();
    ASSERT_TRUE(RunLoopUntil([&] { return desk->Caller() != nullptr; }, 5000));
    keeper->Login(desk, "1001", "demo1001", "Doctor");
    ASSERT_TRUE(
        RunLoopUntil([&] { return desk->GetSession() == CKeptCaller::Session::LoggedIn; }, 5000));
    EXPECT_EQ(desk->Caller()->GetUserNameA(), "Dr. Wang");
}

TEST_F(KeeperTls, AnotherAuthorityIsRefusedAtEveryAttemptWithItsReason) {
    TestPki other("Another CA");
    auto keeper = Keeper(other.CaFile());
    keeper->Start();
    ASSERT_TRUE(RunLoopUntil(
        [&] {
            int refused = 0;
            for (const LinkRecord& record : window.links) {
                // Adds 1 only when both conditions hold. The count restarts from 0 at each poll,
                // so a record is never counted twice.
                refused += record.code == LINK_RETRYING && record.error == EKEYREJECTED;
            }
            return refused >= 3;
        },
        5000));
    // Goes through every record, so a single connection among the refusals fails the test.
    for (const LinkRecord& record : window.links) {
        EXPECT_NE(record.code, LINK_CONNECTED);
        if (record.code == LINK_RETRYING) {
            EXPECT_NE(record.message.find("certificate verify failed"), std::string::npos)
                << record.message;
        }
    }
    EXPECT_EQ(desk->Caller(), nullptr) << "no caller is made without a connection";
}

}  // namespace
