// The supervisor's live view of the floor (ServerCore::Live) and the console's alerts, as the
// core makes them from real commands on the test's clock: the queues' counts, oldest wait, mean
// wait of the last hour and served today (kept across a restart, on SQLite and PostgreSQL); the
// desks' states with since when and whom they serve; the alerts raised and cleared with one log
// line each; and the "console.alerts" block as the configuration's reader takes it.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "CapturedLog.h"
#include "CoreFixture.h"
#include "TestDatabase.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

// 2026-07-01 08:00:00 UTC.
constexpr time_t kMorning = 1782892800;

class LiveViewTest : public ::testing::Test {
protected:
    void Start(const Config& config, StoreKind kind = StoreKind::Sqlite) {
        if (!m_database) {
            m_database = std::make_unique<TestDatabase>(kind);
        }
        m_core.reset();
        m_store = m_database->Open();
        m_core = std::make_unique<ServerCore>(config, *m_store, m_out);
    }
    void Command(int connection, const std::string& address, const std::string& command) {
        m_core->OnText(connection, "/CallerAddr " + address + " " + command);
    }
    void LogIn(int connection, const std::string& address, const std::string& worker,
               bool withClients = false) {
        Command(connection, address,
                "/Cmd Login /UserId " + worker + " /Password secret/CallerStyle Doctor /end");
        Command(connection, address,
                withClients ? "/Cmd GetMessage /Style Queues /State WithClient"
                            : "/Cmd GetMessage /Style Queues");
    }
    ServerCore::LiveQueue Queue(const std::string& id) {
        for (const ServerCore::LiveQueue& queue : m_core->Live().queues) {
            if (queue.id == id) {
                return queue;
            }
        }
        ADD_FAILURE() << "no queue " << id;
        return {};
    }
    ServerCore::LiveDesk Desk(const std::string& address) {
        for (const ServerCore::LiveDesk& desk : m_core->Live().desks) {
            if (desk.address == address) {
                return desk;
            }
        }
        ADD_FAILURE() << "no desk " << address;
        return {};
    }
    // The alerts raised, as "queue/kind=value>=threshold".
    std::vector<std::string> Alerts() {
        std::vector<std::string> alerts;
        for (const ServerCore::LiveAlert& alert : m_core->Live().alerts) {
            alerts.push_back(alert.queueId + "/" + alert.kind + "=" + std::to_string(alert.value) +
                             ">=" + std::to_string(alert.threshold));
        }
        return alerts;
    }

    ScopedTimeZone m_zone{"UTC"};
    ScopedClock m_clock{kMorning};
    std::unique_ptr<TestDatabase> m_database;
    RecordingOutput m_out;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<ServerCore> m_core;
};

