// The PostgreSQL store on a real PostgreSQL: connection strings with a password are refused, the
// schema is created with its version and a newer one is refused, the sites of one database keep
// their rows apart, a transaction is all or nothing, savepoints (both stores), and the lease:
// one holder per site, taken over when the holder's session ends or falls silent, and a holder
// that lost it commits nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestDatabase.h"
#include "store/postgres/PostgresStore.h"

namespace qserver {
namespace {

using Rows = std::vector<std::string>;

TicketRow Ticket(long long uid, const std::string& id, const std::string& name = "Visitor") {
    TicketRow row;
    row.uid = uid;
    row.id = id;
    row.name = name;
    row.queueId = "01";
    row.lastQueueId = "01";
    row.position = uid;
    row.arrivedAt = 1767225600;
    return row;
}

std::vector<std::string> OpenIds(Store& store) {
    std::vector<std::string> ids;
    for (const TicketRow& row : store.OpenTickets()) {
        ids.push_back(row.id);
    }
    return ids;
}

TEST(PostgresStoreTest, AConnectionStringWithAPasswordIsRefused) {
    struct Case {
        const char* conninfo;
        bool refused;
    };
    const Case cases[] = {
        {"postgresql://varnet:secret@db.example/queues", true},
        {"postgresql:///queues?host=/run/postgresql&password=secret", true},
        {"host=db.example dbname=queues password=secret", true},
        {"postgresql://varnet@db.example/queues", false},
        {"postgresql:///queues?host=/run/postgresql&passfile=/etc/varnet/pgpass", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.conninfo);
        const std::string problem = PostgresStore::PasswordProblem(c.conninfo);
        EXPECT_EQ(problem.find("holds a password") != std::string::npos, c.refused) << problem;
        if (c.refused) {
            EXPECT_NE(problem.find("PGPASSFILE"), std::string::npos);
            // Refused before any connection is tried, and the password is never repeated.
            PostgresStore store(c.conninfo, "main");
            EXPECT_FALSE(store.IsOpen());
            EXPECT_EQ(store.Error(), problem);
            EXPECT_EQ(store.Error().find("secret"), std::string::npos);
        }
    }
    EXPECT_NE(PostgresStore::PasswordProblem("postgresql://[").find("cannot be read"),
              std::string::npos);
}

TEST(PostgresStoreTest, TheSchemaIsMadeWithItsVersionAndANewerOneIsRefused) {
    TestDatabase database(StoreKind::Postgres);
    {
        PostgresStore store(database.Where(), "main");
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        EXPECT_EQ(store.DatabaseVersion(), PostgresStore::SchemaVersion());
        store.SaveTicket(Ticket(1, "A001"));
    }
    // Opened again, nothing is made twice and the rows stay.
    {
        PostgresStore again(database.Where(), "main");
        ASSERT_TRUE(again.IsOpen()) << again.Error();
        EXPECT_EQ(OpenIds(again), Rows{"A001"});
        EXPECT_EQ(PostgresInstance::Query(database.Where(), "SELECT version FROM schema_version"),
                  Rows{std::to_string(PostgresStore::SchemaVersion())});
    }
    PostgresInstance::Query(database.Where(), "UPDATE schema_version SET version = 99");
    PostgresStore newer(database.Where(), "main");
    EXPECT_FALSE(newer.IsOpen());
    EXPECT_NE(newer.Error().find("schema version 99, newer than this server's"), std::string::npos)
        << newer.Error();
    PostgresStore reading(database.Where(), PostgresStore::ForReading{});
    EXPECT_FALSE(reading.IsOpen());
    EXPECT_NE(reading.Error().find("use a newer varnet-qserver"), std::string::npos);

    // The report refuses a database that no server made.
    TestDatabase empty(StoreKind::Postgres);
    PostgresStore nothing(empty.Where(), PostgresStore::ForReading{});
    EXPECT_FALSE(nothing.IsOpen());
    EXPECT_NE(nothing.Error().find("no varnet-qserver tables"), std::string::npos);
}

TEST(PostgresStoreTest, TheSitesOfOneDatabaseKeepTheirRowsApart) {
    TestDatabase database(StoreKind::Postgres);
    PostgresStore north(database.Where(), "north");
    PostgresStore south(database.Where(), "south");
    ASSERT_TRUE(north.IsOpen() && south.IsOpen()) << north.Error() << south.Error();
    for (PostgresStore* store : {&north, &south}) {
        store->Begin();
        store->SaveTicket(Ticket(1, "A001", store->Site()));
        store->AddEvent({1, "arrived", "01", "", 100});
        store->SetCounter("01", 1);
        store->SaveSession({"1001", "0101", "", 0, false, false, {}, {}, 0});
        ASSERT_TRUE(store->Commit()) << store->Error();
    }
    north.Begin();
    north.SaveTicket(Ticket(2, "A002", "north"));
    north.SetCounter("01", 2);
    north.CloseTicket(1);
    ASSERT_TRUE(north.Commit());

    EXPECT_EQ(OpenIds(north), Rows{"A002"});
    EXPECT_EQ(OpenIds(south), Rows{"A001"});
    EXPECT_EQ(north.Counters().at("01"), 2);
    EXPECT_EQ(south.Counters().at("01"), 1);
    EXPECT_EQ(north.LastUid(), 2);
    EXPECT_EQ(south.LastUid(), 1);
    EXPECT_EQ(south.Events().size(), 1u);
    EXPECT_EQ(south.Sessions().size(), 1u);
    EXPECT_EQ(PostgresInstance::Query(
                  database.Where(), "SELECT site, id, name, open FROM tickets ORDER BY site, uid"),
              (Rows{"north|A001|north|f", "north|A002|north|t", "south|A001|south|t"}));
    EXPECT_EQ(north.Sites(), (Rows{"north", "south"}));
}

TEST(PostgresStoreTest, ATransactionIsStoredWholeOrNotAtAll) {
    TestDatabase database(StoreKind::Postgres);
    PostgresStore store(database.Where(), "main");
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    store.Begin();
    store.SaveTicket(Ticket(1, "A001"));
    store.AddEvent({1, "arrived", "01", "", 100});
    // A name that is not UTF-8: the database refuses the statement, at the commit.
    store.SaveTicket(Ticket(2, "A002", std::string("\xff\xfe", 2)));
    store.SetCounter("01", 2);
    EXPECT_FALSE(store.Commit());
    EXPECT_NE(store.Error().find("UTF8"), std::string::npos) << store.Error();
    EXPECT_TRUE(OpenIds(store).empty());
    EXPECT_TRUE(store.Events().empty());
    EXPECT_TRUE(store.Counters().empty());
    // The session goes on: the next transaction is stored.
    store.Begin();
    store.SaveTicket(Ticket(1, "A001"));
    ASSERT_TRUE(store.Commit()) << store.Error();
    EXPECT_EQ(OpenIds(store), Rows{"A001"});
    // A transaction that wrote nothing commits without the database.
    store.Begin();
    EXPECT_TRUE(store.Commit());
}

TEST(PostgresStoreTest, ALargeTransactionCommitsWhole) {
    // A queue renumbered writes every ticket of it in one command: the pipeline must not wait on
    // the database's answers it has not read yet.
    TestDatabase database(StoreKind::Postgres);
    PostgresStore store(database.Where(), "main");
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    constexpr int kTickets = 10000;
    store.Begin();
    for (int uid = 1; uid <= kTickets; ++uid) {
        store.SaveTicket(Ticket(uid, "A" + std::to_string(uid)));
    }
    ASSERT_TRUE(store.Commit()) << store.Error();
    EXPECT_EQ(store.OpenTickets().size(), static_cast<size_t>(kTickets));
    // And one that fails near its end stores none of it.
    store.Begin();
    for (int uid = 1; uid <= kTickets; ++uid) {
        store.CloseTicket(uid);
    }
    store.SaveTicket(Ticket(kTickets + 1, "B1", std::string("\xff", 1)));
    EXPECT_FALSE(store.Commit());
    EXPECT_EQ(store.OpenTickets().size(), static_cast<size_t>(kTickets));
}

class SavepointTest : public ::testing::TestWithParam<StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, SavepointTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

class StoreNamesTest : public ::testing::TestWithParam<StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, StoreNamesTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

// The names of the configuration, on either store: a name saved again replaces the one kept, and
// the names not saved again stay (a removed worker's).
TEST_P(StoreNamesTest, TheNamesOfTheConfigurationAreKeptAndReplacedByKindAndId) {
    TestDatabase database(GetParam());
    std::unique_ptr<Store> store = database.Open();
    store->Begin();
    store->SaveNames(
        {{"queue", "01", "内科"}, {"worker", "1001", "王医生"}, {"desk", "0101", "一诊室"}});
    ASSERT_TRUE(store->Commit()) << store->Error();
    store->Begin();
    store->SaveNames({{"worker", "1001", "王建国"}, {"worker", "01", "同号的人员"}});
    ASSERT_TRUE(store->Commit()) << store->Error();
    std::vector<std::string> kept;
    for (const NameRow& row : store->Names()) {
        kept.push_back(row.kind + "|" + row.id + "|" + row.name);
    }
    EXPECT_EQ(kept, (Rows{"desk|0101|一诊室", "queue|01|内科", "worker|01|同号的人员",
                          "worker|1001|王建国"}));
}

TEST_P(SavepointTest, WritesAfterASavepointAreTakenBackOrKeptAndTheRestCommits) {
    TestDatabase database(GetParam());
    std::unique_ptr<Store> store = database.Open();
    store->Begin();
    store->SaveTicket(Ticket(1, "A001"));
    store->Savepoint();
    store->SaveTicket(Ticket(2, "A002"));
    store->SetCounter("01", 2);
    store->RollbackToSavepoint();
    store->Savepoint();
    store->SaveTicket(Ticket(3, "A003"));
    store->ReleaseSavepoint();
    store->SetCounter("01", 3);
    ASSERT_TRUE(store->Commit()) << store->Error();
    EXPECT_EQ(OpenIds(*store), (Rows{"A001", "A003"}));
    EXPECT_EQ(store->Counters().at("01"), 3);
    // Outside a transaction they do nothing; a rollback takes the savepoint's writes with it.
    store->Savepoint();
    store->RollbackToSavepoint();
    store->Begin();
    store->Savepoint();
    store->CloseTicket(1);
    store->Rollback();
    EXPECT_EQ(OpenIds(*store), (Rows{"A001", "A003"}));
}

// Waits up to timeoutMs for taker to take the lease; the milliseconds it took, or -1.
long long TakeWithin(PostgresStore& taker, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const long long elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - start)
                                      .count();
        if (taker.TryLease()) {
            return elapsed;
        }
        if (elapsed > timeoutMs) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kLeasePollMs / 5));
    }
}

