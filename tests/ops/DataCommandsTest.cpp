// The server's data commands as an administrator meets them: `report` over a database the real
// server made, in each format and with its dates; `backup`; and every mistake of theirs named in
// words, with a database of a newer server refused at start.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "Refusals.h"
#include "config/Config.h"
#include "i18n/DisplayWidth.h"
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

// The configurations of the fixture's clinic in each language: the sample clinic's ids (queues
// 01 and 02, workers 1001 and 1002) with their names, and the site's language.
std::string WriteClinic(const TempDir& dir, const char* language) {
    return dir.Write(std::string(language) + ".json",
                     qserver::FormatConfig(qserver::SampleClinic(language)));
}

// The runs of Latin letters that a report shows a reader: of an HTML page its text (not its tags
// nor its style), of text and CSV all of it.
std::set<std::string> LatinWords(std::string shown) {
    shown = std::regex_replace(shown, std::regex("<style>[^]*?</style>"), " ");
    shown = std::regex_replace(shown, std::regex("<[^>]*>|&[a-z]+;|&#[0-9]+;"), " ");
    // The hours of a CSV as ISO times ("2026-07-01T08:00").
    shown = std::regex_replace(shown, std::regex("[0-9]T[0-9]"), " ");
    std::set<std::string> words;
    const std::regex word("[A-Za-z]+");
    for (auto it = std::sregex_iterator(shown.begin(), shown.end(), word);
         it != std::sregex_iterator(); ++it) {
        words.insert(it->str());
    }
    return words;
}

// Every run of text, every heading and label of the report in the site's language: in zh-CN
// no English word but the product's name and what the data itself holds (the fixture's kind
// "reset", kept as stored); in English no Chinese character.
TEST_F(DataCommandsTest, TheReportSpeaksTheSitesLanguageInEachFormat) {
    const std::string zh = WriteClinic(m_dir, "zh");
    const std::string en = WriteClinic(m_dir, "en");
    struct Case {
        const std::string* config;
        const char* format;
        std::vector<std::string> holds;
    };
    const Case cases[] = {
        {&zh,
         "text",
         {"按人员\n编号     名称", "王建国", "按小时\n小时", "结束方式：叫号未到", "评分\n评分",
          "报告范围：保存的全部日期（本地时间）\n",
          "事件时间：2026-07-01 08:10:00 至 2026-07-02 08:55:00\n",
          "到达 9，已服务 7，未服务 2\n"}},
        {&zh,
         "csv",
         {"类别,编号,名称,到达,已服务,未服务,叫号,平均等待秒,", "\r\n人员,1001,王建国,",
          "\r\n队列,01,内科门诊,", "\r\n小时,2026-07-01T08:00,,3,", "\r\n未服务,叫号未到,",
          "\r\n评分,5,"}},
        {&zh,
         "html",
         {"<html lang=\"zh-CN\">", "<h1>排队叫号报告</h1>", "<h2>按队列</h2>",
          "<figcaption>每小时到达人数</figcaption>", "内科门诊", "<td>叫号未到</td>",
          "<dt>未服务</dt>", "<th>平均等待时长</th>", " 分钟</text>"}},
        {&en,
         "text",
         {"Per worker\nid       name", "Dr. Wang", "closed as hungup",
          "Report for every day kept"}},
        {&en,
         "csv",
         {"section,id,name,arrivals,served,not_served,calls,", "\r\nworker,1001,Dr. Wang,",
          "\r\nnot_served,hungup,"}},
        {&en,
         "html",
         {"<html lang=\"en\">", "<h1>Queue report</h1>", "<h2>Per queue</h2>", "Internal medicine",
          " min</text>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(*c.config + " " + c.format);
        const RunResult ran =
            RunServer({"report", "--db", m_database, "--config", *c.config, "--format", c.format});
        ASSERT_EQ(ran.status, 0) << ran.err;
        for (const std::string& part : c.holds) {
            EXPECT_NE(ran.out.find(part), std::string::npos) << part << "\n" << ran.out;
        }
        if (c.config == &zh) {
            std::set<std::string> english = LatinWords(ran.out);
            english.erase("Varnet");
            english.erase("reset");
            EXPECT_TRUE(english.empty()) << ::testing::PrintToString(english);
        } else {
            // ASCII but the ellipsis of a chart's label cut short.
            const std::string shown = std::regex_replace(ran.out, std::regex("\xE2\x80\xA6"), "");
            EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [](char ch) {
                return static_cast<unsigned char>(ch) < 0x80;
            })) << ran.out;
        }
    }
}

