// The schema's versions: a database written by each older server (tests/data/schema-v*.db, made
// by that server's own Store: make-old-databases.sh) is brought to kSchemaVersion with nothing
// lost, and served; a database of a newer version, or of another program, is refused.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <set>

#include "CoreFixture.h"
#include "DatabaseFile.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

// Exercises how a store opens a database file from four starting points: an old schema, no schema
// yet, a file it must refuse, and one opened only for reading. The tests look at the file from two
// sides, through SqliteStore and through plain SQL run beside it, so a claim made by the store is
// checked against what is on disk. Where the store's result must be read back, an inner block
// destroys it first. Execute changes a file behind the store's back. Its ASSERT leaves only the
// helper, not the calling test, while a failed statement still reaches the close.
void Execute(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

struct OldDatabase {
    const char* file;
    bool autoincrement;  // events and scores numbered by AUTOINCREMENT
    bool sessions;       // the old server kept sessions
};

// The autoincrement flag is checked against the file itself, so a wrong entry here stops the test.
// The sessions flag only chooses which list of finished clients is expected.
const OldDatabase kOldDatabases[] = {
    {"schema-v1.db", true, false},
    {"schema-v2.db", false, false},
    {"schema-v3.db", false, true},
    {"schema-v4.db", false, true},
};

TEST(SchemaVersionTest, EveryOldSchemaIsBroughtToTheCurrentVersionWithNothingLost) {
    const time_t t = 1782896400;  // the morning the old servers wrote
    for (const OldDatabase& old : kOldDatabases) {
        SCOPED_TRACE(old.file);
        DatabaseFile file;
        file.CopyFrom(std::string(VARNET_TEST_DATA) + "/" + old.file);
        // All four old files carry user_version 0, so that number cannot tell them apart; the
        // store has to recognise an old version by something else in the file.
        ASSERT_EQ(SqliteRows(file.path(), "PRAGMA user_version"), std::vector<std::string>{"0"});
        const bool numbered = !SqliteRows(file.path(),
                                          "SELECT name FROM sqlite_master WHERE sql LIKE "
                                          "'%AUTOINCREMENT%'")
                                   .empty();
        ASSERT_EQ(numbered, old.autoincrement);
        {
            // The constructor does the whole upgrade, so the version is already current when the
            // first query runs.
            SqliteStore store(file.path());
            ASSERT_TRUE(store.IsOpen()) << store.Error();
            EXPECT_EQ(store.SchemaVersion(), kSchemaVersion);

            // Empty fields show up as spaces. "A001 01 " waits in queue 01 and has no holder;
            // "A002  1001" is in no queue and is held by worker 1001.
            std::vector<std::string> open;
            for (const TicketRow& row : store.OpenTickets()) {
                open.push_back(row.id + " " + row.queueId + " " + row.holder);
            }
            EXPECT_EQ(open, (std::vector<std::string>{"A001 01 ", "A002  1001"}));
            // Times are offsets in seconds from t. The order is by time, not by uid: uid 3 arrived
            // first and uid 1 last, so an upgrade that reordered or renumbered the tickets would
            // show here.
            std::vector<std::string> life;
            for (const TicketEvent& event : store.Events()) {
                life.push_back(std::to_string(event.uid) + " " + event.kind + " " +
                               std::to_string(event.at - t));
            }
            EXPECT_EQ(life,
                      (std::vector<std::string>{"3 arrived 0", "4 arrived 10", "2 arrived 30",
                                                "1 arrived 60", "3 called 120", "3 begun 150",
                                                "2 called 200", "4 hungup 300", "3 ended 450"}));
            const std::vector<ScoreRow> scores = store.Scores();
            // Must stop the test on a wrong size, because the next lines index the first element
            // and an empty vector has none.
            ASSERT_EQ(scores.size(), 1u);
            EXPECT_EQ(scores[0].ticketId, "B001");
            EXPECT_EQ(scores[0].score, 4);
            EXPECT_EQ(store.Counters(),
                      (std::map<std::string, int>{{"01", 2}, {"02", 1}, {"03", 1}}));
            EXPECT_EQ(store.QueueStates(), (std::map<std::string, unsigned>{{"03", 1}}));
            EXPECT_EQ(store.LastUid(), 4);

            // Flattens the finished clients of every session into one list. Versions 3 and 4 must
            // give the same two lines, and versions 1 and 2 none.
            std::vector<std::string> done;
            for (const SessionRow& session : store.Sessions()) {
                for (const FinishedRow& service : session.finished) {
                    done.push_back(session.workerId + " " + service.client + " " + service.queue +
                                   (service.scored ? " scored" : ""));
                }
            }
            // Version 3 kept no mark: the score of B001 by 1002 tells it.
            EXPECT_EQ(done, old.sessions
                                ? (std::vector<std::string>{"1001 A000 01", "1002 B001 02 scored"})
                                : std::vector<std::string>{});

            // A new event and score take the numbers after the old ones.
            store.Begin();
            // At t + 600 this is later than every old event, the last of which is at t + 450, so
            // it must come back as the last one.
            store.AddEvent({1, "called", "01", "1002", t + 600});
            store.AddScore({"1001", "A000", "01", 5, t, t, t + 600});
            ASSERT_TRUE(store.Commit()) << store.Error();
            EXPECT_EQ(store.Events().back().kind, "called");
            EXPECT_EQ(store.Scores().back().ticketId, "A000");
        }
        EXPECT_EQ(SqliteRows(file.path(), "PRAGMA user_version"),
                  std::vector<std::string>{std::to_string(kSchemaVersion)});
        // The events and scores lost their AUTOINCREMENT (version 2); only the webhooks' outbox
        // has one, so that an event's id is never given twice (version 6).
        EXPECT_EQ(SqliteRows(file.path(),
                             "SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%'"),
                  std::vector<std::string>{"webhook_outbox"});
        EXPECT_EQ(SqliteRows(file.path(),
                             "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE "
                             "'events_%' ORDER BY name"),
                  (std::vector<std::string>{"events_at", "events_uid"}));
        // Nine old events and the one added above: the copied rows keep 1 to 9 and the new one
        // takes 10.
        EXPECT_EQ(SqliteRows(file.path(), "SELECT MAX(seq) FROM events"),
                  std::vector<std::string>{"10"});
        EXPECT_EQ(SqliteRows(file.path(), "PRAGMA integrity_check"),
                  std::vector<std::string>{"ok"});
    }
}

TEST(SchemaVersionTest, AServerStartsOnAnOldDatabaseWithItsQueuesAsTheyWere) {
    const Config config = TestConfig();
    // Declared before the store and the core, so the clock is set when they are built and outlives
    // them both.
    ScopedClock clock(1782896400 + 3600);
    DatabaseFile file;
    file.CopyFrom(std::string(VARNET_TEST_DATA) + "/schema-v1.db");
    SqliteStore store(file.path());
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    RecordingOutput out;
    ServerCore core(config, store, out);
    ASSERT_TRUE(core.StartError().empty()) << core.StartError();
    // A002's worker has no stored session in version 1: it returns to the head of its queue.
    EXPECT_EQ(core.Waiting("01"), (std::vector<std::string>{"A002", "A001"}));
    // The numbers go on from the stored counters: 2 for queue 01 gives A003, and 1 for queue 02
    // gives B002.
    EXPECT_EQ(core.AddClient("01", "Eve"), "A003");
    EXPECT_EQ(core.AddClient("02", "Fay"), "B002");
}

TEST(SchemaVersionTest, ANewDatabaseIsMadeAtTheCurrentVersion) {
    DatabaseFile file;
    {
        SqliteStore store(file.path());
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        EXPECT_EQ(store.SchemaVersion(), kSchemaVersion);
    }
    // The list is exact, so a new table has to be added here too. SQLite makes sqlite_sequence
    // itself as soon as a table uses AUTOINCREMENT.
    EXPECT_EQ(SqliteRows(file.path(),
                         "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (std::vector<std::string>{"appointments", "audit_log", "counters", "day_summaries",
                                        "events", "intake_tickets", "names", "queue_states",
                                        "scores", "sessions", "sqlite_sequence", "summary_state",
                                        "tickets", "webhook_outbox"}));
    // Opened again, it is at its version already: nothing to do, nothing said.
    SqliteStore again(file.path());
    EXPECT_TRUE(again.IsOpen()) << again.Error();
    EXPECT_EQ(again.SchemaVersion(), kSchemaVersion);
}