TEST(PostgresStoreTest, OneServerOfASiteHoldsTheLeaseUntilItsSessionEnds) {
    TestDatabase database(StoreKind::Postgres);
    auto first = std::make_unique<PostgresStore>(database.Where(), "north");
    PostgresStore second(database.Where(), "north");
    PostgresStore otherSite(database.Where(), "south");
    ASSERT_TRUE(first->IsOpen() && second.IsOpen() && otherSite.IsOpen());
    EXPECT_TRUE(first->TryLease());
    EXPECT_TRUE(first->TryLease()) << "held already";
    EXPECT_FALSE(second.TryLease());
    EXPECT_FALSE(second.HoldsLease());
    EXPECT_TRUE(otherSite.TryLease()) << "each site has its own lease";
    EXPECT_TRUE(first->HoldsLease(true));
    first.reset();  // its session ends, as at a kill -9 of its server
    EXPECT_GE(TakeWithin(second, 2000), 0);
    EXPECT_TRUE(second.HoldsLease(true));
}

TEST(PostgresStoreTest, AHolderThatFallsSilentLosesTheLeaseAndCommitsNothing) {
    TestDatabase database(StoreKind::Postgres);
    PostgresStore silent(database.Where(), "main");
    PostgresStore standby(database.Where(), "main");
    ASSERT_TRUE(silent.IsOpen() && standby.IsOpen());
    int64_t now = 0;
    silent.SetClock([&now] { return now; });
    ASSERT_TRUE(silent.TryLease());
    // Paused (no heartbeat): the database ends its session after the lease's timeout, and the
    // standby takes the lease.
    const long long took = TakeWithin(standby, kLeaseTimeoutMs + 3000);
    ASSERT_GE(took, kLeaseTimeoutMs - 500) << "taken while the holder's bound still held";
    // Woken: within its bound it would answer reads, but its bound has passed by its own clock
    // (the clock runs on while a process is stopped), so it asks and learns it lost the lease.
    now += kLeaseTimeoutMs;
    EXPECT_FALSE(silent.HoldsLease());
    EXPECT_FALSE(silent.IsOpen());
    silent.Begin();
    silent.SaveTicket(Ticket(1, "A001"));
    EXPECT_FALSE(silent.Commit());
    EXPECT_TRUE(OpenIds(standby).empty()) << "the fenced server stored nothing";
    // The active one goes on.
    standby.Begin();
    standby.SaveTicket(Ticket(1, "B001"));
    EXPECT_TRUE(standby.Commit()) << standby.Error();
}

