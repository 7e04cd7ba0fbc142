// A clinic day on accelerated timers with the links and the server failing all the time: four
// doctors' desks and the hall display, each on its own link keeper, behind a fault proxy in front
// of the real varnet-qserver with simulated arrivals. At random moments the proxy drops, resets,
// cuts in the middle of a frame or stalls every connection, and five times the server is killed
// with SIGKILL and restarted on its database. The doctors call, begin and end services all along.
//
// At the end, from the server's own database: every ticket was served exactly once, none is
// lost, none was called twice, and never did two desks hold the same ticket; every desk is logged
// in and holds what the server says it holds. The figures go to the test's output (drops and
// kills survived, tickets served, lost, double calls, the time from each restart to every desk
// logged in again).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/FaultProxy.h"
#include "support/KeptDesks.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"
#include "varnet.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDrops = 24;
constexpr int kKills = 5;
// Simulated arrivals until the last restart (per minute, Poisson), then none: the desks serve
// whoever waits.
constexpr const char* kArrivals = "20261225:150";
constexpr auto kServiceLength = std::chrono::milliseconds(40);
constexpr auto kDayEnd = std::chrono::seconds(90);

// The server's database, read with SQLite itself.
class Database {
public:
    explicit Database(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }
    ~Database() { sqlite3_close(m_db); }
    bool Open() const { return m_db != nullptr; }

    // Each row of the query as its columns' texts.
    std::vector<std::vector<std::string>> Rows(const char* sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(m_db) << ": " << sql;
            return rows;
        }
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto* text = sqlite3_column_text(statement, column);
                row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(row);
        }
        sqlite3_finalize(statement);
        return rows;
    }

private:
    sqlite3* m_db = nullptr;
};

class ChaosDay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_directory.path().empty());
        m_database = m_directory.path() + "/clinic.db";
    }
    void TearDown() override {
        m_desks.reset();
        m_server.Stop(3000);
    }

    bool StartServer(bool arrivals) {
        std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", m_database};
        if (arrivals) {
            args.push_back("--arrivals");
            args.push_back(kArrivals);
        }
        std::string error;
        const bool started = m_server.Start(QServerBinary(), args, 10000, error);
        EXPECT_TRUE(started) << error;
        return started;
    }

    TempDir m_directory;
    std::string m_database;
    CServerProcess m_server;
    std::unique_ptr<FaultProxy> m_proxy;
    std::unique_ptr<KeptDesks> m_desks;
};

