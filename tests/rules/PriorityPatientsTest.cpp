// Priority patients against the real server: a kiosk gives the classes it may give and is refused
// the others, a desk's "call next" follows the queue's fairness rule (rank, interleave), and the
// classes and the rule's marks survive a restart on the same database file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "attacks/AttackFixture.h"
#include "config/Config.h"
#include "server/DatabaseFile.h"
#include "support/ErrorCodeText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

using attacks::ErrorCode;
using attacks::Field;
using attacks::KioskLoginCommand;
using attacks::LoginCommand;
using attacks::Peer;

const std::string kCallNext = "/Cmd Call /QClientId /QueueId 01 /Done TRUE";

class PriorityPatientsTest : public ::testing::Test {
protected:
    PriorityPatientsTest() {
        m_config.priorityClasses = {{"elderly", 1, {{"zh-CN", "老年人"}, {"en", "Elderly"}}},
                                    {"emergency", 5, {{"zh-CN", "急诊"}}}};
        m_config.queues[0].fairness.interleave = 2;
        m_config.kiosks[0].priorityClasses = {"elderly"};
    }
    void Start(const std::vector<std::string>& more = {}) {
        ASSERT_FALSE(QServerBinary().empty()) << "the varnet-qserver binary of this build";
        m_server = std::make_unique<attacks::Server>(m_dir, m_config);
        m_server->AddArguments(more);
        std::string error;
        ASSERT_TRUE(m_server->Start(error)) << error;
    }
    static void LogInKiosk(Peer& kiosk) {
        ASSERT_EQ(Field(kiosk.Ask("K01", KioskLoginCommand(), {"KioskLogin"}), "/Data"),
                  "KioskLogin");
    }
    static void LogInDesk(Peer& desk, const std::string& address, const std::string& worker) {
        ASSERT_EQ(Field(desk.Ask(address, LoginCommand(worker), {"Login"}), "/Data"), "Login");
    }
    // A ticket from kiosk K01 in queue 01; its id, or the error text. extra: more fields.
    std::string Take(Peer& kiosk, const std::string& name, const std::string& priority = "",
                     const std::string& extra = "") {
        const std::string command = "/Cmd AddClient /QueueId 01 /Name " + name +
                                    (priority.empty() ? "" : " /Priority " + priority) + extra;
        const std::string answer = kiosk.Ask("K01", command, {"Ticket"});
        return Field(answer, "/Data") == "Ticket" ? Field(answer, "/QClientId") : answer;
    }
    // The ids the desk at address calls, one "call next" after another.
    std::string CallsOf(Peer& desk, int count, const std::string& address = "0101") {
        std::string called;
        for (int i = 0; i < count; ++i) {
            const std::string answer = desk.Ask(address, kCallNext, {"TransferItem"});
            called += (called.empty() ? "" : " ") +
                      (ErrorCode(answer) == -1 ? Field(answer, "/QClientId") : "-");
        }
        return called;
    }

    TempDir m_dir{"priority"};
    qserver::Config m_config = qserver::SampleClinic("en");
    std::unique_ptr<attacks::Server> m_server;
};

TEST_F(PriorityPatientsTest, TheKioskGivesOnlyItsClassesAndCallsFollowRankAndInterleave) {
    Start();
    Peer kiosk(m_server->Port());
    Peer desk(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desk, "0101", "1001");

    const std::string refused = Take(kiosk, "Eve", "emergency");
    EXPECT_EQ(ErrorCode(refused), SERVER_ERROR_BAD_ARGUMENT) << refused;
    EXPECT_NE(refused.find("kiosk K01 may not give the priority class \"emergency\""),
              std::string::npos)
        << refused;
    const std::string unknown = Take(kiosk, "Eve", "vip");
    EXPECT_NE(unknown.find("no priority class \"vip\""), std::string::npos) << unknown;

    // A001 A002 regular, then three elderly patients: two of them are called before A001
    // (interleave 2), then A001, then the third, then A002.
    for (const char* name : {"Ann", "Bo"}) {
        Take(kiosk, name);
    }
    for (const char* name : {"Cy", "Di", "Ed"}) {
        EXPECT_EQ(Take(kiosk, name, "elderly").substr(0, 1), "A");
    }
    EXPECT_EQ(CallsOf(desk, 6), "A003 A004 A001 A005 A002 -");
}