TEST_F(LiveViewTest, TheFloorFollowsTheCommandsOnTheClock) {
    Start(TestConfig());
    LogIn(1, "0101", "1001");
    LogIn(2, "0900", "9001", true);
    for (const char* name : {"Ann", "Bo", "Cy"}) {
        m_core->AddClient("01", name);
        m_clock.Advance(60);
    }
    // 08:03: Ann has waited 3 minutes, nobody has been called.
    ServerCore::LiveQueue queue = Queue("01");
    EXPECT_EQ(queue.name, "Internal");
    EXPECT_EQ(queue.waiting, 3u);
    EXPECT_EQ(queue.oldestWaitSeconds, 180);
    EXPECT_EQ(queue.callsLastHour, 0u);
    EXPECT_EQ(queue.meanWaitSeconds, -1);
    EXPECT_EQ(queue.servedToday, 0u);
    ServerCore::LiveDesk desk = Desk("0101");
    EXPECT_EQ(desk.state, "idle");
    EXPECT_EQ(desk.since, kMorning);
    EXPECT_EQ(desk.workerId, "1001");
    EXPECT_EQ(desk.workerName, "Dr. Wang");
    EXPECT_EQ(Desk("0102").state, "closed");
    EXPECT_EQ(Desk("0102").workerId, "");
    EXPECT_EQ(Desk("0900").state, "display");

    struct Step {
        const char* command;  // of desk 0101 at the clock's time, which then moves on by advance
        time_t advance;
        size_t waiting;
        int64_t oldestWait;
        size_t calls;
        int64_t meanWait;
        uint64_t served;
        const char* state;
        time_t since;        // minutes after 08:00
        const char* ticket;  // the one the desk serves, and its name
        const char* name;
        bool inService;
    };
    const Step steps[] = {
        // 08:03 Ann (08:00) is called after 180 s; at 08:04 Bo (08:01) has waited 180 s.
        {"/Cmd Call /QClientId /QueueId /Done FALSE", 60, 2, 180, 1, 180, 0, "serving", 3, "A001",
         "Ann", false},
        {"/Cmd BeginSrv", 120, 2, 300, 1, 180, 0, "serving", 3, "A001", "Ann", true},
        // 08:06 Ann's service ends and Bo is called after 300 s: the mean (180 + 300) / 2; Cy
        // (08:02) waits.
        {"/Cmd Call /QClientId /QueueId /Done TRUE", 0, 1, 240, 2, 240, 1, "serving", 3, "A002",
         "Bo", false},
        // Bo's service ends without a begin: served (in no time), as the report counts it.
        {"/Cmd EndSrv /MinQueueId ", 0, 1, 240, 2, 240, 2, "idle", 6, "", "", false},
        {"/Cmd Pause", 600, 1, 840, 2, 240, 2, "paused", 6, "", "", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        Command(1, "0101", step.command);
        m_clock.Advance(step.advance);
        queue = Queue("01");
        EXPECT_EQ(queue.waiting, step.waiting);
        EXPECT_EQ(queue.oldestWaitSeconds, step.oldestWait);
        EXPECT_EQ(queue.callsLastHour, step.calls);
        EXPECT_EQ(queue.meanWaitSeconds, step.meanWait);
        EXPECT_EQ(queue.servedToday, step.served);
        desk = Desk("0101");
        EXPECT_EQ(desk.state, step.state);
        EXPECT_EQ(desk.since, kMorning + step.since * 60);
        EXPECT_EQ(desk.ticketId, step.ticket);
        EXPECT_EQ(desk.ticketName, step.name);
        EXPECT_EQ(desk.inService, step.inService);
    }
    // The other queues are untouched.
    EXPECT_EQ(Queue("02").waiting, 0u);
    EXPECT_EQ(Queue("02").meanWaitSeconds, -1);

    // An hour after the first call only Bo's call (08:06) is within the hour ...
    m_clock.Set(kMorning + 3 * 60 + 3600);
    EXPECT_EQ(Queue("01").callsLastHour, 1u);
    EXPECT_EQ(Queue("01").meanWaitSeconds, 300);
    // ... and once it is out too, the hour has no call.
    m_clock.Set(kMorning + 6 * 60 + 3600);
    EXPECT_EQ(Queue("01").callsLastHour, 0u);
    EXPECT_EQ(Queue("01").meanWaitSeconds, -1);
    EXPECT_EQ(Queue("01").servedToday, 2u);
    // Midnight (no daily reset): a new day of service.
    m_clock.Set(kMorning + 16 * 3600);
    EXPECT_EQ(Queue("01").servedToday, 0u);
}

class LiveViewStores : public LiveViewTest, public ::testing::WithParamInterface<StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, LiveViewStores,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

TEST_P(LiveViewStores, ARestartKeepsServedTodayAndTheHoursWaitsFromTheStore) {
    Config config = TestConfig();
    config.dailyReset.enabled = true;
    config.dailyReset.hour = 6;
    // 05:50, before the reset's hour: Ann is served in the day of service before.
    m_clock.Set(kMorning - 2 * 3600 - 10 * 60);
    Start(config, GetParam());
    LogIn(1, "0102", "1002");
    m_core->AddClient("02", "Ann");
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Command(1, "0102", "/Cmd BeginSrv");
    Command(1, "0102", "/Cmd EndSrv /MinQueueId ");
    // 07:50: Bo and Cy, Cy transferred to 01 at 07:55 and called there at 07:58 (3 minutes after
    // the transfer); Bo called from 02 at 08:00 after 10 minutes and served.
    m_clock.Set(kMorning - 10 * 60);
    m_core->AddClient("02", "Bo");
    const std::string cy = m_core->AddClient("02", "Cy");
    m_clock.Set(kMorning - 5 * 60);
    Command(1, "0102", "/Cmd TransferQClient /QClientIds " + cy + "/AimQueueId 01 /Position 0");
    LogIn(1, "0101", "1001");
    m_clock.Set(kMorning - 2 * 60);
    Command(1, "0101", "/Cmd Call /QClientId /QueueId 01 /Done FALSE");
    m_clock.Set(kMorning);
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Command(1, "0102", "/Cmd BeginSrv");
    Command(1, "0102", "/Cmd EndSrv /MinQueueId ");
    const ServerCore::LiveFloor before = m_core->Live();
    m_core->Shutdown();

    m_clock.Set(kMorning + 5 * 60);
    Start(config);
    const ServerCore::LiveFloor after = m_core->Live();
    ASSERT_EQ(after.queues.size(), before.queues.size());
    for (size_t i = 0; i < after.queues.size(); ++i) {
        SCOPED_TRACE(after.queues[i].id);
        EXPECT_EQ(after.queues[i].servedToday, before.queues[i].servedToday);
        EXPECT_EQ(after.queues[i].callsLastHour, before.queues[i].callsLastHour);
        EXPECT_EQ(after.queues[i].meanWaitSeconds, before.queues[i].meanWaitSeconds);
    }
    // Ann (05:50) is of the day before; Bo is today's; Cy waited 3 minutes in 01, Bo 10 in 02
    // (Ann's call at 05:50 is more than an hour ago).
    EXPECT_EQ(Queue("02").servedToday, 1u);
    EXPECT_EQ(Queue("01").callsLastHour, 1u);
    EXPECT_EQ(Queue("01").meanWaitSeconds, 180);
    EXPECT_EQ(Queue("02").callsLastHour, 1u);
    EXPECT_EQ(Queue("02").meanWaitSeconds, 600);
    // Cy is still called by the session that waits for its desk; the desk says whom it holds.
    EXPECT_EQ(Desk("0101").ticketName, "Cy");
    EXPECT_TRUE(Desk("0101").detached);
    // Served after the restart counts on.
    Command(3, "0101", "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
    Command(3, "0101", "/Cmd BeginSrv");
    Command(3, "0101", "/Cmd EndSrv /MinQueueId ");
    EXPECT_EQ(Queue("01").servedToday, 1u);
    EXPECT_EQ(Desk("0101").state, "idle");
    EXPECT_FALSE(Desk("0101").detached);
}

TEST_F(LiveViewTest, AlertsAreRaisedAndClearedOnTheTickWithOneLogLineEach) {
    Config config = TestConfig();
    config.console.alerts.defaults = {10, 3};  // 10 minutes, 3 waiting
    config.console.alerts.queues = {{"02", 2, std::nullopt}, {"03", 0, 0}};
    Start(config);
    CapturedLog log;
    LogIn(1, "0101", "1001");
    for (const char* name : {"Ann", "Bo", "Cy"}) {
        m_core->AddClient("01", name);
    }
    m_core->AddClient("02", "Dee");
    for (const char* name : {"Eve", "Fay", "Gus", "Hal"}) {
        m_core->AddClient("03", name);  // 03 has no alerts
    }
    EXPECT_TRUE(Alerts().empty()) << "raised before the tick: " << testing::PrintToString(Alerts());
    m_core->Tick();
    EXPECT_EQ(Alerts(), std::vector<std::string>{"01/waiting=3>=3"});
    m_clock.Advance(2 * 60);
    m_core->Tick();
    EXPECT_EQ(Alerts(), (std::vector<std::string>{"01/waiting=3>=3", "02/oldest_wait=120>=120"}));
    m_clock.Advance(8 * 60);
    m_core->Tick();
    m_core->Tick();
    EXPECT_EQ(Alerts(), (std::vector<std::string>{"01/oldest_wait=600>=600", "01/waiting=3>=3",
                                                  "02/oldest_wait=600>=120"}));
    // Ann is called: 01 has 2 waiting; Bo's wait is as long as Ann's was (issued together).
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    m_core->Tick();
    EXPECT_EQ(Alerts(),
              (std::vector<std::string>{"01/oldest_wait=600>=600", "02/oldest_wait=600>=120"}));
    const ServerCore::LiveAlert raised = m_core->Live().alerts.front();
    EXPECT_EQ(raised.since, kMorning + 10 * 60);

    // A reload that lifts the thresholds of the waits (01's own, 02's by the default) clears both.
    Config next = config;
    next.console.alerts.defaults = {15, 3};
    next.console.alerts.queues = {{"01", 30, std::nullopt}, {"03", 0, 0}};
    ASSERT_EQ(m_core->Reload(next), "");
    m_core->Tick();
    EXPECT_TRUE(Alerts().empty());

    const std::string text = log.Text();
    const std::vector<std::string> lines = {
        "event=alert_raised queue=01 kind=waiting value=3 threshold=3",
        "event=alert_raised queue=02 kind=oldest_wait value=120 threshold=120",
        "event=alert_raised queue=01 kind=oldest_wait value=600 threshold=600",
        "event=alert_cleared queue=01 kind=waiting value=2 threshold=3 seconds=600",
        "event=alert_cleared queue=01 kind=oldest_wait value=600 threshold=1800 seconds=0",
        "event=alert_cleared queue=02 kind=oldest_wait value=600 threshold=900 seconds=480",
    };
    for (const std::string& line : lines) {
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, 1u) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("queue=03"), std::string::npos) << text;
}

TEST(AlertsConfig, TheReaderTakesTheConsolesThresholdsAndNamesTheFaultyField) {
    const nlohmann::json base = nlohmann::json::parse(FormatConfig(TestConfig()));
    nlohmann::json good = base;
    good["console"]["alerts"] = {{"default", {{"oldestWaitMinutes", 20}, {"waiting", 15}}},
                                 {"queues", {{{"queue", "02"}, {"waiting", 4}}}}};
    Config read;
    std::string error;
    ASSERT_TRUE(ParseConfig(good.dump(), read, error)) << error;
    EXPECT_EQ(read.console.alerts.For("01").oldestWaitMinutes, 20u);
    EXPECT_EQ(read.console.alerts.For("01").waiting, 15u);
    EXPECT_EQ(read.console.alerts.For("02").oldestWaitMinutes, 20u);
    EXPECT_EQ(read.console.alerts.For("02").waiting, 4u);
    // What it writes reads back the same.
    Config again;
    ASSERT_TRUE(ParseConfig(FormatConfig(read), again, error)) << error;
    EXPECT_EQ(again.console.alerts.For("02").waiting, 4u);
    EXPECT_FALSE(again.console.alerts.queues[0].oldestWaitMinutes.has_value());

    struct Bad {
        nlohmann::json alerts;
        const char* error;
    };
    const Bad bad[] = {
        {{{"default", {{"oldestWaitMinutes", 1441}}}},
         "console.alerts.default.oldestWaitMinutes: expected a whole number from 0 to 1440"},
        {{{"default", {{"waiting", -1}}}},
         "console.alerts.default.waiting: expected a whole number from 0 to 1000000"},
        {{{"default", {{"oldestWait", 5}}}}, "console.alerts.default.oldestWait"},
        {{{"queues", {{{"queue", "09"}}}}},
         "console.alerts.queues[0].queue: names the unknown queue \"09\""},
        {{{"queues", {{{"queue", "01"}}, {{"queue", "01"}, {"waiting", 2}}}}},
         "console.alerts.queues[1].queue: the queue \"01\" has its thresholds twice"},
        {{{"queues", {{{"waiting", 2}}}}}, "console.alerts.queues[0].queue"},
        {{{"queues", {{{"queue", "01"}, {"waiting", "many"}}}}},
         "console.alerts.queues[0].waiting: expected a whole number"},
    };
    for (const Bad& each : bad) {
        nlohmann::json config = base;
        config["console"]["alerts"] = each.alerts;
        SCOPED_TRACE(each.alerts.dump());
        Config refused;
        EXPECT_FALSE(ParseConfig(config.dump(), refused, error));
        EXPECT_EQ(error.rfind(each.error, 0), 0u) << error;
    }
}

}  // namespace
}  // namespace qserver