TEST_F(ChaosDay, EveryTicketIsServedOnceThroughDropsAndKills) {
    ASSERT_TRUE(StartServer(true));
    m_proxy = std::make_unique<FaultProxy>(static_cast<unsigned>(m_server.Port()));
    ASSERT_NE(m_proxy->Port(), 0u);
    m_desks = std::make_unique<KeptDesks>(
        std::vector<ServerAddress>{ServerAddress{"127.0.0.1", m_proxy->Port()}}, kServiceLength);
    KeptDesks& desks = *m_desks;
    desks.Add("0900", "9001", true);
    desks.Add("0101", "1001", false);
    desks.Add("0102", "1002", false);
    desks.Add("0103", "1003", false);
    desks.Add("0104", "1004", false);
    ASSERT_TRUE(desks.LogInAll(5000));

    // The day: drops at random moments, a kill after every few of them.
    std::mt19937 random(20261225);
    std::uniform_int_distribution<int> pause(150, 450);
    std::uniform_int_distribution<int> kind(0, 3);
    const char* const kinds[] = {"drop", "reset", "cut", "stall"};
    std::map<std::string, int> dropsOfKind;
    std::vector<long> restartToLoggedInMs;
    int drops = 0;
    int kills = 0;
    const int everyLink = static_cast<int>(desks.Desks().size());
    const int dropsPerKill = kDrops / kKills;
    for (int step = 0; drops < kDrops || kills < kKills; ++step) {
        desks.Run(pause(random));
        const int lostBefore = desks.LinksLost();
        if (kills < kKills && drops >= (kills + 1) * dropsPerKill) {
            ++kills;
            ASSERT_TRUE(m_server.Kill());
            desks.Run(pause(random) / 3);
            // The last restart stops the arrivals, so that the day can end with everybody served.
            ASSERT_TRUE(StartServer(kills < kKills));
            m_proxy->SetTarget(static_cast<unsigned>(m_server.Port()));
            const auto restarted = Clock::now();
            ASSERT_TRUE(desks.RunUntil(
                [&] { return desks.LinksLost() >= lostBefore + everyLink && desks.AllLoggedIn(); },
                15000))
                << "kill " << kills;
            restartToLoggedInMs.push_back(static_cast<long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - restarted)
                    .count()));
            continue;
        }
        const int which = kind(random);
        ++dropsOfKind[kinds[which]];
        ++drops;
        switch (which) {
            case 0:
                m_proxy->DropAll();
                break;
            case 1:
                m_proxy->ResetAll();
                break;
            case 2:
                m_proxy->CutNextFrame();
                break;
            default:
                m_proxy->Stall(true);
                desks.RunUntil([&] { return desks.LinksLost() >= lostBefore + everyLink; }, 5000);
                m_proxy->Stall(false);
                break;
        }
        // A cut breaks the one connection that the server's next bytes go to; the others break
        // every connection.
        const int broken = which == 2 ? 1 : everyLink;
        ASSERT_TRUE(desks.RunUntil(
            [&] { return desks.LinksLost() >= lostBefore + broken && desks.AllLoggedIn(); }, 15000))
            << "drop " << drops << " (" << kinds[which] << ")";
    }

    // The rest of the day: nobody arrives any more; the doctors serve whoever waits.
    Database live(m_database);
    ASSERT_TRUE(live.Open());
    const auto dayEnd = Clock::now() + kDayEnd;
    bool everybodyServed = false;
    while (!everybodyServed && Clock::now() < dayEnd) {
        desks.Run(200);
        everybodyServed = live.Rows("SELECT count(*) FROM tickets WHERE open = 1")[0][0] == "0" &&
                          desks.AllLoggedIn();
    }
    EXPECT_TRUE(everybodyServed) << "tickets still open at the end of the day";
    // Every desk holds what the server says it holds (nothing), and the hall shows empty queues.
    for (const auto& desk : desks.Desks()) {
        ASSERT_NE(desk->kept->Caller(), nullptr);
        EXPECT_TRUE(desk->kept->Caller()->GetCurClients().IsEmpty()) << desk->address;
    }
    CCaller* hall = desks.Desks()[0]->kept->Caller();
    for (const char* queueId : {"01", "02", "03"}) {
        ASSERT_NE(hall->GetAttachQueue(queueId), nullptr) << queueId;
        EXPECT_EQ(hall->GetAttachQueue(queueId)->GetClientList().GetCount(), 0) << queueId;
    }
    for (const auto& desk : desks.Desks()) {
        desk->keeper->LogOff(desk->kept);
    }
    desks.Run(100);
    ASSERT_EQ(m_server.Stop(5000), 0);

    // The server's own record of the day.
    Database db(m_database);
    ASSERT_TRUE(db.Open());
    const auto tickets = db.Rows("SELECT uid, id FROM tickets ORDER BY uid");
    std::map<std::string, int> ended, called;
    for (const auto& row : db.Rows("SELECT uid, kind FROM events")) {
        if (row[1] == "ended") {
            ++ended[row[0]];
        } else if (row[1] == "called") {
            ++called[row[0]];
        }
    }
    int served = 0, lost = 0, servedTwice = 0, calledTwice = 0;
    for (const auto& ticket : tickets) {
        const int times = ended[ticket[0]];
        served += times >= 1 ? 1 : 0;
        lost += times == 0 ? 1 : 0;
        servedTwice += times > 1 ? 1 : 0;
        calledTwice += called[ticket[0]] > 1 ? 1 : 0;
        std::string life;
        for (const auto& event :
             db.Rows(("SELECT kind, queue_id, worker_id, at FROM events WHERE uid = " + ticket[0] +
                      " ORDER BY seq")
                         .c_str())) {
            life += " " + event[0] + "(" + event[1] + "," + event[2] + ")";
        }
        EXPECT_EQ(times, 1) << ticket[1] << " was served " << times << " times:" << life;
        EXPECT_EQ(called[ticket[0]], 1)
            << ticket[1] << " was called " << called[ticket[0]] << " times";
    }
    EXPECT_EQ(
        db.Rows("SELECT count(*) FROM events WHERE kind IN ('requeued', 'hungup', 'passed')")[0][0],
        "0");
    EXPECT_GE(tickets.size(), 20u) << "too few arrivals for a day";
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(calledTwice, 0);
    EXPECT_EQ(desks.HeldTwice(), 0);
    const int passwordLogIns = desks.PasswordLogIns();
    EXPECT_EQ(passwordLogIns, 0) << "every reconnection resumed with the token";

    long slowest = 0, total = 0;
    for (long ms : restartToLoggedInMs) {
        slowest = std::max(slowest, ms);
        total += ms;
    }
    std::printf(
        "chaos day: %d drops (%d drop, %d reset, %d cut in a frame, %d stall) and %d "
        "kills survived; %d link losses seen by the desks\n",
        drops, dropsOfKind["drop"], dropsOfKind["reset"], dropsOfKind["cut"], dropsOfKind["stall"],
        kills, desks.LinksLost());
    std::printf(
        "chaos day: %zu tickets, %d served, %d lost, %d served twice, %d called twice, "
        "%d held by two desks, %d password log-ins after the first\n",
        tickets.size(), served, lost, servedTwice, calledTwice, desks.HeldTwice(), passwordLogIns);
    std::printf(
        "chaos day: restart to every desk logged in again: mean %ld ms, slowest %ld ms "
        "over %zu restarts\n",
        restartToLoggedInMs.empty() ? 0 : total / static_cast<long>(restartToLoggedInMs.size()),
        slowest, restartToLoggedInMs.size());
}

}  // namespace