TEST(SchemaVersionTest, ADatabaseItCannotServeIsRefusedAndLeftAsItWas) {
    struct Case {
        const char* what;
        const char* base;  // the old database it starts from; null: a new one
        std::string sql;   // then run on it
        std::string message;
    };
    // One above the current version is the lowest number that must be refused.
    const std::string newer = std::to_string(kSchemaVersion + 1);
    // A new file is already marked with the current version. The second case therefore also sets
    // user_version back to 0, so that the refusal has to come from the tables found and not from
    // the number.
    const Case cases[] = {
        {"newer", nullptr, "PRAGMA user_version = " + newer,
         "the database has schema version " + newer + ", newer than this server's " +
             std::to_string(kSchemaVersion) + ": it was written by a newer varnet-qserver"},
        {"another program's", nullptr,
         "DROP TABLE tickets; DROP TABLE events; DROP TABLE scores; DROP TABLE counters;"
         " DROP TABLE queue_states; DROP TABLE sessions; CREATE TABLE invoices (id INTEGER);"
         " PRAGMA user_version = 0",
         "not a varnet-qserver database"},
        // The step to version 2 cannot make its table: the database stays at version 1.
        {"a failing step", "schema-v1.db", "CREATE TABLE events_next (x)",
         "cannot bring the database from schema version 1 to 2: table events_next already "
         "exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DatabaseFile file;
        if (c.base) {
            file.CopyFrom(std::string(VARNET_TEST_DATA) + "/" + c.base);
        } else {
            // Built only for what its constructor does: it creates the file at the current version
            // and is destroyed at the closing brace, before the case's SQL runs.
            SqliteStore made(file.path());
        }
        Execute(file.path(), c.sql.c_str());
        const char* const schema = "SELECT type, name, sql FROM sqlite_master ORDER BY name";
        // Taken after the case's SQL and before the store opens the file, so any later difference
        // is the store's doing. The version is read separately because sqlite_master does not
        // contain it.
        const std::vector<std::string> before = SqliteRows(file.path(), schema);
        const std::vector<std::string> version = SqliteRows(file.path(), "PRAGMA user_version");
        SqliteStore store(file.path());
        EXPECT_FALSE(store.IsOpen());
        EXPECT_NE(store.Error().find(c.message), std::string::npos) << store.Error();
        // For the failing step this shows that nothing half done remains: the schema is the old
        // one plus events_next, and user_version is still 0.
        EXPECT_EQ(SqliteRows(file.path(), schema), before);
        EXPECT_EQ(SqliteRows(file.path(), "PRAGMA user_version"), version);
        // Compared as a std::string, since == on two char pointers would compare addresses and not
        // text.
        if (std::string(c.what) == "newer") {
            // The report cannot read it either: its tables may mean what this server cannot tell.
            SqliteStore reading(file.path(), SqliteStore::ForReading{});
            EXPECT_FALSE(reading.IsOpen());
            EXPECT_NE(reading.Error().find(c.message), std::string::npos) << reading.Error();
        }
    }
}

TEST(SchemaVersionTest, TheReportReadsAnOldDatabaseWithoutChangingIt) {
    DatabaseFile file;
    file.CopyFrom(std::string(VARNET_TEST_DATA) + "/schema-v2.db");
    SqliteStore store(file.path(), SqliteStore::ForReading{});
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    EXPECT_EQ(store.Events().size(), 9u);
    // Only B001 has an event after t + 400, its end at t + 450, yet its arrival, call and begin
    // from before that moment are returned too, which makes four. The 0 sets no upper limit.
    EXPECT_EQ(store.EventsOfTicketsBetween(1782896400 + 400, 0).size(), 4u);  // B001's life
    // An upgrade would have written kSchemaVersion here; 0 shows that the old events were read
    // from the old schema as it stood.
    EXPECT_EQ(SqliteRows(file.path(), "PRAGMA user_version"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace qserver
