// The day summaries the stores keep for the report: as written with the events (groups of
// commands, each in a savepoint, some taken back) they are the rows made again from the events;
// the report made from them is, byte for byte in every format, the report made from the events,
// over the whole history and over ranges of days, across a change of summer time; so after the
// migration of each older schema (the one that made the rows per priority class among them), and
// after retention passes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "CoreFixture.h"
#include "DatabaseFile.h"
#include "TestDatabase.h"
#include "ops/Report.h"
#include "store/DaySummary.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

// 2026-10-23 to 2026-10-26 in Berlin: the 25th has 25 hours (summer time ends at 03:00).
constexpr const char* kZone = "Europe/Berlin";
constexpr time_t kFirstDay = 1792706400;  // 2026-10-23 00:00 CEST
constexpr int kDays = 4;
constexpr int kTicketsPerDay = 24;

struct Written {
    TicketEvent event;
    bool scored = false;
    int score = 0;
};

// The priority class of a ticket of the history: regular, and two classes, across every way
// below (missed patients among them).
std::string ClassOf(long long uid) {
    return uid % 5 == 1 ? "elder" : uid % 5 == 3 ? "urgent" : "";
}

// Every way a ticket's life runs, each ticket one of them: served, ended without a begin, hung
// up, passed, missed and returned, transferred and served, requeued and served, closed by the
// daily reset, called across midnight; on the last day the last two stay open (waiting, and
// held).
std::vector<Written> History() {
    std::vector<Written> rows;
    long long uid = 0;
    for (int day = 0; day < kDays; ++day) {
        const time_t start = LocalDayStart(kFirstDay, day);
        const bool lastDay = day == kDays - 1;
        for (int i = 0; i < kTicketsPerDay; ++i) {
            ++uid;
            const std::string queue = i % 3 == 0 ? "02" : "01";
            const std::string worker = "100" + std::to_string(1 + i % 3);
            // The 25th's tickets begin in the hour that comes twice.
            const time_t arrived =
                start + (day == 2 ? 2 * 3600 + 600 : 8 * 3600) + i * 420 + day * 13;
            const time_t called = arrived + 120 + (uid * 37) % 1500;
            auto add = [&](const char* kind, const std::string& q, const std::string& w,
                           time_t at) {
                rows.push_back({{uid, kind, q, w, at, ClassOf(uid)}});
            };
            add("arrived", queue, "", arrived);
            switch (i % 8) {
                case 0:
                case 1:
                    add("called", queue, worker, called);
                    add("begun", queue, worker, called + 30);
                    add("ended", queue, worker, called + 300 + (uid * 53) % 900);
                    rows.back().scored = true;
                    rows.back().score = static_cast<int>(1 + uid % 5);
                    break;
                case 2:
                    add("called", queue, worker, called);
                    add("ended", queue, worker, called + 200);
                    break;
                case 3:
                    add("called", queue, worker, called);
                    if (day % 2 == 0) {
                        add(i % 2 ? "passed" : "hungup", queue, worker, called + 45);
                        break;
                    }
                    add("missed", queue, worker, called + 45);  // checked in again, served
                    add("returned", queue, "", called + 900);
                    add("called", queue, worker, called + 1000);
                    add("ended", queue, worker, called + 1100);
                    break;
                case 4:
                    add("called", queue, worker, called);
                    add("transferred", "02", worker, called + 60);
                    add("called", "02", "1003", called + 400);
                    add("begun", "02", "1003", called + 410);
                    add("ended", "02", "1003", called + 700);
                    break;
                case 5:
                    add("called", queue, worker, called);
                    add("requeued", queue, worker, called + 20);
                    add("called", queue, worker, called + 800);
                    add("begun", queue, worker, called + 801);
                    add("ended", queue, worker, called + 1000);
                    rows.back().scored = true;
                    rows.back().score = 5;
                    break;
                case 6:
                    if (!lastDay) {
                        add("expired", queue, "", LocalDayStart(start, 1) - 30);
                    }
                    break;
                case 7: {
                    const time_t late = LocalDayStart(start, 1) - 600;
                    rows.back().event.at = late;
                    add("called", queue, worker, late + 1200);
                    if (!lastDay) {
                        add("begun", queue, worker, late + 1260);
                        add("ended", queue, worker, late + 1800);
                    }
                    break;
                }
            }
        }
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Written& a, const Written& b) { return a.event.at < b.event.at; });
    return rows;
}