TEST_F(PriorityPatientsTest, ADeskWithTheRoleSetsAClassAndTheCallCarriesIt) {
    m_config.workers[0].roles.push_back(qserver::kRolePriority);
    Start();
    Peer kiosk(m_server->Port());
    Peer desks(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desks, "0101", "1001");
    LogInDesk(desks, "0102", "1002");
    Take(kiosk, "Ann");
    Take(kiosk, "Bo");
    const std::string set = "/Cmd SetPriority /QClientId A002 /Priority emergency";
    EXPECT_EQ(ErrorCode(desks.Ask("0102", set, {"Ticket"})), SERVER_ERROR_NOT_PERMITTED);
    const std::string unknown =
        desks.Ask("0101", "/Cmd SetPriority /QClientId A002 /Priority vip", {"Ticket"});
    EXPECT_NE(unknown.find("no priority class \"vip\""), std::string::npos) << unknown;
    EXPECT_EQ(Field(desks.Ask("0101", set, {"Ticket"}), "/Priority"), "emergency");
    const std::string called = desks.Ask("0101", kCallNext, {"TransferItem"});
    EXPECT_EQ(Field(called, "/QClientId"), "A002") << called;
    EXPECT_EQ(Field(called, "/Priority"), "emergency") << called;
}

// The report counts each wait under the class the ticket had at its call: A001 taken regular and
// given a class while it waited counts under that class, in the database's day summaries and in
// the report made from them.
TEST_F(PriorityPatientsTest, TheReportCountsEachWaitUnderTheClassAtItsCall) {
    m_config.workers[0].roles.push_back(qserver::kRolePriority);
    Start();
    {
        Peer kiosk(m_server->Port());
        Peer desk(m_server->Port());
        LogInKiosk(kiosk);
        LogInDesk(desk, "0101", "1001");
        Take(kiosk, "Ann");
        Take(kiosk, "Bo", "elderly");
        EXPECT_EQ(Field(desk.Ask("0101", "/Cmd SetPriority /QClientId A001 /Priority emergency",
                                 {"Ticket"}),
                        "/Priority"),
                  "emergency");
        std::string called;
        for (int i = 0; i < 3; ++i) {
            called += CallsOf(desk, 1) + " ";
            desk.Send("0101", "/Cmd BeginSrv");
        }
        EXPECT_EQ(called, "A001 A002 - ");
    }
    ASSERT_EQ(m_server->Stop(), 0);
    EXPECT_EQ(qserver::SqliteRows(m_server->Database(),
                                  "SELECT priority, length(waits) > 0, SUM(served) FROM"
                                  " day_summaries WHERE hour = 0 AND (waits <> x'' OR served > 0)"
                                  " GROUP BY priority ORDER BY priority"),
              (std::vector<std::string>{"elderly|1|1", "emergency|1|1"}));
    const RunResult report =
        RunServer({"report", "--db", m_server->Database(), "--format", "json"});
    ASSERT_EQ(report.status, 0) << report.err;
    const nlohmann::json classes = nlohmann::json::parse(report.out)["classes"];
    ASSERT_EQ(classes.size(), 2u) << report.out;
    EXPECT_EQ(classes[0]["id"], "elderly");
    EXPECT_EQ(classes[0]["name"], "Elderly");
    EXPECT_EQ(classes[1]["id"], "emergency");
    EXPECT_EQ(classes[1]["name"], "急诊") << "its only name";
    for (const auto& entry : classes) {
        EXPECT_EQ(entry["calls"], 1) << report.out;
        EXPECT_EQ(entry["served"], 1) << report.out;
        EXPECT_EQ(entry["missed"], 0) << report.out;
    }
}

// The aging bound on the server's own clock, moved by the simulator's "Clock": an overtaken
// patient is called before every rank from the bound on, not a second before.
TEST_F(PriorityPatientsTest, AnOvertakenPatientIsCalledFirstFromTheBoundOn) {
    m_config.queues[0].fairness = {0, 30};
    Start({"--simulated-clock"});
    Peer kiosk(m_server->Port());
    Peer desk(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desk, "0101", "1001");
    const long long start = static_cast<long long>(std::time(nullptr)) + 100;
    const auto clock = [&kiosk](long long at) {
        return kiosk.Ask("K01", "/Cmd Clock /At " + std::to_string(at), {"Clock"});
    };
    ASSERT_EQ(Field(clock(start), "/At"), std::to_string(start));
    Take(kiosk, "Ann");
    Take(kiosk, "Bo", "elderly");
    EXPECT_EQ(CallsOf(desk, 1), "A002");  // A001 overtaken now
    Take(kiosk, "Cy", "elderly");
    Take(kiosk, "Di", "elderly");
    clock(start + 30 * 60 - 1);
    EXPECT_EQ(CallsOf(desk, 1), "A003");
    clock(start + 30 * 60);
    EXPECT_EQ(CallsOf(desk, 2), "A001 A004");
    // The clock never goes back.
    EXPECT_EQ(ErrorCode(clock(start)), SERVER_ERROR_BAD_ARGUMENT);
}

