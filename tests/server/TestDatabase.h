// TestDatabase: a fresh database for a store test, on either store, so that one set of cases runs
// against SQLite and PostgreSQL alike: a file in a new folder, or a new database on the test
// program's own PostgreSQL (PostgresInstance, started at first use, stopped at exit).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "DatabaseFile.h"
#include "store/Store.h"
#include "store/postgres/PostgresStore.h"
#include "store/sqlite/SqliteStore.h"
#include "support/FileText.h"
#include "support/PostgresInstance.h"
#include "support/TempDir.h"

namespace qserver {

enum class StoreKind { Sqlite, Postgres };

inline std::string StoreKindName(const testing::TestParamInfo<StoreKind>& info) {
    return info.param == StoreKind::Sqlite ? "SQLite" : "PostgreSQL";
}

class TestDatabase {
public:
    explicit TestDatabase(StoreKind kind) : m_kind(kind) {
        if (kind == StoreKind::Postgres) {
            m_where = PostgresInstance::Shared().NewDatabase();
            EXPECT_FALSE(m_where.empty()) << PostgresInstance::Shared().Error();
            return;
        }
        m_where = m_dir.path() + "/queues.db";
    }
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    StoreKind Kind() const { return m_kind; }
    // The file's path, or the connection string.
    const std::string& Where() const { return m_where; }

    // A new store on the database (of site for PostgreSQL); the test fails when it is not open.
    std::unique_ptr<Store> Open(const std::string& site = "main") const {
        if (m_kind == StoreKind::Postgres) {
            auto store = std::make_unique<PostgresStore>(m_where, site);
            EXPECT_TRUE(store->IsOpen()) << store->Error();
            return store;
        }
        auto store = std::make_unique<SqliteStore>(m_where);
        EXPECT_TRUE(store->IsOpen()) << store->Error();
        return store;
    }

    // The rows of sql (the same text on both), each row's columns joined with "|".
    std::vector<std::string> Rows(const char* sql) const {
        return m_kind == StoreKind::Postgres ? PostgresInstance::Query(m_where, sql)
                                             : SqliteRows(m_where, sql);
    }

    // Everything the database holds: the bytes of the file and its log, or every row of every
    // table as text. What a test searches for a secret that must not be stored.
    std::string Contents() const {
        std::string contents;
        if (m_kind == StoreKind::Postgres) {
            for (const std::string& row : PostgresInstance::Query(
                     m_where,
                     "SELECT t::text FROM tickets t UNION ALL SELECT e::text FROM events e"
                     " UNION ALL SELECT s::text FROM scores s UNION ALL SELECT c::text FROM"
                     " counters c UNION ALL SELECT q::text FROM queue_states q UNION ALL"
                     " SELECT w::text FROM sessions w")) {
                contents += row + "\n";
            }
            return contents;
        }
        for (const char* suffix : {"", "-wal"}) {
            contents += ReadFile(m_where + suffix);
        }
        return contents;
    }

private:
    StoreKind m_kind;
    TempDir m_dir;  // the SQLite file's
    std::string m_where;
};

}  // namespace qserver
