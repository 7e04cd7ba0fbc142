// A varnet-qserver restarted on the same database gives a logged-in hall display its queues as
// they were: the waiting clients in order, a client that a desk held back at the head of its
// queue, the queue states, and ticket numbers that carry on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ServerClinic.h"
#include "ServerProcess.h"
#include "support/LoopDriver.h"

namespace {

using Ids = std::vector<std::string>;

bool StartOn(CServerProcess& server, const std::string& database) {
    std::string error;
    const bool started =
        server.Start(ServerBinary(), {"--listen", "127.0.0.1:0", "--db", database}, 5000, error);
    EXPECT_TRUE(started) << error;
    return started;
}

TEST(ServerRestartTest, TheDisplayFindsTheQueuesAsTheyWereAfterARestart) {
    if (ServerBinary().empty()) {
        GTEST_SKIP() << "the server is not built (VARNET_BUILD_SERVER)";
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
    EXPECT_EQ(RowIds(hall, "01"), (Ids{"A001", "A003", "A002"}));
    EXPECT_EQ(RowIds(hall, "02"), Ids{"B001"});
    EXPECT_EQ(RowIds(hall, "03"), Ids{"C001"});
    EXPECT_EQ(hall->GetQueueWaitCount("01"), 3u);
    EXPECT_EQ(hall->GetAttachQueue("01")->GetState(), 0u);
    EXPECT_EQ(hall->GetAttachQueue("03")->GetState(), 1u);

    EXPECT_EQ(IssueTicket(hall, hallWindow, "01", "Visitor"), "A004");
    EXPECT_TRUE(RunLoopUntil([&] {
        return RowIds(hall, "01") == Ids{"A001", "A003", "A002", "A004"};
    })) << ::testing::PrintToString(RowIds(hall, "01"));
}

}  // namespace
