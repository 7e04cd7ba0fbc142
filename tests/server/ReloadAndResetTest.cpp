// The core's configuration replaced while callers are logged in (what each caller is told, what
// stays held, what a failed store takes back), and the daily reset on the replaceable clock
// (numbers start again, yesterday's waiting tickets are closed as expired, once per day, also by
// a server that was down at the hour).
#include <sqlite3.h>

#include <cstdio>

#include "CapturedLog.h"
#include "CoreFixture.h"
#include "protocol/ErrorCodes.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

using Texts = std::vector<std::string>;

class ReloadTest : public CoreTest {
protected:
    // Room 1 (1001) holds A001; Room 2 (1002, desk 0102) holds B001 and has B002 behind it;
    // Room 3 (1003) is logged in on the connection of Room 2; kiosk K1 on connection 5.
    void Morning() {
        Ticket("01", "a");
        Ticket("02", "b");
        Ticket("02", "c");
        LogIn(1, "0101", "1001");
        Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
        LogIn(2, "0102", "1002");
        Command(2, "0102", "/Cmd Call /QClientId /QueueId 02/Done FALSE");
        LogIn(2, "0103", "1003");
        KioskLogIn(5, "kiosk");
        Take();
        ASSERT_EQ(m_core->Held("1002"), Texts{"B001"});
    }
};

