// The library's callers against the real varnet-qserver process and its built-in sample clinic,
// over loopback TCP: a day of two desks and a hall display, step by step, where each caller's
// lists, counts, rows and notifications must agree with what the server holds; simulated
// arrivals; the password hashing of the command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/LoopDriver.h"

namespace {

using Ids = std::vector<std::string>;
using Codes = std::vector<WPARAM>;

// Connection A carries Room 1 (Dr. Wang, queues 01 and 03) and Room 2 (Dr. Li, queue 01);
// connection B carries Room 3 (Dr. Zhang, queue 02) and the hall display (a virtual caller
// watching 01, 02 and 03, whose own queue is 01).
class ClinicDayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (QServerBinary().empty()) {
            FAIL() << "the server is not built (configure with VARNET_BUILD_SERVER=ON)";
        }
        ASSERT_FALSE(dir.path().empty());
        database = dir.path() + "/clinic.db";
        std::string error;
        ASSERT_TRUE(server.Start(QServerBinary(), {"--listen", "127.0.0.1:0", "--db", database},
                                 5000, error))
            << error;
        wang = a.AddCaller(wangWindow, "0101");
        li = a.AddCaller(liWindow, "0102");
        zhang = b.AddCaller(zhangWindow, "0103");
        hall = b.AddCaller(hallWindow, "0900", true);
        ASSERT_TRUE(a.Connect(static_cast<UINT>(server.Port())));
        ASSERT_TRUE(b.Connect(static_cast<UINT>(server.Port())));
    }

    void ClearWindows() {
        for (RecordingWindow* window : {&wangWindow, &liWindow, &zhangWindow, &hallWindow}) {
            window->Clear();
        }
    }

    // The display's rows and the server's counts of every queue equal the clients that the
    // server must hold waiting.
    void ExpectHallShowsWaiting() {
        for (const auto& queue : waiting) {
            SCOPED_TRACE("queue " + queue.first);
            EXPECT_EQ(RowIds(hall, queue.first.c_str()), queue.second);
            EXPECT_EQ(ClientIds(hall->GetAttachQueue(queue.first.c_str())->GetClientList()),
                      queue.second);
            EXPECT_EQ(hall->GetQueueWaitCount(queue.first.c_str()), queue.second.size());
        }
    }

    // The caller's counts of its served queues, and its waiting count over them.
    void ExpectWaitingCounts(CCaller* caller, const std::vector<const char*>& served) {
        size_t total = 0;
        for (const char* queueId : served) {
            EXPECT_EQ(caller->GetQueueWaitCount(queueId), waiting[queueId].size())
                << caller->GetPhyAddr().Str() << " queue " << queueId;
            total += waiting[queueId].size();
        }
        EXPECT_EQ(caller->GetWaitingCount(), total) << caller->GetPhyAddr().Str();
    }

    // The queue list the server sends the display when it asks again.
    std::map<std::string, Ids> ServerQueuesSeenByHall() {
        hallWindow.Clear();
        hall->GetLoginInfo();
        std::map<std::string, Ids> queues;
        if (!ReceivedCodes(hallWindow,
                           {CALLER_EVENT_LOGIN, CALLER_EVENT_WAITING, CALLER_EVENT_QUEUES})) {
            return queues;
        }
        for (const auto& queue : waiting) {
            queues[queue.first] =
                ClientIds(hall->GetAttachQueue(queue.first.c_str())->GetClientList());
        }
        return queues;
    }

    TempDir dir;
    std::string database;
    CServerProcess server;
    RecordingWindow wangWindow, liWindow, zhangWindow, hallWindow;
    HostConnection a, b;
    CCaller* wang = nullptr;
    CCaller* li = nullptr;
    CCaller* zhang = nullptr;
    CCaller* hall = nullptr;
    // The clients the server must hold waiting, per queue, in order.
    std::map<std::string, Ids> waiting{{"01", {}}, {"02", {}}, {"03", {}}};
};

// A count event from the server: "WaitCount", then one "ChildCount" per changed queue, then the
// "CallMsg" of the caller's waiting clients.
const Codes kCounts = {CALLER_EVENT_COUNTS, CALLER_EVENT_COUNTS, CALLER_EVENT_WAITING};

