// The link keeper against the real varnet-qserver behind a fault proxy: a server killed with
// SIGKILL and restarted on its database, and every kind of broken link (dropped, reset, cut in
// the middle of a frame, stalled, slowed), each followed by a resume that gives the desks the
// server's picture: the doctor keeps the patient in service, the patient waits in no queue, and
// nobody else calls them.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "EndToEndTestKit.h"
#include "ServerProcess.h"
#include "support/FaultProxy.h"
#include "support/LinkWindow.h"
#include "support/LoopDriver.h"

namespace {

using Ids = std::vector<std::string>;

class KeptClinic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built (VARNET_BUILD_SERVER)";
        ASSERT_TRUE(StartServer());
        proxy = std::make_unique<FaultProxy>(static_cast<unsigned>(server.Port()));
        ASSERT_NE(proxy->Port(), 0u);
        LinkKeeperSettings settings;
        settings.servers.push_back(ServerAddress{"127.0.0.1", proxy->Port()});
        settings.backoff = {20, 200, 2.0, 0.2};
        settings.connectTimeoutMs = 1000;
        settings.answerTimeoutMs = 600;
        settings.keepAliveMs = 300;
        keeper = std::make_unique<CLinkKeeper>(&keeperWindow, settings);
        wang = Desk(wangWindow, "0101", false);
        li = Desk(liWindow, "0102", false);
        hall = Desk(hallWindow, "0900", true);
        // The hall's fresh callers get list controls for their queues, as a host gives them.
        hallWindow.onMessage = [this](const Notification& n) {
            if (n.message == NotifyCallerEvent && n.wParam == CALLER_EVENT_QUEUES) {
                AttachLists(hall->Caller());
            }
        };
        keeper->Start();
        ASSERT_TRUE(RunLoopUntil([&] { return hall->Caller() != nullptr; }));
        for (auto [desk, user] :
             {std::pair{wang, "1001"}, std::pair{li, "1002"}, std::pair{hall, "9001"}}) {
            const std::string password = std::string("demo") + user;
            keeper->Login(desk, user, password.c_str(), desk == hall ? "Display" : "Doctor");
        }
        ASSERT_TRUE(RunLoopUntil([&] { return AllLoggedIn(); }));
        ASSERT_TRUE(RunLoopUntil([&] { return hall->Caller()->GetAttachPtr("01") != nullptr; }));
    }

    CKeptCaller* Desk(LinkWindow& window, const char* address, bool isVirtual) {
        KeptCallerOptions options;
        options.phyAddr = address;
        options.window = &window;
        options.isVirtual = isVirtual;
        return keeper->AddCaller(options);
    }

    bool StartServer() {
        std::string error;
        const bool started = server.Start(
            QServerBinary(), {"--listen", "127.0.0.1:0", "--db", dir.path() + "/clinic.db"}, 5000,
            error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    bool AllLoggedIn() const {
        for (CKeptCaller* desk : {wang, li, hall}) {
            if (desk->GetSession() != CKeptCaller::Session::LoggedIn || desk->Caller() == nullptr ||
                desk->Caller()->IsLogin() == 0) {
                return false;
            }
        }
        return true;
    }

    // Every desk was told it is logged in again by its token since the marks.
    bool AllResumedSince(const std::vector<size_t>& marks) const {
        const LinkWindow* windows[] = {&wangWindow, &liWindow, &hallWindow};
        for (size_t i = 0; i < 3; ++i) {
            bool resumed = false;
            for (size_t at = marks[i]; at < windows[i]->links.size(); ++at) {
                resumed = resumed || (windows[i]->links[at].code == LINK_LOGGED_IN &&
                                      windows[i]->links[at].resumed);
            }
            if (!resumed) {
                return false;
            }
        }
        return AllLoggedIn();
    }

    std::vector<size_t> Marks() const {
        return {wangWindow.links.size(), liWindow.links.size(), hallWindow.links.size()};
    }

    // Dr. Wang calls the next client of queue 01 and begins the service.
    std::string WangServesNext() {
        CCaller* caller = wang->Caller();
        caller->Call("", "01", TRUE);
        EXPECT_TRUE(RunLoopUntil([&] { return !wang->Caller()->GetCurClientId().IsEmpty(); }));
        const std::string id = wang->Caller()->GetCurClientId().Str();
        wang->Caller()->BeginDealwith();
        EXPECT_TRUE(RunLoopUntil([&] {
            CQClient* current = wang->Caller()->GetCurClient();
            return current != nullptr && (current->GetState() & 0x2) != 0;
        }));
        return id;
    }

    // After a resume: Dr. Wang still serves id, which waits in no queue of the hall.
    void ExpectStillServing(const std::string& id, const Ids& waiting) {
        ASSERT_TRUE(RunLoopUntil([&] {
            CCaller* hallCaller = hall->Caller();
            return hallCaller != nullptr && hallCaller->GetAttachPtr("01") != nullptr &&
                   RowIds(hallCaller, "01") == waiting;
        })) << "the hall shows 01 as "
            << ::testing::PrintToString(RowIds(hall->Caller(), "01"));
        CCaller* caller = wang->Caller();
        EXPECT_EQ(ClientIds(caller->GetCurClients()), Ids{id});
        ASSERT_NE(caller->GetCurClient(), nullptr);
        EXPECT_EQ(caller->GetCurClient()->GetState() & 0x2, 0x2u) << "still in service";
        EXPECT_EQ(ClientIds(hall->Caller()->GetAttachQueue("01")->GetClientList()), waiting);
        EXPECT_EQ(hall->Caller()->GetQueueWaitCount("01"), waiting.size());
        // The replay was not a call: the doctor's desk announced nothing after the resume.
        EXPECT_EQ(wangWindow.Media().size(), mediaBefore);
    }

    TempDir dir;
    CServerProcess server;
    std::unique_ptr<FaultProxy> proxy;
    LinkWindow keeperWindow, wangWindow, liWindow, hallWindow;
    std::unique_ptr<CLinkKeeper> keeper;
    CKeptCaller* wang = nullptr;
    CKeptCaller* li = nullptr;
    CKeptCaller* hall = nullptr;
    size_t mediaBefore = 0;
};

TEST_F(KeptClinic, AServerKilledWhileADoctorServesGivesThePatientBackAfterItsRestart) {
    Ids issued;
    for (int i = 0; i < 3; ++i) {
        issued.push_back(IssueTicket(hall->Caller(), hallWindow, "01", "Visitor"));
    }
    ASSERT_EQ(issued, (Ids{"A001", "A002", "A003"}));
    const std::string serving = WangServesNext();
    ASSERT_EQ(serving, "A001");
    mediaBefore = wangWindow.Media().size();

    const std::vector<size_t> marks = Marks();
    ASSERT_TRUE(server.Kill());
    ASSERT_TRUE(StartServer());
    proxy->SetTarget(static_cast<unsigned>(server.Port()));
    ASSERT_TRUE(RunLoopUntil([&] { return AllResumedSince(marks); }, 10000));
    ExpectStillServing("A001", {"A002", "A003"});

    // The other doctor of the queue gets the next patient, not the one in service.
    li->Caller()->Call("", "01", TRUE);
    ASSERT_TRUE(RunLoopUntil([&] { return li->Caller()->GetCurClientId() == "A002"; }));
    ASSERT_EQ(wang->Caller()->EndDealWith(""), RESULT_OK);
    ASSERT_TRUE(RunLoopUntil([&] { return wang->Caller()->GetCurClients().IsEmpty(); }));
    EXPECT_EQ(RowIds(hall->Caller(), "01"), Ids{"A003"});

    keeper->LogOff(wang);
    keeper->LogOff(li);
    DrainLoop(50);
    keeper.reset();
    ASSERT_EQ(server.Stop(5000), 0);
    const RunResult ran = RunServer({"report", "--db", dir.path() + "/clinic.db"});
    ASSERT_EQ(ran.status, 0) << ran.err;
    const std::string& report = ran.out;
    EXPECT_EQ(FindReportRow(report, "Per worker", "1001").served, "1") << report;
}

// One broken link after another: each ends in a resume with the server's lists, and the link
// keeper reports each loss once.
TEST_F(KeptClinic, EveryKindOfBrokenLinkEndsInAResumeWithTheServersLists) {
    for (int i = 0; i < 3; ++i) {
        IssueTicket(hall->Caller(), hallWindow, "01", "Visitor");
    }
    const std::string serving = WangServesNext();
    mediaBefore = wangWindow.Media().size();
    struct Fault {
        const char* name;
        std::function<void()> make;
    };
    const Fault faults[] = {
        {"dropped", [&] { proxy->DropAll(); }},
        {"reset", [&] { proxy->ResetAll(); }},
        {"cut in the middle of a frame",
         [&] {
             proxy->CutNextFrame();
             wang->Caller()->SendString("/Cmd GetMessage /Style Queues");
         }},
        {"stalled until the keeper's probe goes unanswered",
         [&] {
             proxy->Stall(true);
             const size_t lost = keeper->GetLinksLost();
             RunLoopUntil([&] { return keeper->GetLinksLost() > static_cast<int>(lost); }, 5000);
             proxy->Stall(false);
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::vector<size_t> marks = Marks();
        const int lost = keeper->GetLinksLost();
        fault.make();
        ASSERT_TRUE(RunLoopUntil([&] { return AllResumedSince(marks); }, 10000));
        EXPECT_EQ(keeper->GetLinksLost(), lost + 1);
        ExpectStillServing(serving, {"A002", "A003"});
    }
    int losses = 0;
    for (const LinkRecord& record : keeperWindow.links) {
        losses += record.code == LINK_LOST ? 1 : 0;
    }
    EXPECT_EQ(losses, 4);
    EXPECT_GE(proxy->Breaks(), 3);

    // A slow link is not a broken one: with every chunk delayed, commands still go through.
    proxy->SetDelayMs(150);
    const std::vector<size_t> marks = Marks();
    li->Caller()->Call("", "01", TRUE);
    ASSERT_TRUE(RunLoopUntil([&] { return li->Caller()->GetCurClientId() == "A002"; }, 5000));
    EXPECT_EQ(keeper->GetLinksLost(), 4);
    EXPECT_EQ(Marks(), marks) << "no desk was logged in again";
}

}  // namespace