TEST_F(PriorityPatientsTest, TheClockIsNoCommandOfAClinicsServer) {
    Start();
    Peer kiosk(m_server->Port());
    LogInKiosk(kiosk);
    EXPECT_EQ(ErrorCode(kiosk.Ask("K01", "/Cmd Clock /At 4000000000", {"Clock"})),
              SERVER_ERROR_UNKNOWN_COMMAND);
    const RunResult wide = RunServer({"--listen", "0.0.0.0:0", "--simulated-clock"});
    EXPECT_EQ(wide.status, 1);
    EXPECT_NE(wide.err.find("--simulated-clock listens on a loopback address only"),
              std::string::npos)
        << wide.err;
}

TEST_F(PriorityPatientsTest, TheClassesSurviveARestart) {
    Start();
    {
        Peer kiosk(m_server->Port());
        LogInKiosk(kiosk);
        Take(kiosk, "Ann");
        Take(kiosk, "Bo", "elderly");
        Take(kiosk, "Cy");
        Take(kiosk, "Di", "elderly");
    }
    ASSERT_EQ(m_server->Stop(), 0);
    std::string error;
    ASSERT_TRUE(m_server->Start(error)) << error;
    Peer desk(m_server->Port());
    LogInDesk(desk, "0101", "1001");
    EXPECT_EQ(CallsOf(desk, 4), "A002 A004 A001 A003");
}

class ChosenDoctorTest : public PriorityPatientsTest {
protected:
    ChosenDoctorTest() {
        m_config.priorityClasses.clear();
        m_config.kiosks[0].priorityClasses.clear();
    }
};

TEST_F(ChosenDoctorTest, OnlyTheChosenDoctorsDeskCallsTheTicketOthersPassIt) {
    Start();
    Peer kiosk(m_server->Port());
    Peer desks(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desks, "0101", "1001");
    LogInDesk(desks, "0102", "1002");

    const std::string elsewhere = Take(kiosk, "Eve", "", " /Worker 1003");
    EXPECT_NE(elsewhere.find("no worker \"1003\" calls from queue \"01\""), std::string::npos)
        << elsewhere;
    EXPECT_EQ(Take(kiosk, "Ann", "", " /Worker 1002"), "A001");
    EXPECT_EQ(Take(kiosk, "Bo"), "A002");
    EXPECT_EQ(Take(kiosk, "Cy", "", " /Worker 1002"), "A003");
    // Room 1 passes both of Dr 1002's patients; room 2 calls them in their order.
    EXPECT_EQ(CallsOf(desks, 2, "0101"), "A002 -");
    EXPECT_EQ(CallsOf(desks, 3, "0102"), "A001 A003 -");
    // The default wait for an absent doctor is 30 minutes: nothing is released meanwhile.
    EXPECT_EQ(m_server->Log().find("chosen_worker_released"), std::string::npos);
}

TEST_F(ChosenDoctorTest, ATicketWhoseDoctorStaysAwayReturnsToTheCommonOrder) {
    m_config.queues[0].chosenWorkerMinutes = 0;  // returns as soon as the doctor is away
    Start();
    Peer kiosk(m_server->Port());
    Peer desk(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desk, "0101", "1001");
    EXPECT_EQ(Take(kiosk, "Ann", "", " /Worker 1002"), "A001");
    EXPECT_EQ(Take(kiosk, "Bo"), "A002");
    // Dr 1002 never logged in: at the next tick A001 is everyone's again, and says so.
    std::string log;
    for (int i = 0; i < 50 && log.find("chosen_worker_released") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log = m_server->Log();
    }
    EXPECT_NE(log.find("event=chosen_worker_released ticket=A001 worker=1002"), std::string::npos)
        << log;
    EXPECT_EQ(CallsOf(desk, 3), "A001 A002 -");
}

class MissedPatientTest : public ChosenDoctorTest {
protected:
    MissedPatientTest() { m_config.queues[0].missedReturnAfter = 3; }
    // Begins the desk's current service, then calls the next: the current one was served.
    std::string ServeAndCallNext(Peer& desk) {
        desk.Send("0101", "/Cmd BeginSrv");
        return CallsOf(desk, 1);
    }
};

