// A varnet-qserver restarted on the same database gives a logged-in hall display its queues as
// they were: the waiting clients in order, the queue states, and ticket numbers that carry on;
// a client that a desk held stays held for the desk to resume its session, after a shutdown as
// after a kill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/ErrorCodeText.h"
#include "support/LoopDriver.h"

namespace {

using Ids = std::vector<std::string>;

bool StartOn(CServerProcess& server, const std::string& database) {
    std::string error;
    const bool started =
        server.Start(QServerBinary(), {"--listen", "127.0.0.1:0", "--db", database}, 5000, error);
    EXPECT_TRUE(started) << error;
    return started;
}

TEST(ServerRestartTest, TheDisplayFindsTheQueuesAsTheyWereAfterARestart) {
    if (QServerBinary().empty()) {
        FAIL() << "the server is not built (configure with VARNET_BUILD_SERVER=ON)";
    }
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string database = dir.path() + "/clinic.db";
    {
        CServerProcess server;
        ASSERT_TRUE(StartOn(server, database));
        RecordingWindow wangWindow, hallWindow;
        HostConnection host;
        CCaller* wang = host.AddCaller(wangWindow, "0101");
        CCaller* hall = host.AddCaller(hallWindow, "0900", true);
        ASSERT_TRUE(host.Connect(static_cast<UINT>(server.Port())));
        ASSERT_TRUE(LogIn(wang, wangWindow, "1001"));
        ASSERT_TRUE(LogIn(hall, hallWindow, "9001"));
        AttachLists(hall);

        // Room 1 holds A001, moves A003 to the head of its queue and closes Paediatrics.
        Ids issued;
        for (const char* queue : {"01", "01", "01", "02", "03"}) {
            issued.push_back(IssueTicket(hall, hallWindow, queue, "Visitor"));
        }
        ASSERT_EQ(issued, (Ids{"A001", "A002", "A003", "B001", "C001"}));
        wang->Call("", "", FALSE);
        ASSERT_TRUE(RunLoopUntil([&] { return wang->GetCurClientId() == "A001"; }));
        wang->Transfer("01", "A003", 0);
        wang->ChangeQueueState(wang->GetQueue("03"));
        ASSERT_TRUE(RunLoopUntil([&] {
            return RowIds(hall, "01") == Ids{"A003", "A002"} &&
                   hall->GetAttachQueue("03")->GetState() == 1;
        }));
        EXPECT_EQ(RowIds(hall, "02"), Ids{"B001"});
        EXPECT_EQ(RowIds(hall, "03"), Ids{"C001"});

        // Shutting down releases both callers; the socket goes with the connection.
        EXPECT_EQ(server.Stop(3000), 0);
        EXPECT_TRUE(RunLoopUntil([&] { return host.SocketGone() && host.Callers().IsEmpty(); }));
    }

    CServerProcess server;
    ASSERT_TRUE(StartOn(server, database));
    RecordingWindow hallWindow;
    HostConnection host;
    CCaller* hall = host.AddCaller(hallWindow, "0900", true);
    ASSERT_TRUE(host.Connect(static_cast<UINT>(server.Port())));
    ASSERT_TRUE(LogIn(hall, hallWindow, "9001"));
    AttachLists(hall);
    // A001 is still Room 1's, whose session waits for its desk: in no queue.
    EXPECT_EQ(RowIds(hall, "01"), (Ids{"A003", "A002"}));
    EXPECT_EQ(RowIds(hall, "02"), Ids{"B001"});
    EXPECT_EQ(RowIds(hall, "03"), Ids{"C001"});
    EXPECT_EQ(hall->GetQueueWaitCount("01"), 2u);
    EXPECT_EQ(hall->GetAttachQueue("01")->GetState(), 0u);
    EXPECT_EQ(hall->GetAttachQueue("03")->GetState(), 1u);

    EXPECT_EQ(IssueTicket(hall, hallWindow, "01", "Visitor"), "A004");
    EXPECT_TRUE(RunLoopUntil([&] {
        return RowIds(hall, "01") == Ids{"A003", "A002", "A004"};
    })) << ::testing::PrintToString(RowIds(hall, "01"));
}

std::string Field(const std::string& text, const char* key) {
    return GetStrValue(CString(text), key).Str();
}

std::vector<std::string> KindsOf(const std::vector<std::string>& texts) {
    std::vector<std::string> kinds;
    for (const std::string& text : texts) {
        kinds.push_back(Field(text, "/Data"));
    }
    return kinds;
}

TEST(ServerRestartTest, AfterAKillTheDeskResumesWithItsPatientWhomNoQueueShowsAndNobodyCalls) {
    ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string database = dir.path() + "/clinic.db";
    std::string token;
    {
        CServerProcess server;
        ASSERT_TRUE(StartOn(server, database));
        auto desk = ConnectPeer(server.Port());
        ASSERT_TRUE(desk);
        token = Field(FirstOf(Exchange(*desk, "0101",
                                       "/Cmd Login /UserId 1001 /Password demo1001"
                                       "/CallerStyle Doctor /end",
                                       "Login"),
                              "Login"),
                      "/ResumeToken");
        ASSERT_EQ(token.size(), 32u);
        // The sample clinic's kiosk issues the tickets, over the desk's connection.
        ASSERT_FALSE(FirstOf(Exchange(*desk, "K01", "/Cmd KioskLogin /KioskId K01 /Secret demoK01",
                                      "KioskLogin"),
                             "KioskLogin")
                         .empty());
        for (const char* expected : {"A001", "A002"}) {
            const auto ticket =
                Exchange(*desk, "K01", "/Cmd AddClient /QueueId 01 /Name Visitor", "Ticket");
            ASSERT_EQ(Field(FirstOf(ticket, "Ticket"), "/QClientId"), expected);
        }
        // Dr. Wang calls A001 and begins the service; then the server dies.
        const auto called =
            Exchange(*desk, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE", "TransferItem");
        ASSERT_EQ(Field(FirstOf(called, "TransferItem"), "/QClientId"), "A001");
        const auto begun = Exchange(*desk, "0101", "/Cmd BeginSrv", "QClientState");
        ASSERT_EQ(Field(FirstOf(begun, "QClientState"), "/State"), "3");
        server.Kill();
    }

    CServerProcess server;
    ASSERT_TRUE(StartOn(server, database));
    auto desk = ConnectPeer(server.Port());
    ASSERT_TRUE(desk);
    const auto resumed = Exchange(
        *desk, "0101", "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle Doctor /end",
        "ChildCount");
    ASSERT_EQ(KindsOf(resumed),
              (Ids{"Login", "TransferItem", "CallMsg", "WaitCount", "ChildCount"}));
    const std::string newToken = Field(resumed[0], "/ResumeToken");
    EXPECT_EQ(newToken.size(), 32u);
    EXPECT_NE(newToken, token);
    // Its current client, the same ticket, still in service, from queue 01.
    const std::string& item = resumed[1];
    EXPECT_EQ(Field(item, "/QClientId"), "A001");
    EXPECT_EQ(Field(item, "/NewPos"), "0");
    EXPECT_EQ(Field(item, "/OldQueueId"), "01");
    EXPECT_EQ(Field(item, "/NewQueueId"), "1001");
    EXPECT_EQ(GetIntValue(CString(item.substr(item.find("`QClientData`"))), "/State"), 3);
    EXPECT_EQ(Field(resumed[2], "/QClientsCount"), "1");
    EXPECT_EQ(Field(resumed[4], "/QueueId"), "01");
    EXPECT_EQ(Field(resumed[4], "/Count"), "1");

    // The token used is dead: presented again (stolen, replayed) it is refused.
    auto replay = ConnectPeer(server.Port());
    ASSERT_TRUE(replay);
    const auto refused = Exchange(
        *replay, "0101", "/Cmd Resume /UserId 1001 /Token " + token + " /CallerStyle x", "Error");
    EXPECT_EQ(Field(FirstOf(refused, "Error"), "/ErrorCode"),
              CodeText(SERVER_ERROR_RESUME_REFUSED));

    // The hall display does not show A001, and Dr. Li, who calls from queue 01, gets A002.
    RecordingWindow hallWindow, liWindow;
    HostConnection host;
    CCaller* hall = host.AddCaller(hallWindow, "0900", true);
    CCaller* li = host.AddCaller(liWindow, "0102");
    ASSERT_TRUE(host.Connect(static_cast<UINT>(server.Port())));
    ASSERT_TRUE(LogIn(hall, hallWindow, "9001"));
    ASSERT_TRUE(LogIn(li, liWindow, "1002"));
    AttachLists(hall);
    EXPECT_EQ(RowIds(hall, "01"), Ids{"A002"});
    EXPECT_EQ(hall->GetQueueWaitCount("01"), 1u);
    li->Call("", "", FALSE);
    EXPECT_TRUE(RunLoopUntil([&] { return li->GetCurClientId() == "A002"; }))
        << li->GetCurClientId().Str();
    EXPECT_TRUE(RunLoopUntil([&] { return RowIds(hall, "01").empty(); }));

    // Dr. Wang ends the service: A001 was served once, by Dr. Wang.
    const auto ended = Exchange(*desk, "0101", "/Cmd EndSrv /MinQueueId ", "TransferItem");
    EXPECT_EQ(Field(FirstOf(ended, "TransferItem"), "/OldQueueId"), "1001");
    EXPECT_EQ(Field(FirstOf(ended, "TransferItem"), "/QClientId"), "A001");
    EXPECT_EQ(server.Stop(3000), 0);
    const RunResult ran = RunServer({"report", "--db", database});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string& report = ran.out;
    EXPECT_EQ(FindReportRow(report, "Per worker", "1001").served, "1") << report;
}

}  // namespace
