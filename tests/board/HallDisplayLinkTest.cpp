// A hall display on the board's link keeper, against a server the test plays on a loopback
// socket: the display logs in with its password when the link comes up; after a drop the keeper
// resumes it by token and the password is not sent again; a refused resume has the display log
// in with the password at once; after a takeover by another desk it waits for the next
// connection, and logs in with the password there.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "HallDisplay.h"
#include "session/KeeperTestKit.h"
#include "support/ErrorCodeText.h"
#include "support/LoopDriver.h"

namespace board {
namespace {

const char kToken[] = "0123456789abcdef0123456789abcdef";
const char kNextToken[] = "fedcba9876543210fedcba9876543210";
const char kCallMsg[] = "/CallerAddr 0900 /Data CallMsg/QClientsCount 0";

class NoPages : public HallDisplay::Observer {
public:
    void OnCallHeard(HallDisplay&, const Call&) override {}
    void OnChanged(HallDisplay&) override {}
    void OnVisitClosed(HallDisplay&, const std::string&, const std::string&) override {}
};

class HallDisplayLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        LinkKeeperSettings settings;
        settings.servers.push_back(ServerAddress{"127.0.0.1", listener.Port()});
        settings.backoff = {5, 20, 2.0, 0.0};
        keeper = std::make_unique<CLinkKeeper>(&host, settings);
        DisplaySettings display;
        display.id = "hall";
        display.address = "0900";
        display.workerId = "9001";
        display.password = "pw9001";
        hall = std::make_unique<HallDisplay>(display, *keeper, 6, 1000, NameMasking::Middle, pages);
        // As the board does: a link that comes up logs the display in.
        host.onLink = [this](const LinkRecord& record) {
            if (record.code == LINK_CONNECTED) {
                hall->LogIn();
            }
        };
        keeper->Start();
    }
    void TearDown() override {
        keeper.reset();  // before the display, its callers' host window
    }

    std::unique_ptr<ScriptedPeer> Accept() {
        return listener.Accept([] { CEventLoop::Current().RunOnce(2); });
    }

    // Runs the loop until the peer read a text with the command word, which it returns (empty
    // when none came within timeoutMs); every text read is kept in seen.
    CString Await(ScriptedPeer& peer, const char* command, int timeoutMs = 3000) {
        CString found;
        RunLoopUntil(
            [&] {
                for (const CString& text : peer.ReadAll(0)) {
                    seen.push_back(text);
                    if (found.IsEmpty() && GetStrValue(text, "/Cmd") == command) {
                        found = text;
                    }
                }
                return !found.IsEmpty();
            },
            timeoutMs);
        return found;
    }

    // Answers the log-in with token and waits until the display is live.
    void LogInAnswered(ScriptedPeer& peer, const char* token) {
        peer.SendText(LoginAnswer("0900", "9001", token));
        peer.SendText(kCallMsg);
        EXPECT_TRUE(RunLoopUntil([&] { return hall->IsLive(); }));
    }

    // A connection on which the display logs in with its password; the answer carries kToken.
    std::unique_ptr<ScriptedPeer> LoggedIn() {
        auto peer = Accept();
        EXPECT_TRUE(peer);
        if (peer) {
            const CString login = Await(*peer, "Login");
            EXPECT_EQ(GetStrValue(login, "/UserId"), "9001");
            EXPECT_EQ(GetStrValue(login, "/Password"), "pw9001");
            EXPECT_EQ(GetStrValue(login, "/CallerStyle"), "Display");
            LogInAnswered(*peer, kToken);
        }
        return peer;
    }

    int PasswordsSent() const {
        int count = 0;
        for (const CString& text : seen) {
            count += text.Find("pw9001") >= 0 ? 1 : 0;
        }
        return count;
    }

    TestListener listener;
    LinkWindow host;
    NoPages pages;
    std::unique_ptr<HallDisplay> hall;
    std::unique_ptr<CLinkKeeper> keeper;  // destroyed first
    std::vector<CString> seen;            // every text the test's server read
};

TEST_F(HallDisplayLinkTest, AfterADropTheDisplayIsResumedByItsTokenNotThePassword) {
    auto peer = LoggedIn();
    ASSERT_TRUE(peer);
    peer->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return !hall->IsLive(); }));
    auto next = Accept();
    ASSERT_TRUE(next);
    const CString resume = Await(*next, "Resume");
    EXPECT_EQ(GetStrValue(resume, "/UserId"), "9001");
    EXPECT_EQ(GetStrValue(resume, "/Token"), kToken);
    LogInAnswered(*next, kNextToken);
    EXPECT_EQ(PasswordsSent(), 1);
}

// What the display does when its session ends on the server's word: a refused resume, at once;
// a takeover by another desk (12010), only at the next connection.
TEST_F(HallDisplayLinkTest, ARefusedResumeLogsInAtOnceATakeoverAtTheNextConnection) {
    auto peer = LoggedIn();
    ASSERT_TRUE(peer);
    peer->Close();
    auto next = Accept();
    ASSERT_TRUE(next);
    ASSERT_FALSE(Await(*next, "Resume").IsEmpty());
    next->SendText(CString("/CallerAddr 0900 /Data Error" +
                           ErrorCodeField(SERVER_ERROR_RESUME_REFUSED) + "/String resume refused"));
    const CString again = Await(*next, "Login");
    EXPECT_EQ(GetStrValue(again, "/Password"), "pw9001");
    LogInAnswered(*next, kToken);

    next->SendText(CString("/CallerAddr 0900 /Data Error" +
                           ErrorCodeField(SERVER_ERROR_LOGGED_IN_ELSEWHERE) +
                           "/String logged in at 0901"));
    ASSERT_TRUE(RunLoopUntil([&] { return !hall->IsLive(); }));
    EXPECT_TRUE(Await(*next, "Login", 300).IsEmpty()) << "no log-in while the link stays";
    next->Close();
    const size_t mark = seen.size();
    auto third = Accept();
    ASSERT_TRUE(third);
    const CString login = Await(*third, "Login");
    EXPECT_EQ(GetStrValue(login, "/Password"), "pw9001");
    for (size_t i = mark; i < seen.size(); ++i) {
        EXPECT_NE(GetStrValue(seen[i], "/Cmd"), "Resume") << "the takeover dropped the token";
    }
    LogInAnswered(*third, kToken);
    EXPECT_EQ(PasswordsSent(), 3);
}

}  // namespace
}  // namespace board