TEST_F(MissedPatientTest, AMissedPatientIsPutAsideListedAndReturnsAfterTheNextThree) {
    Start();
    Peer kiosk(m_server->Port());
    Peer desk(m_server->Port());
    Peer display(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desk, "0101", "1001");
    LogInDesk(display, "0900", "9001");
    // The display watches the queues: it is told the (empty) missed list of queue 01.
    display.Send("0900", "/Cmd GetMessage /Style Queues /State WithClient");
    EXPECT_EQ(Field(display.Await("0900", {"Missed"}), "/Clients"), "");
    for (const char* name : {"Ann", "Bo", "Cy", "Di", "Ed", "Fay"}) {
        Take(kiosk, name);
    }
    EXPECT_EQ(CallsOf(desk, 2), "A001 A002");  // A001 never came: aside, A002 called
    const std::string missed = display.Await("0900", {"Missed"});
    EXPECT_EQ(Field(missed, "/QueueId"), "01") << missed;
    EXPECT_EQ(Field(missed, "/Clients"), "A001") << missed;

    const std::string notMissed = kiosk.Ask("K01", "/Cmd CheckIn /QClientId A004", {"Ticket"});
    EXPECT_EQ(ErrorCode(notMissed), SERVER_ERROR_BAD_ARGUMENT) << notMissed;
    EXPECT_NE(notMissed.find("\"A004\" is not a missed patient"), std::string::npos);
    // Back at the kiosk: after the next three (A003 A004 A005), before A006.
    const std::string back = kiosk.Ask("K01", "/Cmd CheckIn /QClientId A001", {"Ticket"});
    EXPECT_EQ(Field(back, "/Position"), "3") << back;
    EXPECT_EQ(Field(display.Await("0900", {"Missed"}), "/Clients"), "");
    std::string called;
    for (int i = 0; i < 5; ++i) {
        called += ServeAndCallNext(desk) + " ";
    }
    EXPECT_EQ(called, "A003 A004 A005 A001 A006 ");
}

TEST_F(MissedPatientTest, TheMissedListSurvivesARestart) {
    Start();
    {
        Peer kiosk(m_server->Port());
        Peer desk(m_server->Port());
        LogInKiosk(kiosk);
        LogInDesk(desk, "0101", "1001");
        Take(kiosk, "Ann");
        Take(kiosk, "Bo");
        EXPECT_EQ(CallsOf(desk, 3), "A001 A002 -");  // both missed
    }
    ASSERT_EQ(m_server->Stop(), 0);
    std::string error;
    ASSERT_TRUE(m_server->Start(error)) << error;
    Peer desk(m_server->Port());
    LogInDesk(desk, "0101", "1001");
    desk.Send("0101", "/Cmd GetMessage /Style Queues /State WithClient");
    EXPECT_EQ(Field(desk.Await("0101", {"Missed"}), "/Clients"), "A001`|`A002");
    // A desk checks a patient in again as a kiosk does.
    EXPECT_EQ(Field(desk.Ask("0101", "/Cmd CheckIn /QClientId A002", {"Ticket"}), "/Position"),
              "0");
    EXPECT_EQ(CallsOf(desk, 1), "A002");
}

// The report counts a missed call as not served ("missed") and the return as a new wait from the
// check-in, not from the morning's arrival.
TEST_F(MissedPatientTest, TheReportCountsTheMissedCallAndTheReturnsWaitFromItsCheckIn) {
    Start();
    {
        Peer kiosk(m_server->Port());
        Peer desk(m_server->Port());
        LogInKiosk(kiosk);
        LogInDesk(desk, "0101", "1001");
        Take(kiosk, "Ann");
        Take(kiosk, "Bo");
        EXPECT_EQ(CallsOf(desk, 2), "A001 A002");  // A001 missed
        EXPECT_EQ(Field(kiosk.Ask("K01", "/Cmd CheckIn /QClientId A001", {"Ticket"}), "/Data"),
                  "Ticket");
        EXPECT_EQ(ServeAndCallNext(desk), "A001");
        EXPECT_EQ(ServeAndCallNext(desk), "-");
    }
    ASSERT_EQ(m_server->Stop(), 0);
    const RunResult report =
        RunServer({"report", "--db", m_server->Database(), "--format", "json"});
    ASSERT_EQ(report.status, 0) << report.err;
    const nlohmann::json figures = nlohmann::json::parse(report.out);
    EXPECT_EQ(figures["arrivals"], 2);
    EXPECT_EQ(figures["served"], 2);
    EXPECT_EQ(figures["notServedByKind"]["missed"], 1) << report.out;
    for (const auto& queue : figures["queues"]) {
        EXPECT_LT(queue["meanWaitSeconds"].get<double>(), 60) << report.out;
    }
}