TEST(PostgresStoreTest, AHolderWhoseSessionWasEndedKnowsAtOnceAndCommitsNothing) {
    TestDatabase database(StoreKind::Postgres);
    const std::string endSessions =
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name ="
        " 'varnet-qserver'";
    // Ended between the writes and the commit (an operator, a restart of the database).
    {
        PostgresStore holder(database.Where(), "main");
        ASSERT_TRUE(holder.IsOpen() && holder.TryLease());
        holder.Begin();
        holder.SaveTicket(Ticket(1, "A001"));
        EXPECT_EQ(PostgresInstance::Query(database.Where(), endSessions), Rows{"1"});
        EXPECT_FALSE(holder.Commit());
        EXPECT_NE(holder.Error().find("lost"), std::string::npos) << holder.Error();
        EXPECT_FALSE(holder.HoldsLease());
    }
    // Ended while it waits: it knows without a round trip, well before its bound would end.
    PostgresStore holder(database.Where(), "main");
    int64_t now = 0;
    holder.SetClock([&now] { return now; });
    ASSERT_TRUE(holder.IsOpen() && holder.TryLease());
    EXPECT_TRUE(holder.HoldsLease());
    EXPECT_EQ(PostgresInstance::Query(database.Where(), endSessions), Rows{"1"});
    const auto start = std::chrono::steady_clock::now();
    while (holder.HoldsLease() &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(holder.HoldsLease());
    EXPECT_NE(holder.Error().find("lost"), std::string::npos) << holder.Error();
    EXPECT_EQ(PostgresInstance::Query(database.Where(), "SELECT count(*) FROM tickets"), Rows{"0"});
}

}  // namespace
}  // namespace qserver
