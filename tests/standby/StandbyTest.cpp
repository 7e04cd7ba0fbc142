// Two varnet-qserver processes on the tests' own PostgreSQL: one active, one standby. The standby
// answers every text with "Error" 12018; when the active one is killed (kill -9) in the middle
// of the services of four rooms and a hall display, each on a link keeper with both addresses,
// the standby serves within the bound, every desk resumes its session there with its current
// patient, and at the end of the day every ticket that was acknowledged was served exactly once
// (checked in the database), never held by two rooms at once. A database restarted under
// the active server: what came between is refused, and a server serves again. An active one paused
// with SIGSTOP until the standby took over acknowledges nothing when it wakes (checked against the
// database). The report reads the sites of one database together or one by one.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres/PostgresStore.h"
#include "support/DeskWire.h"
#include "support/ErrorCodeText.h"
#include "support/FileText.h"
#include "support/KeptDesks.h"
#include "support/PostgresInstance.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::string>;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The sample clinic's doctor 1001 and kiosk K01.
const char* const kDoctorLogIn =
    "/Cmd Login /UserId 1001 /Password demo1001/CallerStyle Doctor /end";
const char* const kKioskLogIn = "/Cmd KioskLogin /KioskId K01 /Secret demoK01";

// Issues a ticket in the queue from the kiosk; its id when the server acknowledged it.
std::string Issue(ScriptedPeer& kiosk, const std::string& name, const char* queue = "01") {
    const std::string answer =
        AskServer(kiosk, "kiosk",
                  std::string("/Cmd AddClient /QueueId ") + queue + " /Name " + name, {"Ticket"});
    return WireField(answer, "/Data") == "Ticket" ? WireField(answer, "/QClientId") : std::string();
}

