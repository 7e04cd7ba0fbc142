// The server's data commands as an administrator meets them: `report` over a database the real
// server made, in each format and with its dates; `backup`; and every mistake of theirs named in
// words, with a database of a newer server refused at start.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Refusals.h"
#include "store/sqlite/SqliteStore.h"
#include "support/FileText.h"
#include "support/RunningServer.h"
#include "support/TempDir.h"

namespace {

// Runs sql on the database at path; false with SQLite's message in error.
bool RunSql(const std::string& path, const std::string& sql, std::string& error) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    char* message = nullptr;
    ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
    error = message ? message : ok ? "" : sqlite3_errmsg(db);
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

class DataCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(QServerBinary().empty()) << "the varnet-qserver binary of this build";
        // The fixture's times are UTC; the report (a child) reads TZ from here.
        const char* zone = std::getenv("TZ");
        m_zone = zone ? zone : "";
        m_hadZone = zone != nullptr;
        ::setenv("TZ", "UTC0", 1);
        // The database of the fixture day: made by a server, then filled with the rows.
        m_database = m_dir.path() + "/clinic.db";
        RunningServer server;
        std::string error;
        ASSERT_TRUE(server.Start({"--listen", "127.0.0.1:0", "--db", m_database},
                                 m_dir.path() + "/server.log", error))
            << error;
        EXPECT_EQ(server.Stop(), 0);
        const std::string sql = ReadFile(std::string(VARNET_TEST_DATA) + "/report-day.sql");
        ASSERT_FALSE(sql.empty());
        ASSERT_TRUE(RunSql(m_database, sql, error)) << error;
    }
    void TearDown() override {
        if (m_hadZone) {
            ::setenv("TZ", m_zone.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
    }
    TempDir m_dir{"ops"};
    std::string m_database;
    std::string m_zone;
    bool m_hadZone = false;
};

TEST_F(DataCommandsTest, TheReportOfADayInEachFormat) {
    struct Case {
        const char* format;
        std::string starts;  // the output's first bytes
        std::string holds;   // and a part of it
    };
    const Case cases[] = {
        {"text", "Per worker\n",
         "Report for 2026-07-02 (local time)\n"
         "Events from 2026-07-02 00:10:00 to 2026-07-02 08:55:00\n"
         "Arrivals 1, served 2, not served 0\n"},
        {"csv", "section,id,name,arrivals,", "\r\nhour,2026-07-02T08:00,,1,1,0,1,900.0,900.0,"},
        {"json", "{\n", "\"arrivals\": 1,\n  \"served\": 2,\n  \"notServed\": 0,"},
        {"html", "<!DOCTYPE html>\n", "<figure class=\"chart\" id=\"chart-arrivals\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        const RunResult ran = RunServer({"report", "--db", m_database, "--from", "2026-07-02",
                                         "--to", "2026-07-02", "--format", c.format});
        EXPECT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out.rfind(c.starts, 0), 0u) << ran.out.substr(0, 200);
        EXPECT_NE(ran.out.find(c.holds), std::string::npos) << ran.out;
        if (std::string(c.format) == "json") {
            const nlohmann::json json = nlohmann::json::parse(ran.out);
            EXPECT_EQ(json["range"]["from"], "2026-07-02T00:00:00");
            EXPECT_EQ(json["range"]["to"], "2026-07-03T00:00:00");
            EXPECT_EQ(json["workers"].size(), 2u);
        }
    }
}

TEST_F(DataCommandsTest, TheBackupOfADatabaseHoldsItsRows) {
    const std::string backup = m_dir.path() + "/backup.db";
    const RunResult ran = RunServer({"backup", "--db", m_database, "--to", backup});
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, m_database + ": backed up to " + backup + "\n");
    // A backup taken again replaces the one before, whole.
    ASSERT_EQ(RunServer({"backup", "--db", m_database, "--to", backup}).status, 0);
    const RunResult original = RunServer({"report", "--db", m_database, "--format", "json"});
    const RunResult copy = RunServer({"report", "--db", backup, "--format", "json"});
    EXPECT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(copy.out, original.out);
    qserver::SqliteStore store(backup, qserver::SqliteStore::ForReading{});
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    EXPECT_EQ(store.SchemaVersion(), qserver::kSchemaVersion);
    EXPECT_EQ(store.Events().size(), 31u);
}

// Each mistake: its exit status and the words of stderr that name it; no backup file is left.
TEST_F(DataCommandsTest, EveryMistakeIsNamedInWords) {
    const std::string text = m_dir.Write("notes.txt", std::string(200, 'x') + "\n");
    const std::string newer = m_dir.path() + "/newer.db";
    { qserver::SqliteStore made(newer); }
    std::string error;
    const std::string version = std::to_string(qserver::kSchemaVersion + 1);
    ASSERT_TRUE(RunSql(newer, "PRAGMA user_version = " + version, error)) << error;
    const std::string out = m_dir.path() + "/out.db";
    const std::string db = m_database;
    const std::string newerWords =
        "the database has schema version " + version + ", newer than this server's " +
        std::to_string(qserver::kSchemaVersion) + ": it was written by a newer varnet-qserver";
    ExpectRefusals({
        {{"report", "--db", db, "--from", "2026-02-30"},
         2,
         {"report: --from: 2026-02-30 is no day of the calendar (YYYY-MM-DD"}},
        {{"report", "--db", db, "--to", "yesterday"}, 2, {"--to: \"yesterday\" is not a date"}},
        {{"report", "--db", db, "--from", "2026-07-02", "--to", "2026-07-01"},
         2,
         {"--to 2026-07-01 is before --from 2026-07-02"}},
        {{"report", "--db", db, "--format", "pdf"}, 2, {"--format", "pdf"}},
        {{"report", "--db", newer}, 1, {newer, newerWords}},
        {{"--listen", "127.0.0.1:0", "--db", newer}, 1, {newer, newerWords}},
        {{"backup", "--db", m_dir.path() + "/missing.db", "--to", out},
         1,
         {"backup: " + m_dir.path() + "/missing.db: No such file or directory"}},
        {{"backup", "--db", text, "--to", out},
         1,
         {"backup: cannot read the database: file is not a database"}},
        {{"backup", "--db", db, "--to", db},
         1,
         {"backup: the backup " + db + " is the database itself"}},
        {{"backup", "--db", db, "--to", m_dir.path() + "/no-such-folder/out.db"},
         1,
         {"backup: cannot write " + m_dir.path() + "/no-such-folder/out.db.partial-",
          "No such file or directory"}},
        {{"backup", "--db", db}, 2, {"--to"}},
        {{"backup", "--to", out}, 2, {"--db"}},
    });
    struct stat status {};
    EXPECT_NE(::stat(out.c_str(), &status), 0) << "a failed backup left " << out;
    // The database a failed backup read is unharmed.
    EXPECT_EQ(RunServer({"report", "--db", db}).status, 0);
}

}  // namespace