TEST_F(PriorityPatientsTest, TheNextToPrepareAreTheOrderThenCalledWithClassesAndAChosenDoctor) {
    m_config.nextToPrepare = 4;
    Start();
    Peer kiosk(m_server->Port());
    Peer desks(m_server->Port());
    LogInKiosk(kiosk);
    LogInDesk(desks, "0101", "1001");
    LogInDesk(desks, "0102", "1002");
    Take(kiosk, "Ann");
    Take(kiosk, "Bo", "elderly");
    Take(kiosk, "Cy", "", " /Worker 1002");
    Take(kiosk, "Di");
    Take(kiosk, "Ed", "elderly");
    Take(kiosk, "Fay", "elderly");

    // A display that comes now is told each desk's list as last told.
    Peer display(m_server->Port());
    LogInDesk(display, "0900", "9001");
    display.Send("0900", "/Cmd GetMessage /Style Queues /State WithClient");
    std::map<std::string, std::string> lists;
    while (lists.size() < 2) {
        const std::string prepare = display.Await("0900", {"Prepare"});
        ASSERT_EQ(Field(prepare, "/Data"), "Prepare") << prepare;
        lists[Field(prepare, "/PhyAddr")] = Field(prepare, "/Clients");
    }
    // Room 1 passes Dr 1002's A003; interleave 2 brings A001 after two elderly patients.
    EXPECT_EQ(lists["0101"], "A002`|`A005`|`A001`|`A006");
    EXPECT_EQ(lists["0102"].substr(0, 4), "A002");
    std::string called;
    for (int i = 0; i < 4; ++i) {
        desks.Send("0101", "/Cmd BeginSrv");
        called += (called.empty() ? "" : "`|`") + CallsOf(desks, 1);
    }
    EXPECT_EQ(called, lists["0101"]);
    // The display followed: room 1's list now holds what is left for it.
    std::string last;
    for (std::string text = display.Await("0900", {"Prepare"}, 1000); !text.empty();
         text = display.Await("0900", {"Prepare"}, 300)) {
        if (Field(text, "/PhyAddr") == "0101") {
            last = Field(text, "/Clients");
        }
    }
    EXPECT_EQ(last, "A004");
}

TEST(PriorityConfigTest, TheCheckNamesTheFieldThatIsWrong) {
    struct Bad {
        const char* what;
        void (*change)(qserver::Config&);
        const char* error;
    };
    const Bad cases[] = {
        {"unknown class at a kiosk",
         [](qserver::Config& c) { c.kiosks[0].priorityClasses = {"vip"}; },
         "kiosks[0].priorityClasses[0]: names the unknown class \"vip\""},
        {"rank out of range", [](qserver::Config& c) { c.priorityClasses[0].rank = 0; },
         "priorityClasses[0].rank: expected a whole number from 1 to 100"},
        {"no name", [](qserver::Config& c) { c.priorityClasses[0].names.clear(); },
         "priorityClasses[0].names: the class has no name"},
        {"twice", [](qserver::Config& c) { c.priorityClasses.push_back(c.priorityClasses[0]); },
         "priorityClasses[1].id: the class id \"elderly\" is used twice"},
        {"interleave too large", [](qserver::Config& c) { c.queues[0].fairness.interleave = 101; },
         "queues[0].fairness.interleave: expected a whole number from 0 to 100"},
    };
    for (const Bad& bad : cases) {
        qserver::Config config = qserver::SampleClinic("en");
        config.priorityClasses = {{"elderly", 1, {{"en", "Elderly"}}}};
        bad.change(config);
        const std::string error = qserver::ValidateConfig(config);
        EXPECT_EQ(error.rfind(bad.error, 0), 0u) << bad.what << ": " << error;
    }
    // And the file form reads back what it wrote.
    qserver::Config config = qserver::SampleClinic("en");
    config.priorityClasses = {{"elderly", 3, {{"zh-CN", "老年人"}}}};
    config.queues[1].fairness = {2, 30};
    config.kiosks[0].priorityClasses = {"elderly"};
    qserver::Config read;
    std::string error;
    ASSERT_TRUE(qserver::ParseConfig(qserver::FormatConfig(config), read, error)) << error;
    ASSERT_EQ(read.priorityClasses.size(), 1u);
    EXPECT_EQ(read.priorityClasses[0].rank, 3);
    EXPECT_EQ(read.priorityClasses[0].names.at("zh-CN"), "老年人");
    EXPECT_EQ(read.queues[1].fairness.agingMinutes, 30u);
    EXPECT_EQ(read.kiosks[0].priorityClasses, std::vector<std::string>{"elderly"});
}

}  // namespace