// Writes rows as the server does: a group per half hour, each command in a savepoint of its own
// (an arrival with its ticket's row, with its class), and now and then a command whose writes are
// taken back.
void Write(Store& store, const std::vector<Written>& rows) {
    size_t next = 0;
    int group = 0;
    while (next < rows.size()) {
        const time_t bucket = rows[next].event.at / 1800;
        store.Begin();
        for (; next < rows.size() && rows[next].event.at / 1800 == bucket; ++next) {
            const Written& row = rows[next];
            store.Savepoint();
            if (row.event.kind == "arrived") {
                TicketRow ticket;
                ticket.uid = row.event.uid;
                ticket.id = "T" + std::to_string(row.event.uid);
                ticket.queueId = ticket.lastQueueId = row.event.queueId;
                ticket.arrivedAt = row.event.at;
                ticket.priorityClass = row.event.priorityClass;
                store.SaveTicket(ticket);
            }
            store.AddEvent(row.event);
            if (row.event.kind == "ended" ||
                (row.event.kind != "called" && TicketVisits::NeedsHistory(row.event.kind))) {
                store.CloseTicket(row.event.uid);
            }
            if (row.scored) {
                store.AddScore({row.event.workerId, "T" + std::to_string(row.event.uid),
                                row.event.queueId, row.score, row.event.at - 60, row.event.at,
                                row.event.at});
            }
            store.ReleaseSavepoint();
        }
        if (++group % 3 == 0) {
            store.Savepoint();
            store.AddEvent({999999, "ended", "01", "1001", rows[next - 1].event.at});
            store.AddScore({"1001", "X", "01", 1, 0, 0, rows[next - 1].event.at});
            store.RollbackToSavepoint();
        }
        ASSERT_TRUE(store.Commit()) << store.Error();
    }
}

// The summary rows of the database, every column as text (SQLite's histograms in hex).
std::vector<std::string> SummaryRows(const TestDatabase& database) {
    return database.Rows(database.Kind() == StoreKind::Postgres
                             ? "SELECT concat_ws('|', day, hour, queue_id, worker_id, ending,"
                               " priority, arrivals, served, not_served, first_at, last_at,"
                               " waits::text, services::text, scores::text) FROM day_summaries"
                               " ORDER BY day, hour, queue_id, worker_id, ending, priority"
                             : "SELECT day, hour, queue_id, worker_id, ending, priority,"
                               " arrivals, served, not_served, first_at, last_at, hex(waits),"
                               " hex(services), hex(scores) FROM day_summaries"
                               " ORDER BY day, hour, queue_id, worker_id, ending, priority");
}