// An active server and a standby on one database, their logs in a folder.
class StandbyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PostgresInstance::Shared().Error().empty())
            << PostgresInstance::Shared().Error();
        ASSERT_FALSE(QServerBinary().empty()) << "the server is not built";
        m_database = PostgresInstance::Shared().NewDatabase();
        ASSERT_FALSE(m_database.empty()) << PostgresInstance::Shared().Error();
        ASSERT_TRUE(StartServer(m_first, "first", "event=active"));
        ASSERT_TRUE(StartServer(m_second, "second", "event=standby"));
    }

    bool StartServer(CServerProcess& server, const std::string& name, const std::string& state) {
        const std::string log = m_folder.path() + "/" + name + ".log";
        server.SetErrorFile(log);
        std::string error;
        const bool started = server.Start(
            QServerBinary(), {"--listen", "127.0.0.1:0", "--db", m_database}, 10000, error);
        EXPECT_TRUE(started) << error;
        EXPECT_TRUE(started && AwaitInFile(log, state, 10000)) << name << ": " << ReadFile(log);
        return started;
    }
    std::string Log(const std::string& name) const {
        return ReadFile(m_folder.path() + "/" + name + ".log");
    }
    Rows Query(const std::string& sql) const { return PostgresInstance::Query(m_database, sql); }

    // Connects the kiosk and doctor 1001 at desk 0101 to the first server and logs them in; the
    // doctor's "Login", or empty when a log-in failed.
    std::string LogInAtTheFirst(std::unique_ptr<ScriptedPeer>& kiosk,
                                std::unique_ptr<ScriptedPeer>& doctor) {
        kiosk = ConnectToServer(m_first.Port());
        doctor = ConnectToServer(m_first.Port());
        if (!kiosk || !doctor ||
            WireField(AskServer(*kiosk, "kiosk", kKioskLogIn, {"KioskLogin"}), "/Data") !=
                "KioskLogin") {
            return {};
        }
        const std::string login = AskServer(*doctor, "0101", kDoctorLogIn, {"Login"});
        return WireField(login, "/Data") == "Login" ? login : std::string();
    }

    // Tries text on a fresh connection to the server, at least once and then every 100 ms up to
    // timeoutMs, while it answers 12018 (or nothing); the connection once it answered otherwise
    // (answer holds the text), else null.
    std::unique_ptr<ScriptedPeer> ServedBy(CServerProcess& server, const std::string& address,
                                           const std::string& text,
                                           const std::set<std::string>& kinds, int timeoutMs,
                                           std::string& answer) {
        const auto start = Clock::now();
        do {
            std::unique_ptr<ScriptedPeer> peer = ConnectToServer(server.Port());
            if (peer) {
                answer = AskServer(*peer, address, text, kinds);
                if (!answer.empty() &&
                    WireField(answer, "/ErrorCode") != CodeText(SERVER_ERROR_STANDBY)) {
                    return peer;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } while (MsSince(start) <= timeoutMs);
        return nullptr;
    }

    TempDir m_folder;
    std::string m_database;
    CServerProcess m_first;
    CServerProcess m_second;
};

TEST_F(StandbyTest, TheStandbyAnswersEveryDesk12018AndStoresNothing) {
    std::unique_ptr<ScriptedPeer> desk = ConnectToServer(m_second.Port());
    ASSERT_TRUE(desk);
    for (const char* text : {kDoctorLogIn, kKioskLogIn, "/Cmd GetMessage /Style CallMsg"}) {
        const std::string answer = AskServer(*desk, "0101", text, {});
        EXPECT_EQ(WireField(answer, "/ErrorCode"), CodeText(SERVER_ERROR_STANDBY))
            << text << ": " << answer;
        EXPECT_EQ(WireField(answer, "/CallerAddr"), "0101");
        EXPECT_NE(WireField(answer, "/String").find("standby"), std::string::npos);
    }
    EXPECT_EQ(Query("SELECT count(*) FROM sessions"), Rows{"0"});
}

TEST_F(StandbyTest, KillingTheActiveLetsTheStandbyServeAndNothingAcknowledgedIsLost) {
    std::unique_ptr<ScriptedPeer> kiosk = ConnectToServer(m_first.Port());
    ASSERT_TRUE(kiosk);
    ASSERT_EQ(WireField(AskServer(*kiosk, "kiosk", kKioskLogIn, {"KioskLogin"}), "/Data"),
              "KioskLogin");
    std::set<std::string> acknowledged;
    for (const char* queue : {"01", "01", "01", "02", "02", "03", "03"}) {
        acknowledged.insert(Issue(*kiosk, "Visitor", queue));
    }
    ASSERT_EQ(acknowledged,
              (std::set<std::string>{"A001", "A002", "A003", "B001", "B002", "C001", "C002"}));

    // Four rooms and the hall display, each on a link keeper with both addresses. The services
    // last until the failover is over, so that every room is serving a patient when the active
    // server dies.
    KeptDesks desks({ServerAddress{"127.0.0.1", static_cast<UINT>(m_first.Port())},
                     ServerAddress{"127.0.0.1", static_cast<UINT>(m_second.Port())}},
                    std::chrono::hours(1));
    desks.Add("0900", "9001", true);
    desks.Add("0101", "1001", false);
    desks.Add("0102", "1002", false);
    desks.Add("0103", "1003", false);
    desks.Add("0104", "1004", false);
    ASSERT_TRUE(desks.LogInAll(10000));
    auto inService = [](const KeptDesk& desk) {
        CQClient* current = desk.kept->Caller()->GetCurClient();
        return current != nullptr && (current->GetState() & 0x2) != 0;
    };
    ASSERT_TRUE(desks.RunUntil(
        [&] {
            for (const auto& desk : desks.Desks()) {
                if (!desk->isVirtual && !inService(*desk)) {
                    return false;
                }
            }
            return true;
        },
        10000));
    // Which of the two rooms of queue 01 calls first is a race; every patient is in one room.
    std::map<std::string, std::string> before;
    std::multiset<std::string> held;
    for (const auto& desk : desks.Desks()) {
        before[desk->address] = desk->Current();
        held.insert(desk->Current());
    }
    EXPECT_EQ(held, (std::multiset<std::string>{"", "A001", "A002", "B001", "C001"}));
    EXPECT_EQ(before["0900"], "");

    // kill -9 in the middle of the services: every keeper finds the standby serving and resumes.
    const int lostBefore = desks.LinksLost();
    const auto killed = Clock::now();
    ASSERT_TRUE(m_first.Kill());
    const int everyLink = static_cast<int>(desks.Desks().size());
    ASSERT_TRUE(desks.RunUntil(
        [&] { return desks.LinksLost() >= lostBefore + everyLink && desks.AllLoggedIn(); },
        3 * qserver::kFailoverBoundMs))
        << "the desks were not all logged in again: " << Log("second");
    const long long failoverMs = MsSince(killed);
    EXPECT_LE(failoverMs, qserver::kFailoverBoundMs);
    std::printf(
        "failover after kill -9 through the link keepers: %lld ms to every desk logged in "
        "again\n",
        failoverMs);
    EXPECT_EQ(desks.PasswordLogIns(), 0) << "every desk resumed with its token";
    for (const auto& desk : desks.Desks()) {
        EXPECT_EQ(desk->Current(), before[desk->address]) << desk->address;
        EXPECT_TRUE(desk->isVirtual || inService(*desk)) << desk->address;
    }

    // The day goes on at the new active server: three more patients, then everybody is served.
    desks.SetServiceLength(std::chrono::milliseconds(50));
    kiosk = ConnectToServer(m_second.Port());
    ASSERT_TRUE(kiosk);
    ASSERT_EQ(WireField(AskServer(*kiosk, "kiosk", kKioskLogIn, {"KioskLogin"}), "/Data"),
              "KioskLogin");
    for (const char* queue : {"01", "02", "03"}) {
        acknowledged.insert(Issue(*kiosk, "Visitor", queue));
    }
    EXPECT_EQ(acknowledged.size(), 10u);
    EXPECT_EQ(acknowledged.count("A004") + acknowledged.count("B003") + acknowledged.count("C003"),
              3u);
    bool everybodyServed = false;
    const auto dayEnd = Clock::now() + std::chrono::seconds(20);
    while (!everybodyServed && Clock::now() < dayEnd) {
        desks.Run(200);
        everybodyServed = Query("SELECT count(*) FROM tickets WHERE open") == Rows{"0"};
        for (const auto& desk : desks.Desks()) {
            everybodyServed = everybodyServed && desk->Current().empty();
        }
    }
    EXPECT_TRUE(everybodyServed) << "tickets still open at the end of the day";
    CCaller* hall = desks.Desks()[0]->kept->Caller();
    for (const char* queueId : {"01", "02", "03"}) {
        ASSERT_NE(hall->GetAttachQueue(queueId), nullptr) << queueId;
        EXPECT_EQ(hall->GetAttachQueue(queueId)->GetClientList().GetCount(), 0) << queueId;
    }

    // The database's record of the day: every ticket acknowledged, each called and served once.
    Rows expected(acknowledged.begin(), acknowledged.end());
    for (std::string& id : expected) {
        id += "|1|1";
    }
    EXPECT_EQ(Query("SELECT t.id, (SELECT count(*) FROM events e WHERE e.uid = t.uid AND e.kind = "
                    "'called'), (SELECT count(*) FROM events e WHERE e.uid = t.uid AND e.kind = "
                    "'ended') FROM tickets t ORDER BY t.id"),
              expected);
    EXPECT_EQ(Query("SELECT count(*) FROM events WHERE kind IN ('requeued', 'hungup')"), Rows{"0"});
    EXPECT_EQ(desks.HeldTwice(), 0);
}

TEST_F(StandbyTest, APausedActiveThatWakesAfterTheTakeoverAcknowledgesNothing) {
    std::unique_ptr<ScriptedPeer> kiosk, doctor;
    ASSERT_FALSE(LogInAtTheFirst(kiosk, doctor).empty());
    ASSERT_EQ(Issue(*kiosk, "before"), "A001");
    // What the ticket made the server say (the doctor's new count) is read now: what comes from
    // here on is the woken server's.
    kiosk->ReadAll(300);
    doctor->ReadAll(300);

    const auto paused = Clock::now();
    ASSERT_EQ(kill(m_first.Pid(), SIGSTOP), 0);
    // Probed with a text that needs no password check: an active server says the caller is not
    // logged in (12003), a standby 12018.
    std::string answer;
    std::unique_ptr<ScriptedPeer> newKiosk =
        ServedBy(m_second, "kiosk", "/Cmd GetMessage /Style CallMsg", {"CallMsg"},
                 4 * qserver::kFailoverBoundMs, answer);
    const long long takeoverMs = MsSince(paused);
    ASSERT_TRUE(newKiosk) << Log("second");
    ASSERT_EQ(WireField(answer, "/ErrorCode"), CodeText(SERVER_ERROR_NOT_LOGGED_IN)) << answer;
    EXPECT_LE(takeoverMs, qserver::kFailoverBoundMs);
    std::printf("takeover after SIGSTOP: %lld ms\n", takeoverMs);
    ASSERT_EQ(WireField(AskServer(*newKiosk, "kiosk", kKioskLogIn, {"KioskLogin"}), "/Data"),
              "KioskLogin");
    EXPECT_EQ(Issue(*newKiosk, "after"), "A002");

    // While it sleeps its desks send a ticket, a call and a read; then it wakes.
    kiosk->SendText("/CallerAddr kiosk /Cmd AddClient /QueueId 01 /Name woken");
    doctor->SendText("/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done FALSE");
    doctor->SendText("/CallerAddr 0101 /Cmd GetMessage /Style CallMsg");
    ASSERT_EQ(kill(m_first.Pid(), SIGCONT), 0);
    // It answers 12018, or it has closed the connection: never a ticket, a call or a count.
    for (ScriptedPeer* peer : {kiosk.get(), doctor.get()}) {
        const std::string woken = AwaitKind(*peer, {"Ticket", "TransferItem", "CallMsg"});
        EXPECT_TRUE(woken.empty() ||
                    WireField(woken, "/ErrorCode") == CodeText(SERVER_ERROR_STANDBY))
            << woken;
        for (const CString& text : peer->ReadAll(300)) {
            EXPECT_EQ(WireField(text.Str(), "/ErrorCode"), CodeText(SERVER_ERROR_STANDBY))
                << text.Str();
        }
    }
    EXPECT_TRUE(AwaitInFile(m_folder.path() + "/first.log", "event=\"lease lost\"", 5000))
        << Log("first");
    // The database holds what the active servers acknowledged, nothing of the woken one.
    EXPECT_EQ(Query("SELECT id, name FROM tickets ORDER BY uid"),
              (Rows{"A001|before", "A002|after"}));
    EXPECT_EQ(Query("SELECT count(*) FROM events WHERE kind = 'called'"), Rows{"0"});
    // It stays on as a standby.
    std::unique_ptr<ScriptedPeer> late = ConnectToServer(m_first.Port());
    ASSERT_TRUE(late);
    EXPECT_EQ(WireField(AskServer(*late, "kiosk", kKioskLogIn, {"KioskLogin"}), "/ErrorCode"),
              CodeText(SERVER_ERROR_STANDBY));
}

TEST_F(StandbyTest, TheDatabaseRestartedUnderTheActiveServerFailsWhatCameBetweenAndServesAgain) {
    std::unique_ptr<ScriptedPeer> kiosk = ConnectToServer(m_first.Port());
    ASSERT_TRUE(kiosk);
    ASSERT_EQ(WireField(AskServer(*kiosk, "kiosk", kKioskLogIn, {"KioskLogin"}), "/Data"),
              "KioskLogin");
    ASSERT_EQ(Issue(*kiosk, "before"), "A001");

    PostgresInstance::Shared().Stop();
    // Nothing is acknowledged while the database is down: the server lost its lease with its
    // session and says 12018 (or has closed the connection already).
    EXPECT_EQ(Issue(*kiosk, "between"), "");
    ASSERT_TRUE(PostgresInstance::Shared().Start()) << PostgresInstance::Shared().Error();
    EXPECT_TRUE(AwaitInFile(m_folder.path() + "/first.log", "event=\"lease lost\"", 5000))
        << Log("first");

    // One of the two takes the lease again and serves: the numbers carry on.
    std::unique_ptr<ScriptedPeer> served;
    std::string answer;
    const auto start = Clock::now();
    while (!served && MsSince(start) < 4 * qserver::kFailoverBoundMs) {
        for (CServerProcess* server : {&m_first, &m_second}) {
            if (!served) {
                served = ServedBy(*server, "kiosk", kKioskLogIn, {"KioskLogin"}, 0, answer);
            }
        }
    }
    ASSERT_TRUE(served) << Log("first") << Log("second");
    ASSERT_EQ(WireField(answer, "/Data"), "KioskLogin") << answer;
    EXPECT_EQ(Issue(*served, "after"), "A002");
    EXPECT_EQ(Query("SELECT id, name FROM tickets ORDER BY uid"),
              (Rows{"A001|before", "A002|after"}));
}

TEST(StandbyCommandLineTest, AConnectionStringWithAPasswordIsRefused) {
    ASSERT_FALSE(QServerBinary().empty()) << "the server is not built";
    TempDir folder;
    const std::string errors = folder.path() + "/errors";
    CServerProcess server;
    server.SetErrorFile(errors);
    std::string error;
    EXPECT_FALSE(server.Start(
        QServerBinary(),
        {"--listen", "127.0.0.1:0", "--db", "postgresql://varnet:hunter2@127.0.0.1/queues"}, 5000,
        error));
    EXPECT_EQ(server.Stop(5000), 1);
    const std::string said = ReadFile(errors);
    EXPECT_NE(said.find("holds a password"), std::string::npos) << said;
    EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
}

TEST(StandbyReportTest, TheReportReadsEverySiteOfTheDatabaseOrOne) {
    ASSERT_TRUE(PostgresInstance::Shared().Error().empty()) << PostgresInstance::Shared().Error();
    ASSERT_FALSE(QServerBinary().empty()) << "the server is not built";
    const std::string database = PostgresInstance::Shared().NewDatabase();
    // North served two patients, south one; each site's rows through its own store.
    for (const auto& [site, patients] : std::map<std::string, int>{{"north", 2}, {"south", 1}}) {
        qserver::PostgresStore store(database, site);
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        store.Begin();
        for (int uid = 1; uid <= patients; ++uid) {
            store.AddEvent({uid, "arrived", "01", "", 1000});
            store.AddEvent({uid, "called", "01", "1001", 1060});
            store.AddEvent({uid, "begun", "01", "1001", 1060});
            store.AddEvent({uid, "ended", "01", "1001", 1180});
        }
        ASSERT_TRUE(store.Commit()) << store.Error();
    }
    auto report = [&](std::vector<std::string> args, std::string& out) {
        args.insert(args.begin(), {"report", "--db", database});
        const RunResult ran = RunServer(args);
        out = ran.out;
        return ran.status;
    };
    auto servedBy1001 = [](const std::string& out, size_t from) {
        const size_t line = out.find("\n1001 ", from);
        return line == std::string::npos ? -1 : std::atoi(out.substr(line + 1 + 30, 6).c_str());
    };
    std::string all;
    ASSERT_EQ(report({}, all), 0) << all;
    const size_t north = all.find("Site north\n");
    const size_t south = all.find("Site south\n");
    ASSERT_NE(north, std::string::npos) << all;
    ASSERT_NE(south, std::string::npos) << all;
    EXPECT_LT(north, south);
    EXPECT_EQ(servedBy1001(all, north), 2) << all;
    EXPECT_EQ(servedBy1001(all, south), 1) << all;

    std::string one;
    ASSERT_EQ(report({"--site", "south"}, one), 0) << one;
    EXPECT_EQ(one.find("Site "), std::string::npos) << one;
    EXPECT_EQ(servedBy1001(one, 0), 1) << one;
    std::string unknown;
    EXPECT_EQ(report({"--site", "east"}, unknown), 1);
    EXPECT_TRUE(unknown.empty());
}

}  // namespace
