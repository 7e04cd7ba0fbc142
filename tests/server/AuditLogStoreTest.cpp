// The audit log on either store: rows kept in order with every column, read newest first a page
// at a time, each site's apart; and the migration that adds the table to a database of the
// version before it (SQLite 9, PostgreSQL 6), the rows of that database kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestDatabase.h"

namespace qserver {
namespace {

using Rows = std::vector<std::string>;

std::string Line(const AuditRow& row) {
    return std::to_string(row.at) + "|" + row.account + "|" + row.role + "|" + row.action + "|" +
           row.target + "|" + row.before + "|" + row.after + "|" + row.peer;
}

Rows Lines(const std::vector<AuditRow>& rows) {
    Rows lines;
    for (const AuditRow& row : rows) {
        lines.push_back(Line(row));
    }
    return lines;
}

class AuditLogStoreTest : public ::testing::TestWithParam<StoreKind> {};
INSTANTIATE_TEST_SUITE_P(Stores, AuditLogStoreTest,
                         ::testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

TEST_P(AuditLogStoreTest, RowsAreKeptInOrderAndReadNewestFirstAPageAtATime) {
    TestDatabase database(GetParam());
    {
        std::unique_ptr<Store> store = database.Open();
        store->Begin();
        store->AddAuditRow({0, 100, "admin", "administrator", "login", "", "", "", "127.0.0.1"});
        store->AddAuditRow({0, 101, "admin", "administrator", "config", "queues",
                            R"([{"id":"1","name":"内科"}])", R"([{"id":"1","name":"外科"}])",
                            "::1"});
        store->AddAuditRow({0, 102, "nobody", "", "login_failed", "", "", "", "10.0.0.9"});
        ASSERT_TRUE(store->Commit()) << store->Error();
        // Another site's row is not this site's.
        if (GetParam() == StoreKind::Postgres) {
            std::unique_ptr<Store> other = database.Open("east");
            other->Begin();
            other->AddAuditRow({0, 103, "x", "worker", "password", "x", "", "", "10.0.0.1"});
            ASSERT_TRUE(other->Commit()) << other->Error();
        }
    }
    std::unique_ptr<Store> store = database.Open();
    const std::vector<AuditRow> all = store->AuditRows(0, 10);
    EXPECT_EQ(
        Lines(all),
        (Rows{
            "102|nobody||login_failed||||10.0.0.9",
            R"(101|admin|administrator|config|queues|[{"id":"1","name":"内科"}]|[{"id":"1","name":"外科"}]|::1)",
            "100|admin|administrator|login||||127.0.0.1"}));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_GT(all[0].seq, all[1].seq);
    EXPECT_GT(all[1].seq, all[2].seq);
    // The page after the newest two.
    const std::vector<AuditRow> first = store->AuditRows(0, 2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(Lines(store->AuditRows(first.back().seq, 2)),
              Rows{"100|admin|administrator|login||||127.0.0.1"});
}

TEST_P(AuditLogStoreTest, TheMigrationAddsTheTableToADatabaseOfTheVersionBefore) {
    TestDatabase database(GetParam());
    {
        std::unique_ptr<Store> store = database.Open();
        store->Begin();
        store->SaveTicket({1, "A001", "Ann", "1", "", "1", 0, 0, 1782896400, "", -1, "", 0});
        ASSERT_TRUE(store->Commit()) << store->Error();
    }
    const bool postgres = GetParam() == StoreKind::Postgres;
    // The database as the server before the audit log left it.
    if (postgres) {
        database.Rows("DROP TABLE audit_log");
        database.Rows("UPDATE schema_version SET version = 8");
    } else {
        database.Rows("DROP TABLE audit_log");
        database.Rows("PRAGMA user_version = 11");
    }
    std::unique_ptr<Store> store = database.Open();
    EXPECT_EQ(
        database.Rows(postgres ? "SELECT version FROM schema_version" : "PRAGMA user_version"),
        (Rows{postgres ? "9" : "12"}));
    ASSERT_EQ(store->OpenTickets().size(), 1u);
    EXPECT_EQ(store->OpenTickets()[0].id, "A001");
    store->Begin();
    store->AddAuditRow({0, 100, "admin", "administrator", "login", "", "", "", "127.0.0.1"});
    ASSERT_TRUE(store->Commit()) << store->Error();
    EXPECT_EQ(Lines(store->AuditRows(0, 10)), Rows{"100|admin|administrator|login||||127.0.0.1"});
}

}  // namespace
}  // namespace qserver