// The preview tells what the reload would do, by the reload's own rules, and changes nothing: the
// reload that follows does just that.
TEST_F(ReloadTest, ThePreviewTellsTheLogOffsAndTheRefusalOfTheReloadAndChangesNothing) {
    Morning();
    struct Case {
        const char* what;
        void (*change)(Config&);
        std::string refused;
        std::vector<std::string> loggedOff;  // desk/worker/why
        std::vector<std::string> kiosks;
    };
    const Case cases[] = {
        {"a queue renamed", [](Config& c) { c.queues[0].name = "Internal medicine"; }, "", {}, {}},
        {"a desk and a worker removed",
         [](Config& c) {
             c.desks.erase(c.desks.begin() + 1);
             c.workers.erase(c.workers.begin() + 2);
         },
         "",
         {"0102/1002/desk", "0103/1003/worker"},
         {}},
        {"the kiosk removed", [](Config& c) { c.kiosks.clear(); }, "", {}, {"K1"}},
        {"a queue with clients removed",
         [](Config& c) {
             c.queues.erase(c.queues.begin() + 1);
             c.workers[0].queues = {"01"};
             c.workers[1].queues.clear();
             c.desks[1].queues.clear();
             c.desks[3].queues = {"01", "03"};
         },
         "queue 02 is not in the new configuration but 2 of its clients are waiting, missed or "
         "being served",
         {},
         {}},
        {"a setting taken at the start", [](Config& c) { c.limits.connections = 99; }, "", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Config next = TestConfig();
        c.change(next);
        const ServerCore::ReloadEffects effects = m_core->PreviewReload(next);
        EXPECT_EQ(effects.refused, c.refused);
        std::vector<std::string> loggedOff;
        for (const auto& off : effects.loggedOff) {
            loggedOff.push_back(off.desk + "/" + off.worker + "/" +
                                (off.deskGone ? "desk" : "worker"));
        }
        EXPECT_EQ(loggedOff, c.loggedOff);
        EXPECT_EQ(effects.kiosksLoggedOff, c.kiosks);
        EXPECT_EQ(effects.restartOnly, std::string(c.what) == "a setting taken at the start"
                                           ? Texts{"limits.connections"}
                                           : Texts{});
        EXPECT_TRUE(Take().empty()) << "the preview tells no caller anything";
        EXPECT_EQ(m_core->Held("1002"), Texts{"B001"});
        EXPECT_EQ(m_core->GetConfig().queues[0].name, "Internal");
    }
    // The reload refuses what the preview said it would, in the same words.
    Config refused = TestConfig();
    cases[3].change(refused);
    EXPECT_EQ(m_core->Reload(refused), cases[3].refused);
}

// A renamed queue reaches the desks that serve it, which ask for their queues once after their
// log-in: their queues' records come again.
TEST_F(ReloadTest, ARenamedQueueReachesTheDesksThatServeIt) {
    Morning();
    Config next = TestConfig();
    next.queues[2].name = "Ophthalmology";
    ASSERT_EQ(m_core->Reload(next), "");
    const auto sent = Take();
    const std::string queues = First(To(sent, 2, "0103"), "Queues");
    EXPECT_NE(queues.find("Ophthalmology"), std::string::npos) << queues;
    // Room 1 does not serve 03: nothing of it reaches Room 1.
    EXPECT_TRUE(To(sent, 1, "0101").empty()) << testing::PrintToString(To(sent, 1, "0101"));
}

TEST_F(ReloadTest, AddedQueuesAndChangedDesksReachTheCallersAndRemovedOnesAreLoggedOff) {
    Morning();
    Config next = TestConfig();
    next.queues.push_back({"04", "Dentistry", "", "D"});
    next.desks[0].name = "Room 1 east";
    next.desks[0].queues.push_back("04");
    next.desks.erase(next.desks.begin() + 1);      // 0102: Room 2 holds B001
    next.workers.erase(next.workers.begin() + 2);  // 1003, at desk 0103
    CapturedLog log;
    ASSERT_EQ(m_core->Reload(next), "");
    const auto sent = Take();

    // Room 1: its new desk record in "Login", and the counts of its queues, the new one too.
    const Texts room1 = To(sent, 1, "0101");
    const std::string login = First(room1, "Login");
    EXPECT_NE(login.find("Room 1 east"), std::string::npos) << login;
    EXPECT_NE(First(room1, "WaitCount").find("04,0"), std::string::npos)
        << testing::PrintToString(room1);
    // Room 2 and Room 3 are told, and logged off; Room 2's client is back at the head of 02.
    const Texts room2 = To(sent, 2, "0102");
    ASSERT_EQ(ErrorCode(room2), SERVER_ERROR_NOT_LOGGED_IN);
    EXPECT_NE(First(room2, "Error").find("the desk 0102 was removed"), std::string::npos);
    const Texts room3 = To(sent, 2, "0103");
    ASSERT_EQ(ErrorCode(room3), SERVER_ERROR_NOT_LOGGED_IN);
    EXPECT_NE(First(room3, "Error").find("the worker 1003 was removed"), std::string::npos);
    EXPECT_EQ(m_core->Waiting("02"), (Texts{"B001", "B002"}));
    EXPECT_TRUE(m_core->Held("1002").empty());
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    EXPECT_TRUE(m_store->Sessions().size() == 1 && m_store->Sessions()[0].workerId == "1001");
    Command(2, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    EXPECT_EQ(ErrorCode(To(Take(), 2, "0102")), SERVER_ERROR_NOT_LOGGED_IN);
    Command(2, "0103", "/Cmd Login /UserId 1003 /Password secret/CallerStyle Doctor /end");
    EXPECT_EQ(ErrorCode(To(Take(), 2, "0103")), SERVER_ERROR_BAD_CREDENTIALS);

    // The new queue is served and takes tickets.
    Command(5, "kiosk", "/Cmd AddClient /QueueId 04 /Name d");
    EXPECT_EQ(Field(First(To(Take(), 5, "kiosk"), "Ticket"), "/QClientId"), "D001");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId 04/Done TRUE");
    EXPECT_EQ(m_core->Held("1001"), Texts{"D001"});
    const std::string text = log.Text();
    EXPECT_NE(text.find("event=reload queues=4 workers=3 desks=3 kiosks=1 logged_off=2"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("event=reload_logoff worker=1002 desk=0102"), std::string::npos) << text;
}

// A site in Chinese tells its workers why they were logged off in Chinese, in the desks' code
// page (the code and the log stay as they are).
TEST_F(ReloadTest, TheWorkersOfAChineseSiteAreToldInChinese) {
    Morning();
    Config next = TestConfig();
    next.language = i18n::Language::ZhCN;
    next.desks.erase(next.desks.begin() + 1);      // 0102
    next.workers.erase(next.workers.begin() + 2);  // 1003, at desk 0103
    CapturedLog log;
    ASSERT_EQ(m_core->Reload(next), "");
    const auto sent = Take();
    DeskCodePage desks(next.codePage);
    const struct {
        const char* desk;
        std::string told;
    } told[] = {{"0102", desks.ToDesk("已登出：呼叫器 0102 已从配置中删除")},
                {"0103", desks.ToDesk("已登出：人员 1003 已从配置中删除")}};
    for (const auto& t : told) {
        const Texts texts = To(sent, 2, t.desk);
        ASSERT_EQ(ErrorCode(texts), SERVER_ERROR_NOT_LOGGED_IN) << t.desk;
        EXPECT_NE(First(texts, "Error").find(t.told), std::string::npos) << First(texts, "Error");
    }
    EXPECT_NE(log.Text().find("reason=\"the desk 0102 was removed\""), std::string::npos)
        << log.Text();
}

TEST_F(ReloadTest, WhatItCannotApplyIsRefusedOrKeptAndSaidSo) {
    Morning();
    struct Case {
        const char* name;
        std::function<void(Config&)> change;
        const char* refusal;  // empty: applied
        const char* logged;
    };
    const Case cases[] = {
        {"a queue with clients removed",
         [](Config& c) {
             c.queues.erase(c.queues.begin() + 1);  // 02: B001 held, B002 waiting
             for (auto& worker : c.workers) {
                 worker.queues.erase(std::remove(worker.queues.begin(), worker.queues.end(), "02"),
                                     worker.queues.end());
             }
             for (auto& desk : c.desks) {
                 desk.queues.erase(std::remove(desk.queues.begin(), desk.queues.end(), "02"),
                                   desk.queues.end());
             }
         },
         "queue 02 is not in the new configuration but 2 of its clients are waiting, missed or "
         "being served",
         "event=reload_refused"},
        {"settings the network took at the start",
         [](Config& c) {
             c.codePage = 65001;
             c.limits.connections = 7;
             c.network.connectionsPerPeer = 3;
             c.limits.callers = 99;
         },
         "", "event=reload_needs_restart changed=codepage,limits.connections,network"},
    };
    for (const Case& c : cases) {
        Config next = TestConfig();
        c.change(next);
        CapturedLog log;
        EXPECT_EQ(m_core->Reload(next), c.refusal) << c.name;
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << c.name << ": " << log.Text();
        Take();
    }
    EXPECT_EQ(m_core->GetConfig().codePage, TestConfig().codePage);
    EXPECT_EQ(m_core->GetConfig().limits.connections, TestConfig().limits.connections);
    EXPECT_EQ(m_core->GetConfig().limits.callers, 99u);  // the core's own limit is applied
    EXPECT_EQ(m_core->Held("1002"), Texts{"B001"});
}

// A reload whose store write fails is taken back whole: the logged-in callers keep their
// sessions on the running configuration (AddressSanitizer sees any pointer into a discarded one).
TEST_F(ReloadTest, AReloadTheStoreCannotKeepIsTakenBack) {
    Morning();
    m_store->SetWriteFault([](const char*) { return SQLITE_FULL; });
    Config next = TestConfig();
    next.desks.erase(next.desks.begin() + 1);
    next.queues.push_back({"04", "Dentistry", "", "D"});
    const std::string refusal = m_core->Reload(next);
    EXPECT_EQ(refusal.rfind("the store failed: ", 0), 0u) << refusal;
    m_store->SetWriteFault(nullptr);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(m_core->GetConfig().desks.size(), TestConfig().desks.size());
    EXPECT_EQ(m_core->Held("1002"), Texts{"B001"});
    EXPECT_TRUE(m_core->Waiting("04").empty());
    Command(2, "0102", "/Cmd EndSrv /MinQueueId");
    Command(2, "0102", "/Cmd GetMessage /Style LoginInfo");
    const Texts room2 = To(Take(), 2, "0102");
    EXPECT_NE(First(room2, "Login").find("Room 2"), std::string::npos)
        << testing::PrintToString(room2);
    EXPECT_TRUE(m_core->Held("1002").empty());
    Command(5, "kiosk", "/Cmd AddClient /QueueId 04 /Name d");
    EXPECT_EQ(ErrorCode(To(Take(), 5, "kiosk")), SERVER_ERROR_BAD_ARGUMENT);
}

// ---- The daily reset -------------------------------------------------------------------------

class DailyResetTest : public ::testing::Test {
protected:
    DailyResetTest() { m_config.dailyReset = {true, 3}; }
    // A core on the database file, made anew (as a restart is).
    void Start() {
        m_core.reset();
        m_store = std::make_unique<SqliteStore>(m_path);
        m_core = std::make_unique<ServerCore>(m_config, *m_store, m_out);
    }
    void TearDown() override {
        m_core.reset();
        m_store.reset();
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::remove((m_path + suffix).c_str());
        }
    }
    Texts Expired() {
        Texts ids;
        for (const TicketEvent& event : m_store->Events()) {
            if (event.kind == "expired") {
                ids.push_back(std::to_string(event.uid) + "@" + event.queueId);
            }
        }
        return ids;
    }

    ScopedTimeZone m_zone{"UTC"};
    // 2026-07-01 10:00 UTC.
    ScopedClock m_clock{1782900000};
    std::string m_path = testing::TempDir() + "daily-reset-" + std::to_string(getpid()) + ".db";
    Config m_config = TestConfig();
    RecordingOutput m_out;
    std::unique_ptr<SqliteStore> m_store;
    std::unique_ptr<ServerCore> m_core;
};

TEST_F(DailyResetTest, AtItsHourNumbersStartAgainAndYesterdaysWaitingTicketsExpire) {
    Start();
    EXPECT_EQ(m_core->AddClient("01", "a"), "A001");  // uid 1, called below
    EXPECT_EQ(m_core->AddClient("01", "b"), "A002");  // uid 2
    EXPECT_EQ(m_core->AddClient("02", "c"), "B001");  // uid 3
    m_core->OnText(1,
                   "/CallerAddr 0101 /Cmd Login /UserId 1001 /Password secret/CallerStyle "
                   "Doctor /end");
    m_core->OnText(1, "/CallerAddr 0101 /Cmd Call /QClientId A001/QueueId 01/Done FALSE");
    m_core->OnText(2,
                   "/CallerAddr 0900 /Cmd Login /UserId 9001 /Password secret/CallerStyle "
                   "Doctor /end");
    m_core->OnText(2, "/CallerAddr 0900 /Cmd GetMessage /Style Queues /State WithClient");

    // The first start counted today's day of service as begun; 02:59 next day is still in it.
    m_clock.Advance(16 * 3600 + 59 * 60);
    m_core->Tick();
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A002"});
    EXPECT_TRUE(Expired().empty());

    m_out.sent.clear();
    CapturedLog log;
    m_clock.Advance(60);  // 03:00
    m_core->Tick();
    EXPECT_TRUE(m_core->Waiting("01").empty());
    EXPECT_TRUE(m_core->Waiting("02").empty());
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});  // with its worker, not closed
    EXPECT_EQ(Expired(), (Texts{"2@01", "3@02"}));
    EXPECT_EQ(m_store->OpenTickets().size(), 1u);
    EXPECT_NE(log.Text().find("event=daily_reset day=20260702 hour=3 expired=2 counters=2"),
              std::string::npos)
        << log.Text();
    // The hall's list loses them at once.
    size_t released = 0;
    for (const auto& [connection, text] : m_out.sent) {
        released += connection == 2 && text.find("pre_ReleaseItem") != std::string::npos;
    }
    EXPECT_EQ(released, 2u);
    // New numbers; one still open (A001, held) is skipped.
    EXPECT_EQ(m_core->AddClient("02", "d"), "B001");
    EXPECT_EQ(m_core->AddClient("01", "e"), "A002");
    m_core->Tick();
    EXPECT_EQ(m_core->AddClient("02", "f"), "B002");

    // The same day after a restart: no second reset.
    Start();
    EXPECT_EQ(m_core->Waiting("02"), (Texts{"B001", "B002"}));
    EXPECT_EQ(m_core->AddClient("02", "g"), "B003");

    // Down at the next day's hour: the reset comes with the start. Room 1's session, detached
    // by the restart, ended long before the hour: its A001 was waiting again by then.
    m_core.reset();
    m_clock.Advance(24 * 3600 + 5);
    Start();
    EXPECT_TRUE(m_core->Waiting("02").empty());
    EXPECT_TRUE(m_core->Waiting("01").empty());
    EXPECT_TRUE(m_core->Held("1001").empty());
    EXPECT_EQ(Expired().size(), 7u);
    EXPECT_EQ(m_core->AddClient("02", "h"), "B001");
}

}  // namespace
}  // namespace qserver