void Execute(const TestDatabase& database, const char* sql) {
    if (database.Kind() == StoreKind::Postgres) {
        PostgresInstance::Query(database.Where(), sql);
        return;
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(database.Where().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// The summaries made again from the events: the state that says they are made is removed, and a
// store opened on the database makes them.
std::vector<std::string> RemadeSummaryRows(const TestDatabase& database) {
    Execute(database, "DELETE FROM summary_state");
    database.Open();
    return SummaryRows(database);
}

std::string FromEvents(Store& store, const ReportRange& range, const Config& config,
                       ReportFormat format, const ReportWriting& writing = {}) {
    const bool all = range.from == 0 && range.to == 0;
    const Report report = all ? BuildReport(store)
                              : BuildReport(store.EventsOfTicketsBetween(range.from, range.to),
                                            store.ScoresBetween(range.from, range.to), range);
    return FormatReport(report, &config, format, writing);
}

// The report of every range in every format, from the summaries and from the events: the same
// texts, and the summaries were read (not the events again). pruned: the history before noon of
// the 25th is gone.
void ExpectTheSameReports(Store& store, const Config& config, bool pruned) {
    struct Range {
        const char* from;
        const char* to;
        bool figures;        // the range has figures
        bool figuresPruned;  // and still after the pruning
    };
    const Range ranges[] = {{"", "", true, true},
                            {"2026-10-23", "2026-10-23", true, false},
                            {"2026-10-25", "2026-10-25", true, true},
                            {"2026-10-24", "2026-10-26", true, true},
                            {"2026-10-26", "", true, true},
                            {"", "2026-10-24", true, false},
                            {"2026-11-02", "2026-11-03", false, false}};
    for (const Range& r : ranges) {
        SCOPED_TRACE(std::string(r.from) + " to " + r.to);
        ReportRange range;
        std::string error;
        ASSERT_TRUE(ParseReportRange(r.from, r.to, range, error)) << error;
        size_t rows = 0;
        EXPECT_TRUE(store.ForEachSummary(DayStartingAt(range.from), DayStartingAt(range.to),
                                         [&rows](const SummaryRow&) { ++rows; }));
        EXPECT_EQ(rows > 0, pruned ? r.figuresPruned : r.figures);
        for (ReportFormat format :
             {ReportFormat::Text, ReportFormat::Csv, ReportFormat::Json, ReportFormat::Html}) {
            for (const i18n::Language language : {i18n::Language::En, i18n::Language::ZhCN}) {
                const ReportWriting writing{language, false};
                EXPECT_EQ(RenderReport(store, range, &config, format, writing),
                          FromEvents(store, range, config, format, writing));
            }
        }
        EXPECT_TRUE(store.Error().empty()) << store.Error();
    }
}

// The fixture's site with the history's classes (one named in one language only).
Config ClassesConfig() {
    Config config = TestConfig();
    config.priorityClasses = {{"elder", 50, {{"en", "Elderly"}, {"zh-CN", "老年人"}}},
                              {"urgent", 90, {{"en", "Urgent"}}}};
    return config;
}

class DaySummaryTest : public testing::TestWithParam<StoreKind> {
protected:
    DaySummaryTest() : m_zone(kZone), m_database(GetParam()) {}

    ScopedTimeZone m_zone;
    TestDatabase m_database;
    Config m_config = ClassesConfig();
};

TEST_P(DaySummaryTest, TheSummariesWrittenWithTheEventsAreThoseTheEventsMake) {
    const std::vector<std::string> written = [&] {
        auto store = m_database.Open();
        Write(*store, History());
        return SummaryRows(m_database);
    }();
    ASSERT_GT(written.size(), 40u);
    EXPECT_EQ(written, RemadeSummaryRows(m_database));
    auto store = m_database.Open();
    ExpectTheSameReports(*store, m_config, false);
    {
        // A report under another zone than the summaries' reads the events; a server of another
        // zone that writes to them leaves them to no report, until they are made again.
        ScopedTimeZone other("Asia/Shanghai");
        EXPECT_FALSE(store->ForEachSummary(0, 0, [](const SummaryRow&) {}));
        EXPECT_EQ(RenderReport(*store, {}, &m_config, ReportFormat::Csv),
                  FromEvents(*store, {}, m_config, ReportFormat::Csv));
        m_database.Open();
    }
    EXPECT_FALSE(store->ForEachSummary(0, 0, [](const SummaryRow&) {}));
    EXPECT_EQ(RenderReport(*store, {}, &m_config, ReportFormat::Text),
              FromEvents(*store, {}, m_config, ReportFormat::Text));
    EXPECT_EQ(RemadeSummaryRows(m_database), written);
    EXPECT_TRUE(store->ForEachSummary(0, 0, [](const SummaryRow&) {}));
}

TEST_P(DaySummaryTest, RetentionKeepsTheSummariesOfWhatIsLeft) {
    auto store = m_database.Open();
    Write(*store, History());
    const std::vector<std::string> before = SummaryRows(m_database);
    // Everything closed before noon of the 25th, a few tickets at a time.
    const time_t noon = LocalDayStart(kFirstDay, 2) + 12 * 3600;
    size_t removed = 0;
    for (size_t batch = 0; (batch = store->PruneHistory(noon, 7)) > 0;) {
        removed += batch;
    }
    ASSERT_TRUE(store->Error().empty()) << store->Error();
    ASSERT_GT(removed, 100u);
    const std::vector<std::string> pruned = SummaryRows(m_database);
    EXPECT_NE(pruned, before);
    EXPECT_EQ(pruned, RemadeSummaryRows(m_database));
    ExpectTheSameReports(*store, m_config, true);
    // The 23rd keeps only its last ticket, called across midnight and closed after noon: none.
    ReportRange first;
    std::string error;
    ASSERT_TRUE(ParseReportRange("2026-10-23", "2026-10-23", first, error));
    const Report report = BuildReport(*store, first);
    EXPECT_EQ(report.arrivals, 0u);
    EXPECT_EQ(report.served, 0u);
}

// A database of the schema before the classes (its summaries without them, here one row that
// the events do not give) gets the summaries per class made again from its events and tickets.
TEST_P(DaySummaryTest, TheStepToClassesMakesTheSummariesAgain) {
    const std::vector<std::string> written = [&] {
        auto store = m_database.Open();
        Write(*store, History());
        return SummaryRows(m_database);
    }();
    const bool postgres = m_database.Kind() == StoreKind::Postgres;
    Execute(m_database,
            postgres
                ? "DROP FUNCTION summary_event(text, bigint, bigint, integer, bigint, text, text,"
                  " text, text, bigint, bigint, bigint, boolean, boolean);"
                  "DROP FUNCTION summary_add(text, integer, bigint, text, text, text, text,"
                  " bigint, bigint, bigint, bigint, bigint, jsonb, jsonb, jsonb);"
                  "DROP TABLE day_summaries;"
                  "CREATE TABLE day_summaries (site text NOT NULL, day integer NOT NULL,"
                  " hour bigint NOT NULL, queue_id text NOT NULL, worker_id text NOT NULL,"
                  " ending text NOT NULL, arrivals bigint NOT NULL, served bigint NOT NULL,"
                  " not_served bigint NOT NULL, first_at bigint NOT NULL, last_at bigint NOT NULL,"
                  " waits jsonb NOT NULL, services jsonb NOT NULL, scores jsonb NOT NULL,"
                  " PRIMARY KEY (site, day, hour, queue_id, worker_id, ending));"
                  "INSERT INTO day_summaries VALUES ('main', 20261023, 0, '01', '1001', '', 0, 7,"
                  " 0, 1, 2, '{}', '{}', '{}');"
                  "CREATE FUNCTION summary_add(text, integer, bigint, text, text, text, bigint,"
                  " bigint, bigint, bigint, bigint, jsonb, jsonb, jsonb) RETURNS void"
                  " LANGUAGE sql AS 'SELECT';"
                  "CREATE FUNCTION summary_event(text, bigint, bigint, integer, bigint, text,"
                  " text, text, bigint, bigint, bigint, boolean, boolean) RETURNS void"
                  " LANGUAGE sql AS 'SELECT';"
                  "UPDATE schema_version SET version = 6;"
                : "DROP TABLE day_summaries;"
                  "CREATE TABLE day_summaries ("
                  " day INTEGER NOT NULL, hour INTEGER NOT NULL, queue_id TEXT NOT NULL,"
                  " worker_id TEXT NOT NULL, ending TEXT NOT NULL, arrivals INTEGER NOT NULL,"
                  " served INTEGER NOT NULL, not_served INTEGER NOT NULL,"
                  " first_at INTEGER NOT NULL, last_at INTEGER NOT NULL, waits BLOB NOT NULL,"
                  " services BLOB NOT NULL, scores BLOB NOT NULL,"
                  " PRIMARY KEY (day, hour, queue_id, worker_id, ending)) WITHOUT ROWID;"
                  "INSERT INTO day_summaries VALUES (20261023, 0, '01', '1001', '', 0, 7, 0, 1,"
                  " 2, x'', x'', x'');"
                  "PRAGMA user_version = 9;");
    auto store = m_database.Open();
    ASSERT_TRUE(store) << "the store did not open the database of the schema before";
    EXPECT_EQ(SummaryRows(m_database), written);
    std::map<std::string, size_t> calls;  // by class
    EXPECT_TRUE(store->ForEachSummary(0, 0, [&calls](const SummaryRow& row) {
        calls[row.key.priorityClass] += row.figures.waits.size();
    }));
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_GT(calls["elder"], 10u);
    EXPECT_GT(calls["urgent"], 10u);
    ExpectTheSameReports(*store, m_config, false);
}

INSTANTIATE_TEST_SUITE_P(Stores, DaySummaryTest,
                         testing::Values(StoreKind::Sqlite, StoreKind::Postgres), StoreKindName);

TEST(DaySummaryMigrationTest, AnOldDatabaseGetsTheSummariesOfItsEvents) {
    ScopedTimeZone zone("UTC0");
    const Config config = TestConfig();
    for (const char* old : {"schema-v1.db", "schema-v2.db", "schema-v3.db", "schema-v4.db"}) {
        SCOPED_TRACE(old);
        DatabaseFile file;
        file.CopyFrom(std::string(VARNET_TEST_DATA) + "/" + old);
        {
            // Read before a server opened it: no summaries, the events.
            SqliteStore reading(file.path(), SqliteStore::ForReading{});
            ASSERT_TRUE(reading.IsOpen()) << reading.Error();
            EXPECT_FALSE(reading.ForEachSummary(0, 0, [](const SummaryRow&) {}));
            EXPECT_TRUE(reading.Error().empty()) << reading.Error();
        }
        SqliteStore store(file.path());
        ASSERT_TRUE(store.IsOpen()) << store.Error();
        std::vector<SummaryRow> rows;
        EXPECT_TRUE(
            store.ForEachSummary(0, 0, [&rows](const SummaryRow& row) { rows.push_back(row); }));
        // The old servers' morning: 4 arrivals, 2 calls, 1 service, 1 hang-up, 1 score.
        long long arrivals = 0, calls = 0, served = 0, notServed = 0, scores = 0;
        for (const SummaryRow& row : rows) {
            arrivals += row.figures.arrivals;
            calls += row.key.hour != 0 ? static_cast<long long>(row.figures.waits.size()) : 0;
            served += row.key.hour != 0 ? row.figures.served : 0;
            notServed += row.key.hour != 0 ? row.figures.notServed : 0;
            scores += static_cast<long long>(row.figures.scores.size());
        }
        EXPECT_EQ(std::vector<long long>({arrivals, calls, served, notServed, scores}),
                  std::vector<long long>({4, 2, 1, 1, 1}));
        for (ReportFormat format : {ReportFormat::Text, ReportFormat::Csv}) {
            EXPECT_EQ(RenderReport(store, {}, &config, format),
                      FromEvents(store, {}, config, format));
        }
    }
}

}  // namespace
}  // namespace qserver
