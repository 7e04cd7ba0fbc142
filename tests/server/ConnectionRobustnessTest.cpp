// The server on real sockets: hostile, random and cut texts on one connection leave every other
// connection served, and the number of connections is bounded.
#include <random>

#include "NetworkFixture.h"
#include "protocol/ErrorCodes.h"

namespace qserver {
namespace {

TEST_F(NetworkTest, HostileTextsOnOneConnectionLeaveTheOthersServed) {
    auto desk = Connect();
    auto hostile = Connect();
    EXPECT_EQ(
        Exchange(
            *desk,
            "/CallerAddr 0101 /Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end"),
        std::vector<std::string>{"Login"});

    std::mt19937 random(7);
    const char* const words[] = {"Login",  "LogOff", "Call",       "EndSrv",    "TransferQClient",
                                 "HandUp", "Score",  "GetMessage", "AddClient", "QueueState"};
    for (int i = 0; i < 300; ++i) {
        std::string text;
        switch (i % 3) {
            case 0:  // random bytes
                for (size_t n = random() % 200; n > 0; --n) {
                    text += static_cast<char>(random() % 256);
                }
                break;
            case 1:  // a command of a random kind with random fields, for the desk's address too
                text = "/CallerAddr " + std::string(i % 2 ? "0101" : "09") +
                       std::to_string(i % 40) + " /Cmd " + words[random() % 10] +
                       " /QClientIds A001,,x/AimQueueId 1001" + " /Position " +
                       std::to_string(static_cast<int>(random())) + "/QueueId 0" +
                       std::to_string(random() % 4) + "/Name n`qData`/Score";
                break;
            default:  // a cut command
                text = std::string("/CallerAddr 0101 /Cmd Login /UserId 1001 /Pass")
                           .substr(0, random() % 45);
                break;
        }
        hostile->SendText(CString(text));
        if (i % 50 == 0) {
            Pump();
            hostile->ReadAll(0);
        }
    }
    Pump();
    hostile->ReadAll(0);
    // A cut frame waits for its rest while the others are served.
    hostile->SendBytes(std::string("\x00\x00\x00\x40/CallerAddr", 15));
    EXPECT_EQ(Exchange(*desk, "/CallerAddr 0101 /Cmd GetMessage /Style CallMsg"),
              std::vector<std::string>{"CallMsg"});
    hostile->SendBytes(" 0101 /Cmd" + std::string(43, 'x'));
    Pump();
    const std::vector<CString> answers = hostile->ReadAll(100);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(GetStrValue(answers[0], "/CallerAddr"), "0101");
    // Its unknown command is refused, unless the hostile texts took every caller the connection
    // may hold before it (the cut log-ins among them log "0101" off).
    const int code = GetIntValue(answers[0], "/ErrorCode");
    EXPECT_TRUE(code == SERVER_ERROR_UNKNOWN_COMMAND || code == SERVER_ERROR_LIMIT) << code;
    // A frame longer than the limit closes that connection only.
    hostile->SendBytes(std::string("\x00\x10\x00\x00", 4));
    Pump();
    EXPECT_TRUE(hostile->SawEndOfStream(500));

    auto kiosk = Connect();
    EXPECT_EQ(Exchange(*kiosk, "/CallerAddr kiosk /Cmd KioskLogin /KioskId K1 /Secret secret"),
              std::vector<std::string>{"KioskLogin"});
    EXPECT_EQ(Exchange(*kiosk, "/CallerAddr kiosk /Cmd AddClient /QueueId 01 /Name Zhao"),
              std::vector<std::string>{"Ticket"});
    desk->ReadAll(100);
    const std::vector<std::string> answer =
        Exchange(*desk, "/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done FALSE");
    ASSERT_FALSE(answer.empty());
    EXPECT_EQ(answer.front(), "TransferItem");
    EXPECT_EQ(m_core.Held("1001").size(), 1u);
    EXPECT_EQ(m_network.ConnectionCount(), 2u);
}

TEST_F(NetworkTest, AConnectionThatDoesNotReadIsClosedAndItsCallerDetached) {
    auto desk = Connect();
    auto display = Connect(4096);
    const std::string login =
        "/CallerAddr 0900 /Cmd Login /UserId 9001 /Password secret/CallerStyle Display /end";
    display->SendText(CString(login));
    for (int i = 0; i < 100; ++i) {
        m_core.AddClient("01", "a client with a long name " + std::to_string(i));
    }
    for (int i = 0; i < 400 && m_network.ConnectionCount() == 2; ++i) {
        display->SendText("/CallerAddr 0900 /Cmd GetMessage /Style Queues /State WithClient");
        CEventLoop::Current().RunOnce(0);
    }
    Pump();
    EXPECT_EQ(m_network.ConnectionCount(), 1u);
    // The other connection is served, and the display's detached session is the worker's to
    // take back there.
    EXPECT_EQ(
        Exchange(
            *desk,
            "/CallerAddr 0900 /Cmd Login /UserId 9001 /Password secret/CallerStyle Display /end"),
        std::vector<std::string>{"Login"});
}

// A table of connections that have logged in refuses the next one at once (one that has not
// logged in would make room: ConnectionHygieneTest).
TEST_F(NetworkTest, ConnectionsBeyondTheLimitAreClosedAtOnce) {
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(Connect());
        const std::string desk = "010" + std::to_string(i + 1);
        EXPECT_EQ(Exchange(*peers[i], "/CallerAddr " + desk + " /Cmd Login /UserId 100" +
                                          std::to_string(i + 1) +
                                          " /Password secret/CallerStyle Doctor /end"),
                  std::vector<std::string>{"Login"});
    }
    peers.push_back(Connect());
    EXPECT_TRUE(peers[3]->SawEndOfStream(500));
    EXPECT_EQ(m_network.ConnectionCount(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Exchange(*peers[i], "/CallerAddr k" + std::to_string(i) + " /Cmd Nothing"),
                  std::vector<std::string>{"Error"});
    }
    // A closed connection makes room for a new one; its caller's session is kept detached, and
    // the worker logging in again at the desk takes it back (it held no client to send again).
    peers[0]->Close();
    Pump();
    auto next = Connect();
    EXPECT_EQ(
        Exchange(
            *next,
            "/CallerAddr 0101 /Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end"),
        std::vector<std::string>{"Login"});
}

}  // namespace
}  // namespace qserver