Codes Then(Codes first, const Codes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

TEST_F(ClinicDayTest, DesksAndHallDisplayAgreeWithTheServerThroughTheDay) {
    // Log-in: each caller has its worker, its desk and the queues it serves.
    ASSERT_TRUE(LogIn(wang, wangWindow, "1001"));
    ASSERT_TRUE(LogIn(li, liWindow, "1002"));
    ASSERT_TRUE(LogIn(zhang, zhangWindow, "1003"));
    ASSERT_TRUE(LogIn(hall, hallWindow, "9001"));
    const Codes loggedIn = {CALLER_EVENT_LOGIN, CALLER_EVENT_WAITING, CALLER_EVENT_QUEUES};
    for (RecordingWindow* window : {&wangWindow, &liWindow, &zhangWindow, &hallWindow}) {
        EXPECT_TRUE(ReceivedCodes(*window, loggedIn));
    }
    EXPECT_EQ(wang->GetUserNameA().Str(), "Dr. Wang");
    EXPECT_EQ(wang->GetWndName().Str(), "Consulting room one");
    for (CCaller* caller : {wang, li, zhang, hall}) {
        EXPECT_EQ(caller->IsLogin(), 1) << caller->GetPhyAddr().Str();
    }
    EXPECT_EQ(wang->GetQueues().GetCount(), 2);
    EXPECT_NE(wang->GetQueue("03"), nullptr);
    EXPECT_EQ(li->GetQueues().GetCount(), 1);
    EXPECT_NE(zhang->GetQueue("02"), nullptr);
    ASSERT_EQ(hall->GetAttachQueuePtrs().GetCount(), 3);
    AttachLists(hall);
    ExpectHallShowsWaiting();

    // Tickets from both connections: the display shows them in arrival order, every desk counts
    // those of its queues; only tickets of the display's own queue are pre-notices for it.
    ClearWindows();
    struct Arrival {
        CCaller* via;
        RecordingWindow* window;
        const char* queueId;
        const char* name;
    };
    const Arrival arrivals[] = {
        {wang, &wangWindow, "01", "Zhao San"}, {wang, &wangWindow, "01", "Qian Si"},
        {zhang, &zhangWindow, "02", "Li Si"},  {zhang, &zhangWindow, "01", "Sun Wu"},
        {wang, &wangWindow, "03", "Zhou Liu"}, {zhang, &zhangWindow, "02", "Wu Qi"}};
    Ids issued;
    Codes hallCodes;
    for (const Arrival& arrival : arrivals) {
        issued.push_back(IssueTicket(arrival.via, *arrival.window, arrival.queueId, arrival.name));
        waiting[arrival.queueId].push_back(issued.back());
        const bool ownQueue = std::string(arrival.queueId) == "01";
        hallCodes = Then(hallCodes, ownQueue ? Then({CALLER_EVENT_PRE_NOTICE}, kCounts) : kCounts);
    }
    EXPECT_EQ(issued, (Ids{"A001", "A002", "B001", "A003", "C001", "B002"}));
    EXPECT_TRUE(ReceivedCodes(hallWindow, hallCodes));
    EXPECT_TRUE(ReceivedCodes(liWindow, Then(Then(kCounts, kCounts), kCounts)));
    ExpectHallShowsWaiting();
    ExpectWaitingCounts(wang, {"01", "03"});
    ExpectWaitingCounts(li, {"01"});
    ExpectWaitingCounts(zhang, {"02"});

    // Room 1 calls the next client: the head of its first queue becomes its current client and
    // is announced on its LED; the display lets it go and announces it too.
    ClearWindows();
    wang->Call("", "", FALSE);
    EXPECT_TRUE(ReceivedCodes(wangWindow,
                              Then({CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}, kCounts)));
    waiting["01"].erase(waiting["01"].begin());
    EXPECT_EQ(ClientIds(wang->GetCurClients()), Ids{"A001"});
    EXPECT_EQ(wang->GetCurClient()->GetName().Str(), "Zhao San");
    ASSERT_EQ(ShownTexts(wangWindow).size(), 1u);
    EXPECT_EQ(ShownTexts(wangWindow)[0].rfind("11:", 0), 0u) << ShownTexts(wangWindow)[0];
    EXPECT_NE(ShownTexts(wangWindow)[0].find("A001"), std::string::npos);
    EXPECT_TRUE(ReceivedCodes(hallWindow, Then({CALLER_EVENT_PRE_NOTICE}, kCounts)));
    EXPECT_EQ(hallWindow.Media().size(), 1u);
    EXPECT_TRUE(ReceivedCodes(liWindow, kCounts));
    EXPECT_TRUE(ReceivedCodes(zhangWindow, {}));
    ExpectHallShowsWaiting();
    ExpectWaitingCounts(wang, {"01", "03"});
    ExpectWaitingCounts(li, {"01"});

    // Room 2 calls the next one of the same queue.
    ClearWindows();
    li->Call("", "", FALSE);
    EXPECT_TRUE(
        ReceivedCodes(liWindow, Then({CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}, kCounts)));
    waiting["01"].erase(waiting["01"].begin());
    EXPECT_EQ(ClientIds(li->GetCurClients()), Ids{"A002"});
    EXPECT_TRUE(ReceivedCodes(wangWindow, kCounts));
    EXPECT_TRUE(ReceivedCodes(hallWindow, Then({CALLER_EVENT_PRE_NOTICE}, kCounts)));
    ExpectHallShowsWaiting();
    ExpectWaitingCounts(li, {"01"});

    // Room 1 serves its client and the client scores the service.
    ClearWindows();
    EXPECT_EQ(wang->BeginDealwith(), RESULT_OK);
    EXPECT_EQ(wang->EndDealWith(""), RESULT_OK);
    EXPECT_TRUE(ReceivedCodes(wangWindow,
                              Then({CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}, kCounts)));
    EXPECT_EQ(ClientIds(wang->GetCurClients()), Ids{});
    EXPECT_EQ(ClientIds(wang->GetDoneClients()), Ids{"A001"});
    EXPECT_EQ(wang->GetServiceRecord()->clientId.Str(), "A001");
    EXPECT_TRUE(wang->GetServiceRecord()->endTime != CCaller::NotEndedTime());
    CCaller::CScoreData wangsFirst;
    wangsFirst.score = 5;
    wang->Score(wangsFirst);
    EXPECT_EQ(wangsFirst.clientId.Str(), "A001");
    EXPECT_EQ(wangsFirst.queueId.Str(), "01");
    EXPECT_TRUE(ReceivedCodes(hallWindow, kCounts));
    ExpectHallShowsWaiting();

    // Room 2 sends its client to the head of Surgery: it leaves Room 2's list, and the display
    // shows it first in queue 02 (not its own queue: no pre-notice).
    ClearWindows();
    li->Transfer("02", "", 0);
    EXPECT_TRUE(
        ReceivedCodes(liWindow, Then({CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}, kCounts)));
    waiting["02"].insert(waiting["02"].begin(), "A002");
    EXPECT_EQ(ClientIds(li->GetCurClients()), Ids{});
    EXPECT_EQ(ClientIds(li->GetDoneClients()), Ids{"A002"});
    EXPECT_TRUE(ReceivedCodes(zhangWindow, kCounts));
    EXPECT_TRUE(ReceivedCodes(hallWindow, {CALLER_EVENT_COUNTS, CALLER_EVENT_COUNTS,
                                           CALLER_EVENT_COUNTS, CALLER_EVENT_WAITING}));
    ExpectHallShowsWaiting();
    ExpectWaitingCounts(zhang, {"02"});
    ExpectWaitingCounts(li, {"01"});

    // Room 3 calls the transferred client, then pauses: the pause lets the client go and the
    // display learns that Room 3 is paused.
    ClearWindows();
    zhang->Call("", "", FALSE);
    EXPECT_TRUE(ReceivedCodes(zhangWindow,
                              Then({CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}, kCounts)));
    waiting["02"].erase(waiting["02"].begin());
    EXPECT_EQ(ClientIds(zhang->GetCurClients()), Ids{"A002"});
    EXPECT_TRUE(ReceivedCodes(hallWindow, kCounts));
    ClearWindows();
    zhang->Pause("", 0);
    EXPECT_TRUE(ReceivedCodes(zhangWindow,
                              Then({CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}, kCounts)));
    EXPECT_EQ(ShownTexts(zhangWindow), Ids{"13:Suspend"});
    EXPECT_NE(zhang->GetState() & CALLER_PAUSED, 0u);
    EXPECT_EQ(ClientIds(zhang->GetCurClients()), Ids{});
    EXPECT_EQ(ClientIds(zhang->GetDoneClients()), Ids{"A002"});
    EXPECT_TRUE(ReceivedCodes(hallWindow, Then({CALLER_EVENT_PAUSE_STATE}, kCounts)));
    EXPECT_NE(hall->GetState() & CALLER_SERVER_PAUSE, 0u);
    ExpectHallShowsWaiting();

    // Room 3's next call ends its pause, and it serves and scores that client.
    ClearWindows();
    zhang->Call("", "", TRUE);
    EXPECT_TRUE(ReceivedCodes(zhangWindow,
                              Then({CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}, kCounts)));
    waiting["02"].erase(waiting["02"].begin());
    EXPECT_EQ(ClientIds(zhang->GetCurClients()), Ids{"B001"});
    EXPECT_EQ(zhang->GetState() & CALLER_PAUSED, 0u);
    EXPECT_TRUE(ReceivedCodes(hallWindow, Then({CALLER_EVENT_PAUSE_STATE}, kCounts)));
    EXPECT_EQ(hall->GetState() & CALLER_SERVER_PAUSE, 0u);
    ExpectHallShowsWaiting();
    ClearWindows();
    zhang->BeginDealwith();
    zhang->EndDealWith("");
    EXPECT_TRUE(ReceivedCodes(zhangWindow,
                              Then({CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}, kCounts)));
    EXPECT_EQ(ClientIds(zhang->GetDoneClients()), (Ids{"B001", "A002"}));
    CCaller::CScoreData zhangsScore;
    zhangsScore.score = 4;
    zhang->Score(zhangsScore);
    EXPECT_EQ(zhangsScore.clientId.Str(), "B001");

    // Room 1 serves the last client of Internal medicine and gets a low score.
    ClearWindows();
    wang->Call("", "", TRUE);
    EXPECT_TRUE(ReceivedCodes(wangWindow,
                              Then({CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}, kCounts)));
    EXPECT_EQ(wang->GetCurClientId().Str(), "A003");
    waiting["01"].erase(waiting["01"].begin());
    EXPECT_EQ(ClientIds(wang->GetDoneClients()), (Ids{"A001"}));
    ClearWindows();
    wang->BeginDealwith();
    wang->EndDealWith("");
    EXPECT_TRUE(ReceivedCodes(wangWindow,
                              Then({CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}, kCounts)));
    EXPECT_EQ(ClientIds(wang->GetDoneClients()), (Ids{"A003", "A001"}));
    CCaller::CScoreData wangsSecond;
    wangsSecond.score = 2;
    wang->Score(wangsSecond);
    ExpectHallShowsWaiting();
    ExpectWaitingCounts(wang, {"01", "03"});

    // Room 1 calls from Paediatrics and logs off holding the client: it is released, and the
    // server puts the client back at the head of its queue, which the display shows.
    ClearWindows();
    wang->Call("", "", TRUE);
    EXPECT_TRUE(ReceivedCodes(wangWindow,
                              Then({CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}, kCounts)));
    EXPECT_TRUE(ReceivedCodes(hallWindow, kCounts));
    EXPECT_EQ(wang->GetCurClientId().Str(), "C001");
    waiting["03"].erase(waiting["03"].begin());
    ExpectHallShowsWaiting();
    ClearWindows();
    wang->LogOff();
    EXPECT_TRUE(ReceivedCodes(wangWindow, {CALLER_EVENT_RELEASED, CALLER_EVENT_RELEASED}));
    EXPECT_EQ(a.Callers().Find(wang), nullptr);
    wang = nullptr;
    waiting["03"].insert(waiting["03"].begin(), "C001");
    EXPECT_TRUE(ReceivedCodes(hallWindow, kCounts));
    EXPECT_TRUE(ReceivedCodes(liWindow, {}));
    ExpectHallShowsWaiting();

    li->LogOff();
    zhang->LogOff();
    EXPECT_TRUE(ReceivedCodes(liWindow, {CALLER_EVENT_RELEASED, CALLER_EVENT_RELEASED}));
    EXPECT_TRUE(a.Callers().IsEmpty());
    EXPECT_EQ(b.Callers().GetCount(), 1);

    // Asked again, the server sends the display the same waiting clients.
    EXPECT_EQ(ServerQueuesSeenByHall(), waiting);

    // The display logs off and stays, with its queue list and without its attached queues.
    ClearWindows();
    hall->LogOff();
    EXPECT_TRUE(ReceivedCodes(hallWindow, {CALLER_EVENT_RELEASED}));
    EXPECT_EQ(hall->IsLogin(), 0);
    EXPECT_EQ(hall->GetQueues().GetCount(), 3);
    EXPECT_TRUE(hall->GetAttachQueuePtrs().IsEmpty());

    // The day's report: Dr. Wang served two (5 and 2), Dr. Zhang one (4); Dr. Li's client was
    // transferred, not served; the client Room 3 let go at its pause was not served either.
    EXPECT_EQ(server.Stop(3000), 0);
    EXPECT_TRUE(RunLoopUntil([&] { return a.SocketGone() && b.SocketGone(); }));
    const RunResult ran = RunServer({"report", "--db", database});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string& report = ran.out;
    SCOPED_TRACE(report);
    const ReportRow wangRow = FindReportRow(report, "Per worker", "1001");
    EXPECT_EQ(wangRow.name, "Dr. Wang");
    EXPECT_EQ(wangRow.served, "2");
    EXPECT_EQ(wangRow.score, "3.50");
    const ReportRow liRow = FindReportRow(report, "Per worker", "1002");
    EXPECT_EQ(liRow.served, "0");
    EXPECT_EQ(liRow.score, "-");
    const ReportRow zhangRow = FindReportRow(report, "Per worker", "1003");
    EXPECT_EQ(zhangRow.served, "1");
    EXPECT_EQ(zhangRow.score, "4.00");
    EXPECT_EQ(FindReportRow(report, "Per queue", "01").served, "2");
    EXPECT_EQ(FindReportRow(report, "Per queue", "01").score, "3.50");
    EXPECT_EQ(FindReportRow(report, "Per queue", "02").served, "1");
    EXPECT_EQ(FindReportRow(report, "Per queue", "02").score, "4.00");
}

TEST(ServerArrivalsTest, SimulatedArrivalsReachTheDisplay) {
    if (QServerBinary().empty()) {
        FAIL() << "the server is not built (configure with VARNET_BUILD_SERVER=ON)";
    }
    CServerProcess server;
    std::string error;
    ASSERT_TRUE(server.Start(QServerBinary(), {"--listen", "127.0.0.1:0", "--arrivals", "3:3000"},
                             5000, error))
        << error;
    RecordingWindow window;
    HostConnection host;
    CCaller* hall = host.AddCaller(window, "0900", true);
    ASSERT_TRUE(host.Connect(static_cast<UINT>(server.Port())));
    ASSERT_TRUE(LogIn(hall, window, "9001"));
    AttachLists(hall);
    const auto total = [&] {
        size_t rows = 0;
        for (const char* id : {"01", "02", "03"}) {
            rows += RowIds(hall, id).size();
        }
        return rows;
    };
    ASSERT_TRUE(RunLoopUntil([&] { return total() >= 20; }, 5000)) << total();
    for (const char* id : {"01", "02", "03"}) {
        EXPECT_EQ(RowIds(hall, id), ClientIds(hall->GetAttachQueue(id)->GetClientList()));
    }
}

TEST(ServerCommandLineTest, HashPasswordPrintsAHashOfTheLineRead) {
    if (QServerBinary().empty()) {
        FAIL() << "the server is not built (configure with VARNET_BUILD_SERVER=ON)";
    }
    FILE* out =
        popen(("printf 'open sesame\\n' | " + QServerBinary() + " --hash-password").c_str(), "r");
    ASSERT_NE(out, nullptr);
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof(line), out), nullptr);
    EXPECT_EQ(pclose(out), 0);
    const std::string hash(line);
    EXPECT_EQ(hash.rfind("$y$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("open sesame"), std::string::npos);
}

}  // namespace