// The display columns [from, to) of a line of a text table.
std::string Columns(const std::string& line, size_t from, size_t to) {
    return i18n::TruncateToWidth(line, to).substr(i18n::TruncateToWidth(line, from).size());
}

// The lines of the text table under title, its heading line first.
std::vector<std::string> TableLines(const std::string& report, const std::string& title) {
    std::vector<std::string> lines;
    size_t at = report.find(title + "\n");
    if (at == std::string::npos) {
        return lines;
    }
    for (at += title.size() + 1; at < report.size() && report[at] != '\n';) {
        const size_t end = report.find('\n', at);
        lines.push_back(report.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The text tables of a Chinese clinic line up on a terminal: each column starts at the same
// display column in every row (a Chinese character takes two), and a name longer than its column
// is cut at it, never pushing the figures after it aside.
TEST_F(DataCommandsTest, TheTextTablesLineUpByDisplayColumns) {
    qserver::Config clinic = qserver::SampleClinic("zh");
    const std::string longName = "心血管内科专家门诊特需号源";  // 26 columns
    clinic.queues[1].name = longName;
    const std::string config = m_dir.Write("long.json", qserver::FormatConfig(clinic));
    const RunResult ran = RunServer({"report", "--db", m_database, "--config", config});
    ASSERT_EQ(ran.status, 0) << ran.err;
    struct Row {
        const char* id;
        std::string name;  // as the table shows it, in its 20 columns
        const char* served;
    };
    const struct {
        const char* title;
        std::vector<Row> rows;
    } tables[] = {
        {"按人员", {{"1001", "王建国", "4"}, {"1002", "李秀英", "3"}}},
        {"按队列", {{"01", "内科门诊", "4"}, {"02", "心血管内科专家门诊特", "3"}}},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.title);
        const std::vector<std::string> lines = TableLines(ran.out, table.title);
        ASSERT_EQ(lines.size(), table.rows.size() + 1) << ran.out;
        // id in columns 0-7, name in 9-28, served right-aligned in 30-35, the score last.
        EXPECT_EQ(Columns(lines[0], 0, 8), i18n::PadRight("编号", 8));
        EXPECT_EQ(Columns(lines[0], 9, 29), i18n::PadRight("名称", 20));
        EXPECT_EQ(Columns(lines[0], 30, 36), "已服务");
        for (size_t i = 0; i < table.rows.size(); ++i) {
            const Row& row = table.rows[i];
            const std::string& line = lines[i + 1];
            EXPECT_EQ(Columns(line, 0, 8), i18n::PadRight(row.id, 8)) << line;
            EXPECT_EQ(Columns(line, 9, 29), i18n::PadRight(row.name, 20)) << line;
            EXPECT_EQ(Columns(line, 30, 36), i18n::PadLeft(row.served, 6)) << line;
            EXPECT_EQ(i18n::DisplayWidth(line), i18n::DisplayWidth(lines[0])) << line;
            EXPECT_GT(line.size(), i18n::DisplayWidth(line)) << "the names are Chinese: " << line;
        }
    }
    EXPECT_EQ(ran.out.find(longName), std::string::npos) << "the long name is cut in the tables";
}

// A CSV begins with UTF-8's byte-order mark when asked, and by default for a zh-CN site (a
// Chinese spreadsheet reads it as UTF-8 then); never another format.
TEST_F(DataCommandsTest, ACsvBeginsWithAByteOrderMarkWhenAskedAndForAChineseSite) {
    const std::string zh = WriteClinic(m_dir, "zh");
    const std::string en = WriteClinic(m_dir, "en");
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const std::string* config;
        std::vector<std::string> options;
        bool marked;
    } cases[] = {
        {&zh, {"--format", "csv"}, true},
        {&zh, {"--format", "csv", "--no-csv-bom"}, false},
        {&zh, {"--format", "csv", "--csv-bom"}, true},
        {&en, {"--format", "csv"}, false},
        {&en, {"--format", "csv", "--csv-bom"}, true},
        {&en, {"--format", "csv", "--no-csv-bom"}, false},
        {&zh, {"--format", "text", "--csv-bom"}, false},
        {&zh, {"--format", "html"}, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"report", "--db", m_database, "--config", *c.config};
        args.insert(args.end(), c.options.begin(), c.options.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        const RunResult ran = RunServer(args);
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(ran.out.rfind(bom, 0) == 0, c.marked) << ran.out.substr(0, 40);
        // The mark once, before the header: nowhere else.
        EXPECT_EQ(ran.out.find(bom, 1), std::string::npos);
    }
}

// A chart with nothing in its stretch is not drawn: its caption and the words that say so, no
// empty axes; with figures, every chart drawn and no such words.
TEST_F(DataCommandsTest, AChartWithNothingToShowIsNotDrawn) {
    const std::string zh = WriteClinic(m_dir, "zh");
    const std::string en = WriteClinic(m_dir, "en");
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    const struct {
        const std::string* config;
        const char* day;
        size_t drawn;
        const char* nothing;
        size_t empty;
    } cases[] = {
        {&en, "2026-07-05", 0, "<p class=\"empty\">Nothing in this stretch.</p>", 7},
        {&zh, "2026-07-05", 0, "<p class=\"empty\">此时段内无数据。</p>", 7},
        {&en, "2026-07-02", 7, "Nothing in this stretch.", 0},
        {&zh, "2026-07-02", 7, "此时段内无数据。", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.config + " " + c.day);
        const RunResult ran = RunServer({"report", "--db", m_database, "--config", *c.config,
                                         "--format", "html", "--from", c.day, "--to", c.day});
        ASSERT_EQ(ran.status, 0) << ran.err;
        EXPECT_EQ(count(ran.out, "<figure class=\"chart\""), 7u);
        EXPECT_EQ(count(ran.out, "<svg "), c.drawn);
        EXPECT_EQ(count(ran.out, c.nothing), c.empty);
    }
}

// Without --config a report names its rows as the server that wrote the database named them: the
// names kept with each configuration it started with, a worker's removed from it since too.
TEST_F(DataCommandsTest, WithoutAConfigurationTheNamesComeFromTheDatabase) {
    const std::string database = m_dir.path() + "/kept.db";
    qserver::Config clinic = qserver::SampleClinic("zh");
    clinic.workers[0].name = "王建国主任";  // 1001
    std::string error;
    {
        RunningServer server;
        // The sample clinic's workers, with its demo passwords.
        ASSERT_TRUE(server.Start(
            {"--listen", "127.0.0.1:0", "--db", database, "--config",
             m_dir.Write("first.json", qserver::FormatConfig(clinic)), "--allow-demo-passwords"},
            m_dir.path() + "/first.log", error))
            << error;
        EXPECT_EQ(server.Stop(), 0);
    }
    // The next configuration renames 1001 and no longer has 1002.
    clinic.workers[0].name = "王建国";
    clinic.workers.erase(clinic.workers.begin() + 1);
    {
        RunningServer server;
        ASSERT_TRUE(server.Start(
            {"--listen", "127.0.0.1:0", "--db", database, "--config",
             m_dir.Write("next.json", qserver::FormatConfig(clinic)), "--allow-demo-passwords"},
            m_dir.path() + "/next.log", error))
            << error;
        EXPECT_EQ(server.Stop(), 0);
    }
    ASSERT_TRUE(
        RunSql(database, ReadFile(std::string(VARNET_TEST_DATA) + "/report-day.sql"), error))
        << error;
    const RunResult text = RunServer({"report", "--db", database});
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> workers = TableLines(text.out, "Per worker");
    ASSERT_EQ(workers.size(), 3u) << text.out;
    EXPECT_EQ(Columns(workers[1], 0, 29), i18n::PadRight("1001", 9) + i18n::PadRight("王建国", 20));
    EXPECT_EQ(Columns(workers[2], 0, 29), i18n::PadRight("1002", 9) + i18n::PadRight("李秀英", 20));
    const std::vector<std::string> queues = TableLines(text.out, "Per queue");
    ASSERT_EQ(queues.size(), 3u) << text.out;
    EXPECT_EQ(Columns(queues[1], 0, 29), i18n::PadRight("01", 9) + i18n::PadRight("内科门诊", 20));
    const nlohmann::json json =
        nlohmann::json::parse(RunServer({"report", "--db", database, "--format", "json"}).out);
    EXPECT_EQ(json["workers"][1]["name"], "李秀英");
    EXPECT_EQ(json["queues"][1]["name"], "外科门诊");
    // A configuration given names the rows it knows, the database the others.
    qserver::Config other = qserver::SampleClinic("en");
    other.workers.erase(other.workers.begin() + 1);
    const RunResult configured =
        RunServer({"report", "--db", database, "--config",
                   m_dir.Write("other.json", qserver::FormatConfig(other)), "--format", "json"});
    const nlohmann::json both = nlohmann::json::parse(configured.out);
    EXPECT_EQ(both["workers"][0]["name"], "Dr. Wang");
    EXPECT_EQ(both["workers"][1]["name"], "李秀英");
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
