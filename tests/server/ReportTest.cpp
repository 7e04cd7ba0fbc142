// The report figures of a scripted day, with the clock replaced; the report of the fixture day
// (tests/data/report-day.sql) over date ranges, in each format (CSV and JSON parsed back); the
// dates of --from and --to.
#include <sqlite3.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "CoreFixture.h"
#include "DatabaseFile.h"
#include "i18n/DisplayWidth.h"
#include "ops/Report.h"
#include "store/sqlite/SqliteStore.h"
#include "support/CallerHarness.h"
#include "support/FileText.h"

namespace qserver {
namespace {

// The values counted, ascending, each as often as counted.
std::vector<double> Values(const ValueCounts& counts) {
    std::vector<double> values;
    for (const ValueCounts::Count& count : counts.Ascending()) {
        // A value counted several times is written out that many times, so 7 counted twice gives
        // 7, 7. The result can then be compared with a plain list of expected values.
        values.insert(values.end(), count.times, static_cast<double>(count.value));
    }
    return values;
}

// Takes its argument by value and sorts the copy, so a test row can list its figures in the order
// of the calls. ValueCounts gives them back ascending, which is why both sides of a comparison
// have to be sorted.
std::vector<double> Ascending(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values;
}

// The cast to long long drops any fraction, so the values given here have to be whole numbers. The
// order in which they are added plays no part in the result.
ValueCounts CountsOf(const std::vector<double>& values) {
    ValueCounts counts;
    for (double value : values) {
        counts.Add(static_cast<long long>(value));
    }
    return counts;
}

// Two decimals, as the CSV writes a mean score: 11.0 / 3 becomes "3.67".
std::string Number2(double value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.2f", value);
    return text;
}

// Runs the core on a replaced clock, so that waits and service times come out as exact seconds.
// The CoreTest part is constructed before m_clock, so whatever it does in its constructor happens
// before the time is set to nine.
class ReportTest : public CoreTest {
protected:
    ReportTest() : m_clock(kNine) {}
    // Sets an absolute time counted from nine and does not advance the clock: At(60) followed by
    // At(90) stands at 90 seconds, not 150. A figure in the test is therefore the difference of
    // two such arguments.
    void At(time_t secondsAfterNine) { m_clock.Set(kNine + secondsAfterNine); }

    // Nine o'clock in UTC: 32400 seconds after 1782864000, the midnight that begins 2026-07-01.
    // Being a static constant, it can be used in the constructor whatever the order of the
    // members.
    static constexpr time_t kNine = 1782896400;  // a morning at nine
    ScopedClock m_clock;
};

// Plays one morning with two desks on one connection, then checks the figures per worker and per
// queue. A ticket sent on to another queue counts once in each: B001 is served by 1002 in queue 02
// and again by 1001 in queue 01, so three tickets make four services.
TEST_F(ReportTest, FiguresPerWorkerAndPerQueue) {
    LogIn(1, "0101", "1001");
    LogIn(1, "0102", "1002");
    At(0);
    Ticket("01", "A");
    Ticket("01", "B");
    At(60);
    // The call names neither a client nor a queue, so the core picks the ticket. A001 and B001 are
    // told apart later by the figures they leave, which is why no two waits of the day are equal.
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");  // A001 waited 60
    At(90);
    Command(1, "0101", "/Cmd BeginSrv");
    At(100);
    Ticket("02", "C");
    At(200);
    Command(1, "0102", "/Cmd Call /QClientId /QueueId /Done TRUE");  // B001 waited 100
    At(210);
    Command(1, "0102", "/Cmd BeginSrv");
    At(390);
    Command(1, "0101", "/Cmd EndSrv /MinQueueId ");  // A001 served 300
    // The begin and end sent with the score are the clock times of the service: 09:01:30 is 90
    // seconds after nine and 09:06:30 is 390, the same 300 seconds the events give.
    Command(1, "0101",
            "/Cmd Score/Score 5/QClientId A001/Begin 2026,07,01,09,01,30/End 2026,07,01,09,06,30");
    At(400);
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");  // A002 waited 400
    At(460);
    // A service with no begin is counted as 0 seconds and is not left out. It pulls the mean down:
    // (300 + 0 + 100) / 3 is 133 seconds, shown as 2:13, where leaving it out would give 200.
    Command(1, "0101", "/Cmd EndSrv /MinQueueId ");  // ended without a begin: 0
    Command(1, "0101", "/Cmd Score/Score 2/QClientId A002");
    At(810);
    // The service lasts from 210 to 810. Naming queue 01 starts a new wait there at 810, so the
    // next call of B001 at 900 adds 90 seconds to queue 01 and not the 800 since its arrival at
    // 100.
    Command(1, "0102", "/Cmd EndSrv /MinQueueId 01");  // B001 served 600, sent on to 01
    At(900);
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");  // B001 waited 90 in 01
    Command(1, "0101", "/Cmd BeginSrv");
    At(1000);
    // Removing the client with the type Over ends the service like EndSrv does: the time from 900
    // to 1000 counts, and the ticket is among the three served by 1001.
    Command(1, "0101", "/Cmd RemoveQClient/Type Over");  // served 100
    // B001 was served by two workers. The score goes to the latest service, worker 1001 and queue
    // 01, and the rows of 1002 and of queue 02 expect no scores.
    Command(1, "0101", "/Cmd Score/Score 1/QClientId B001");

    struct Row {
        // A reference into the report, not a copy, so the rows must not outlive the report they
        // were made from. They are built inside the loop, anew for the report under test.
        const Figures& figures;
        size_t served;
        std::vector<double> waits;
        std::vector<double> services;
        std::vector<int> scores;
    };
    // The rows read into memory, and streamed from the store as the report command reads them.
    const Report read = BuildReport(m_store->Events(), m_store->Scores());
    const Report streamed = BuildReport(*m_store);
    // Both ways of building the report have to give the same figures, so the same rows are checked
    // against each. A change to one way that is not made to the other fails here.
    for (const Report* made : {&read, &streamed}) {
        const Report& report = *made;
        const Row rows[] = {
            {report.byWorker.at("1001"), 3, {60, 400, 90}, {300, 0, 100}, {5, 2, 1}},
            {report.byWorker.at("1002"), 1, {100}, {600}, {}},
            {report.byQueue.at("01"), 3, {60, 400, 90}, {300, 0, 100}, {5, 2, 1}},
            {report.byQueue.at("02"), 1, {100}, {600}, {}},
        };
        for (const Row& row : rows) {
            EXPECT_EQ(row.figures.served, row.served);
            // Waits and service times are compared sorted because the counts keep no order of
            // calls. The scores below are compared as they stand, in the order in which they were
            // given.
            EXPECT_EQ(Values(row.figures.waits), Ascending(row.waits));
            EXPECT_EQ(Values(row.figures.services), Ascending(row.services));
            EXPECT_EQ(row.figures.scores, row.scores);
        }
    }
    const std::string text = FormatReport(streamed, &m_config);
    // The columns follow from the rows above: waits of 60, 400 and 90 have a mean of 183 seconds,
    // 3:03, and a 90th percentile of 400, 6:40. Scores 5, 2 and 1 have a mean of 2.67.
    EXPECT_NE(
        text.find(
            "1001     Dr. Wang                  3      3:03      6:40      2:13      5:00   2.67"),
        std::string::npos)
        << text;
    EXPECT_NE(
        text.find(
            "02       Surgery                   1      1:40      1:40     10:00     10:00      -"),
        std::string::npos)
        << text;
}

// The percentile is a value that was counted, never one between two values: its rank is nine
// tenths of the count, rounded up. Ten values give rank 9, eleven give 9.9 and so rank 10. No
// values give 0, a single one gives itself.
TEST(PercentileTest, NearestRank) {
    struct Case {
        std::vector<double> values;
        double p90;
    };
    const Case cases[] = {
        {{}, 0},
        {{7}, 7},
        {{10, 1, 9, 2, 8, 3, 7, 4, 6, 5}, 9},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Percentile90(CountsOf(c.values)), c.p90);
    }
}

// The fixture day's rows in a database made by the store.
class FixtureDay {
public:
    // The order of the steps matters. A first store, closed at once by its own scope, creates the
    // tables; the script then inserts its rows through a plain SQLite connection; a store opened
    // afterwards finds those rows and summarizes them. Without the first step the script would
    // have no tables to fill.
    FixtureDay() {
        { SqliteStore made(m_file.path()); }
        const std::string sql = ReadFile(std::string(VARNET_TEST_DATA) + "/report-day.sql");
        sqlite3* db = nullptr;
        sqlite3_open(m_file.path().c_str(), &db);
        char* message = nullptr;
        // An empty script is tested for separately because SQLite runs it without an error, and
        // the tests would then fail far from the cause. In that case nothing is executed, message
        // stays null and the failure says "empty".
        if (sql.empty() || sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            ADD_FAILURE() << "report-day.sql: " << (message ? message : "empty");
        }
        // SQLite allocates the message, so it has to be released with sqlite3_free, which accepts
        // the null left by a script that ran.
        sqlite3_free(message);
        sqlite3_close(db);
        // The store makes the day summaries of the rows written behind it.
        SqliteStore summarized(m_file.path());
        EXPECT_TRUE(summarized.IsOpen()) << summarized.Error();
    }
    const std::string& path() const { return m_file.path(); }

private:
    // Owns the database file for as long as the fixture lives. The tests declare their store after
    // the FixtureDay, so the store is destroyed first and does not have the file taken from under
    // it.
    DatabaseFile m_file;
};

// A CSV text (RFC 4180) as rows of fields.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text) {
    // Begins with one open row; a CRLF outside quotes closes the row and opens the next. The text
    // must therefore end in CRLF: the row still open at the end is dropped, and a last line
    // without CRLF would go with it. An empty text gives no rows.
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character, and the second is
            // skipped so that it does not close the field. The text "a""b",c is read as the two
            // fields a"b and c. Commas and line ends inside quotes are plain content.
            if (ch == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (ch == '"') {
                quoted = false;
            } else {
                field += ch;
            }
        } else if (ch == '"') {
            quoted = true;
        } else if (ch == ',') {
            rows.back().push_back(field);
            // Cleared after each field, as the same string collects the next one. A CR that no LF
            // follows does not end the row and is kept as content further down.
            field.clear();
        } else if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            rows.emplace_back();
            ++i;
        } else {
            field += ch;
        }
    }
    rows.pop_back();  // after the last CRLF
    return rows;
}

// The figures of one row (a queue, a worker) as every format must give them.
struct RowCase {
    std::string id;
    // The calls are checked against the number of waits, since a call is what ends a wait. They
    // can differ from the tickets served.
    size_t served, notServed, calls;
    double meanWait, p90Wait, meanService, p90Service;
    size_t scores;
    double meanScore;  // 0: no score
};

struct HourCase {
    // Written as the CSV has it. The JSON adds the seconds, so the test appends ":00" to this text
    // there.
    std::string start;  // local "YYYY-MM-DDTHH:00"
    size_t arrivals, served, notServed, calls;
    double meanWait, p90Wait;
};

struct RangeCase {
    const char* what;
    // An empty date leaves that side of the range open. The pairs of one case must give the same
    // figures: from 2026-07-02 on without an end equals that single day, because the fixture has
    // nothing later.
    std::vector<std::pair<std::string, std::string>> ranges;  // (--from, --to), the same report
    // Served and not served need not add up to the arrivals. On the first day 8 tickets arrive and
    // 5 + 2 end, because B003 arrives then and is served the day after.
    size_t arrivals, served, notServed;
    std::vector<HourCase> hours;
    // Listed by ascending id, and the workers too, because the JSON and CSV rows are compared by
    // position.
    std::vector<RowCase> queues;
    std::vector<RowCase> workers;
    std::map<std::string, size_t> notServedByKind;
    std::map<int, size_t> scores;
};

// Worked out from the comments of report-day.sql.
const RangeCase kRangeCases[] = {
    {"the first day",
     {{"2026-07-01", "2026-07-01"}},
     8,
     5,
     2,
     {{"2026-07-01T08:00", 3, 1, 0, 2, 1500, 1800},
      {"2026-07-01T09:00", 3, 3, 1, 2, 1050, 1200},
      {"2026-07-01T10:00", 1, 1, 0, 1, 600, 600},
      {"2026-07-01T23:00", 1, 0, 1, 0, 0, 0}},
     {{"01", 3, 2, 3, 1300, 1800, 600, 1200, 2, 4.5},
      {"02", 2, 0, 2, 900, 1200, 1500, 1800, 2, 4.0}},
     {{"1001", 3, 1, 3, 1300, 1800, 600, 1200, 2, 4.5},
      {"1002", 2, 0, 2, 900, 1200, 1500, 1800, 2, 4.0}},
     {{"hungup", 1}, {"reset", 1}},
     {{3, 1}, {4, 1}, {5, 2}}},
    // B003 arrived the day before: its wait counts (measured from its arrival), its arrival not.
    {"the second day",
     {{"2026-07-02", "2026-07-02"}, {"2026-07-02", ""}},
     1,
     2,
     0,
     {{"2026-07-02T00:00", 0, 1, 0, 1, 1200, 1200}, {"2026-07-02T08:00", 1, 1, 0, 1, 900, 900}},
     {{"01", 1, 0, 1, 900, 900, 600, 600, 1, 2.0}, {"02", 1, 0, 1, 1200, 1200, 600, 600, 0, 0}},
     {{"1001", 1, 0, 1, 900, 900, 600, 600, 1, 2.0}, {"1002", 1, 0, 1, 1200, 1200, 600, 600, 0, 0}},
     {},
     {{2, 1}}},
    {"every day kept",
     {{"", ""}, {"", "2026-07-02"}},
     9,
     7,
     2,
     {{"2026-07-01T08:00", 3, 1, 0, 2, 1500, 1800},
      {"2026-07-01T09:00", 3, 3, 1, 2, 1050, 1200},
      {"2026-07-01T10:00", 1, 1, 0, 1, 600, 600},
      {"2026-07-01T23:00", 1, 0, 1, 0, 0, 0},
      {"2026-07-02T00:00", 0, 1, 0, 1, 1200, 1200},
      {"2026-07-02T08:00", 1, 1, 0, 1, 900, 900}},
     {{"01", 4, 2, 4, 1200, 1800, 600, 1200, 3, 11.0 / 3},
      {"02", 3, 0, 3, 1000, 1200, 1200, 1800, 2, 4.0}},
     {{"1001", 4, 1, 4, 1200, 1800, 600, 1200, 3, 11.0 / 3},
      {"1002", 3, 0, 3, 1000, 1200, 1200, 1800, 2, 4.0}},
     {{"hungup", 1}, {"reset", 1}},
     {{2, 1}, {3, 1}, {4, 1}, {5, 2}}},
    {"a day without events", {{"2026-06-30", "2026-06-30"}}, 0, 0, 0, {}, {}, {}, {}, {}},
};

// Checks the figures in memory. Of the scores it compares the count alone; their mean is checked
// where it is written, in the JSON and CSV rows.
void ExpectRow(const RowCase& expected, const Figures& f) {
    EXPECT_EQ(f.served, expected.served);
    EXPECT_EQ(f.notServed, expected.notServed);
    EXPECT_EQ(f.waits.size(), expected.calls);
    EXPECT_DOUBLE_EQ(Mean(f.waits), expected.meanWait);
    EXPECT_DOUBLE_EQ(Percentile90(f.waits), expected.p90Wait);
    EXPECT_DOUBLE_EQ(Mean(f.services), expected.meanService);
    EXPECT_DOUBLE_EQ(Percentile90(f.services), expected.p90Service);
    EXPECT_EQ(f.scores.size(), expected.scores);
}

// The row has to hold all the keys read here: it is const, and reading a missing key of a const
// JSON object is a broken precondition of the library, not a failed expectation.
void ExpectJsonRow(const RowCase& expected, const nlohmann::json& row) {
    EXPECT_EQ(row["id"], expected.id);
    EXPECT_EQ(row["served"], expected.served);
    EXPECT_EQ(row["notServed"], expected.notServed);
    EXPECT_EQ(row["calls"], expected.calls);
    EXPECT_DOUBLE_EQ(row["meanWaitSeconds"].get<double>(), expected.meanWait);
    EXPECT_DOUBLE_EQ(row["p90WaitSeconds"].get<double>(), expected.p90Wait);
    EXPECT_DOUBLE_EQ(row["meanServiceSeconds"].get<double>(), expected.meanService);
    EXPECT_DOUBLE_EQ(row["p90ServiceSeconds"].get<double>(), expected.p90Service);
    EXPECT_EQ(row["scores"], expected.scores);
    // No scores must be written as null, so that a reader can tell "no score" from a mean of 0.
    if (expected.scores == 0) {
        EXPECT_TRUE(row["meanScore"].is_null());
    } else {
        EXPECT_NEAR(row["meanScore"].get<double>(), expected.meanScore, 1e-9);
    }
}

// The CSV row of a queue or worker: section,id,name,arrivals,served,not_served,calls,mean_wait_s,
// p90_wait_s,mean_service_s,p90_service_s,scores,mean_score,missed (a class's only).
void ExpectCsvRow(const RowCase& expected, const std::vector<std::string>& row) {
    // Ends this helper when the row has another number of columns, which keeps the indexes below
    // within the row. The calling test goes on with its next row.
    ASSERT_EQ(row.size(), 14u);
    EXPECT_EQ(row[13], "");
    EXPECT_EQ(row[4], std::to_string(expected.served));
    EXPECT_EQ(row[5], std::to_string(expected.notServed));
    EXPECT_EQ(row[6], std::to_string(expected.calls));
    // std::stod throws on an empty field, so the four time columns must hold numbers in the rows
    // checked here. The mean score may be empty and is therefore compared as text.
    EXPECT_DOUBLE_EQ(std::stod(row[7]), expected.meanWait);
    EXPECT_DOUBLE_EQ(std::stod(row[8]), expected.p90Wait);
    EXPECT_DOUBLE_EQ(std::stod(row[9]), expected.meanService);
    EXPECT_DOUBLE_EQ(std::stod(row[10]), expected.p90Service);
    EXPECT_EQ(row[11], std::to_string(expected.scores));
    EXPECT_EQ(row[12], expected.scores == 0 ? "" : Number2(expected.meanScore));
}

// Each range is checked along two paths: BuildReport on rows fetched from the store, and
// RenderReport, which reads the store itself. The rendered JSON and CSV are parsed back and held
// against the same expected numbers, so a difference points to a path or to a format.
TEST(ReportRangeTest, TheFixtureDayOverEachRangeInEveryFormat) {
    // Set before anything reads a date, because the ranges and the hours are local time and the
    // expected values are written in UTC.
    ScopedTimeZone utc("UTC0");
    FixtureDay day;
    SqliteStore store(day.path(), SqliteStore::ForReading{});
    ASSERT_TRUE(store.IsOpen()) << store.Error();
    const Config config = TestConfig();
    for (const RangeCase& c : kRangeCases) {
        for (const auto& [from, to] : c.ranges) {
            SCOPED_TRACE(std::string(c.what) + ": " + from + " to " + to);
            ReportRange range;
            std::string error;
            // Stops the test on a refused date, as the range would then hold nothing to report on.
            ASSERT_TRUE(ParseReportRange(from, to, range, error)) << error;
            // The rows fetched are those of the tickets in the range, which can begin before it;
            // the range is passed on so that the earlier events are not counted. B003 needs this:
            // its arrival on 1 July gives the wait of 1200 seconds to its call on 2 July, but is
            // no arrival of that day.
            const Report report = BuildReport(store.EventsOfTicketsBetween(range.from, range.to),
                                              store.ScoresBetween(range.from, range.to), range);
            EXPECT_EQ(report.arrivals, c.arrivals);
            EXPECT_EQ(report.served, c.served);
            EXPECT_EQ(report.notServed, c.notServed);
            EXPECT_EQ(report.notServedByKind, c.notServedByKind);
            EXPECT_EQ(report.scoreCounts, c.scores);
            ASSERT_EQ(report.byHour.size(), c.hours.size());
            size_t i = 0;
            for (const auto& [start, h] : report.byHour) {
                // The hours come in ascending order, as the expected ones are listed. The size
                // check above keeps i within the list.
                const HourCase& expected = c.hours[i++];
                char text[32];
                struct tm fields {};
                localtime_r(&start, &fields);
                std::strftime(text, sizeof(text), "%Y-%m-%dT%H:00", &fields);
                EXPECT_EQ(text, expected.start);
                EXPECT_EQ(h.arrivals, expected.arrivals) << expected.start;
                EXPECT_EQ(h.served, expected.served) << expected.start;
                EXPECT_EQ(h.notServed, expected.notServed) << expected.start;
                EXPECT_EQ(h.waits.size(), expected.calls) << expected.start;
                EXPECT_DOUBLE_EQ(Mean(h.waits), expected.meanWait) << expected.start;
                EXPECT_DOUBLE_EQ(Percentile90(h.waits), expected.p90Wait) << expected.start;
            }
            // The equal size together with a lookup of each expected id shows that there are no
            // further queues. An id that is missing makes at() throw, which fails the test.
            ASSERT_EQ(report.byQueue.size(), c.queues.size());
            for (const RowCase& row : c.queues) {
                SCOPED_TRACE("queue " + row.id);
                ExpectRow(row, report.byQueue.at(row.id));
            }
            ASSERT_EQ(report.byWorker.size(), c.workers.size());
            for (const RowCase& row : c.workers) {
                SCOPED_TRACE("worker " + row.id);
                ExpectRow(row, report.byWorker.at(row.id));
            }

            // The same figures through the store's own reads and the JSON renderer, parsed back.
            const nlohmann::json json =
                nlohmann::json::parse(RenderReport(store, range, &config, ReportFormat::Json));
            EXPECT_EQ(json["arrivals"], c.arrivals);
            EXPECT_EQ(json["served"], c.served);
            EXPECT_EQ(json["notServed"], c.notServed);
            // The JSON gives the start of the range as a local time at midnight, or an empty text
            // when the range has no start.
            EXPECT_EQ(json["range"]["from"], from.empty() ? "" : from + "T00:00:00");
            ASSERT_EQ(json["queues"].size(), c.queues.size());
            for (size_t q = 0; q < c.queues.size(); ++q) {
                SCOPED_TRACE("json queue " + c.queues[q].id);
                ExpectJsonRow(c.queues[q], json["queues"][q]);
            }
            ASSERT_EQ(json["workers"].size(), c.workers.size());
            for (size_t w = 0; w < c.workers.size(); ++w) {
                SCOPED_TRACE("json worker " + c.workers[w].id);
                ExpectJsonRow(c.workers[w], json["workers"][w]);
            }
            ASSERT_EQ(json["hours"].size(), c.hours.size());
            for (size_t h = 0; h < c.hours.size(); ++h) {
                EXPECT_EQ(json["hours"][h]["start"], c.hours[h].start + ":00");
                EXPECT_EQ(json["hours"][h]["arrivals"], c.hours[h].arrivals);
                EXPECT_DOUBLE_EQ(json["hours"][h]["p90WaitSeconds"].get<double>(),
                                 c.hours[h].p90Wait);
            }
            for (const auto& [kind, count] : c.notServedByKind) {
                EXPECT_EQ(json["notServedByKind"][kind], count);
            }
            for (const auto& [score, count] : c.scores) {
                // Keys of a JSON object are text, so a score of 5 is found under "5".
                EXPECT_EQ(json["scores"][std::to_string(score)], count);
            }

            // And through the CSV renderer, parsed back: one row per worker, queue, hour, way of
            // ending unserved and score.
            const auto csv = ParseCsv(RenderReport(store, range, &config, ReportFormat::Csv));
            ASSERT_FALSE(csv.empty());
            EXPECT_EQ(csv[0], (std::vector<std::string>{
                                  "section", "id", "name", "arrivals", "served", "not_served",
                                  "calls", "mean_wait_s", "p90_wait_s", "mean_service_s",
                                  "p90_service_s", "scores", "mean_score", "missed"}));
            // Groups the rows by their first column. Asking for a section that has no rows creates
            // an empty list, so the size checks below also work for sections the CSV left out.
            std::map<std::string, std::vector<std::vector<std::string>>> sections;
            for (size_t r = 1; r < csv.size(); ++r) {
                sections[csv[r][0]].push_back(csv[r]);
            }
            ASSERT_EQ(sections["queue"].size(), c.queues.size());
            for (size_t q = 0; q < c.queues.size(); ++q) {
                SCOPED_TRACE("csv queue " + c.queues[q].id);
                EXPECT_EQ(sections["queue"][q][1], c.queues[q].id);
                ExpectCsvRow(c.queues[q], sections["queue"][q]);
            }
            ASSERT_EQ(sections["worker"].size(), c.workers.size());
            for (size_t w = 0; w < c.workers.size(); ++w) {
                SCOPED_TRACE("csv worker " + c.workers[w].id);
                // The worker ids of the fixture day must exist in TestConfig, because the result
                // of the lookup is used without a check.
                EXPECT_EQ(sections["worker"][w][2], config.FindWorker(c.workers[w].id)->name);
                ExpectCsvRow(c.workers[w], sections["worker"][w]);
            }
            ASSERT_EQ(sections["hour"].size(), c.hours.size());
            for (size_t h = 0; h < c.hours.size(); ++h) {
                EXPECT_EQ(sections["hour"][h][1], c.hours[h].start);
                EXPECT_EQ(sections["hour"][h][3], std::to_string(c.hours[h].arrivals));
            }
            EXPECT_EQ(sections["not_served"].size(), c.notServedByKind.size());
            EXPECT_EQ(sections["score"].size(), c.scores.size());
            EXPECT_EQ(sections["class"].size(), 0u) << "a site without classes has no such rows";
            EXPECT_TRUE(json["classes"].empty());

            // The text and the page show the period in clock times, not in seconds of a run.
            const std::string text = RenderReport(store, range, &config, ReportFormat::Text);
            // The written lines are checked for the first day alone. Its hour from 09:00 has 3
            // arrivals, 3 served and 1 not served, with waits of 1050 seconds on average, 17:30,
            // and 1200 at the 90th percentile, 20:00.
            if (from == "2026-07-01") {
                EXPECT_NE(text.find("Report for 2026-07-01 (local time)"), std::string::npos)
                    << text;
                EXPECT_NE(text.find("Events from 2026-07-01 08:10:00 to 2026-07-01 23:59:00"),
                          std::string::npos)
                    << text;
                EXPECT_NE(
                    text.find("2026-07-01 09:00        3      3         1     17:30     20:00"),
                    std::string::npos)
                    << text;
                // One unbroken text, which also shows that rows with nothing unserved are left
                // out: queue 02 and worker 1002 have none and do not appear. Queue 01 has 2 where
                // worker 1001 has 1, so a ticket can end unserved without counting for a worker.
                EXPECT_NE(text.find("Not served\nqueue  01       Internal                  2\n"
                                    "worker 1001     Dr. Wang                  1\n"
                                    "closed as hungup                         1\n"
                                    "closed as reset                          1\n"),
                          std::string::npos)
                    << text;
            }
        }
    }
}

// The waits per priority class: each call, end and missed call under the class the ticket had
// at it (a ticket given a class while it waited counts its call under that class), the class's
// name in the site's language (else its other one), in every format.
TEST(ReportRangeTest, WaitsPerPriorityClassInEveryFormatAndLanguage) {
    ScopedTimeZone utc("UTC0");
    const time_t t = 1782896400;  // 2026-07-01 09:00
    // In order of time, not of ticket number. Ticket 4 arrives without a class and is called as
    // urgent: its whole wait of 300 seconds counts as urgent. Ticket 2 is missed and returns at
    // 1000, so its second call at 1300 adds 300 and not the time since its arrival.
    const std::vector<TicketEvent> events = {
        {1, "arrived", "01", "", t, "elder"},
        {3, "arrived", "01", "", t, ""},
        {2, "arrived", "01", "", t + 60, "elder"},
        {4, "arrived", "01", "", t + 100, ""},
        {2, "called", "01", "1001", t + 160, "elder"},  // waited 100
        {2, "missed", "01", "1001", t + 200, "elder"},
        {1, "called", "01", "1001", t + 300, "elder"},   // 300
        {4, "called", "01", "1001", t + 400, "urgent"},  // 300, given its class while waiting
        {4, "ended", "01", "1001", t + 500, "urgent"},
        {1, "ended", "01", "1001", t + 600, "elder"},
        {3, "called", "01", "1001", t + 900, ""},  // 900
        {3, "ended", "01", "1001", t + 950, ""},
        {2, "returned", "01", "", t + 1000, "elder"},
        {2, "called", "01", "1001", t + 1300, "elder"},  // 300 since its return
        {2, "ended", "01", "1001", t + 1400, "elder"},
    };
    const Report report = BuildReport(events, {});
    struct ClassCase {
        std::string id;
        std::string nameEn, nameZh;
        size_t calls;
        double meanWait, p90Wait;
        size_t served, missed;
        std::string meanText, p90Text;  // as the text and the page write them
    };
    // In the order of the class ids, the empty one first, as the formats write them. Elder has
    // waits of 100, 300 and 300, a mean of 233 seconds or 3:53. Urgent has no Chinese name in the
    // configuration, so its English one is expected in both languages.
    const ClassCase cases[] = {
        {"", "regular", "普通", 1, 900, 900, 1, 0, "15:00", "15:00"},
        {"elder", "Elderly", "老年人", 3, 700.0 / 3, 300, 2, 1, "3:53", "5:00"},
        {"urgent", "Urgent", "Urgent", 1, 300, 300, 1, 0, "5:00", "5:00"},
    };
    ASSERT_EQ(report.byClass.size(), 3u);
    for (const ClassCase& c : cases) {
        SCOPED_TRACE("class " + c.id);
        const ClassFigures& f = report.byClass.at(c.id);
        EXPECT_EQ(f.waits.size(), c.calls);
        EXPECT_DOUBLE_EQ(Mean(f.waits), c.meanWait);
        EXPECT_DOUBLE_EQ(Percentile90(f.waits), c.p90Wait);
        EXPECT_EQ(f.served, c.served);
        EXPECT_EQ(f.missed, c.missed);
    }
    Config config = TestConfig();
    config.priorityClasses = {{"elder", 50, {{"en", "Elderly"}, {"zh-CN", "老年人"}}},
                              {"urgent", 90, {{"en", "Urgent"}}}};
    for (const i18n::Language language : {i18n::Language::En, i18n::Language::ZhCN}) {
        const bool zh = language == i18n::Language::ZhCN;
        SCOPED_TRACE(zh ? "zh-CN" : "en");
        // The language is set in the configuration as well as in the writing options, so that both
        // agree in each round.
        config.language = language;
        const ReportWriting writing{language, false};
        const std::string text = FormatReport(report, &config, ReportFormat::Text, writing);
        const std::string page = FormatReport(report, &config, ReportFormat::Html, writing);
        const auto csv = ParseCsv(FormatReport(report, &config, ReportFormat::Csv, writing));
        const nlohmann::json json =
            nlohmann::json::parse(FormatReport(report, &config, ReportFormat::Json, writing));
        EXPECT_NE(text.find(zh ? "按优先级\n" : "Per priority class\n"), std::string::npos) << text;
        ASSERT_EQ(json["classes"].size(), 3u);
        std::vector<std::vector<std::string>> classRows;
        for (const auto& row : csv) {
            // The section column of the CSV is translated too, so the rows are picked by the word
            // of the language in use.
            if (row[0] == (zh ? "优先级" : "class")) {
                classRows.push_back(row);
            }
        }
        ASSERT_EQ(classRows.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const ClassCase& c = cases[i];
            SCOPED_TRACE("class " + c.id);
            const std::string& name = zh ? c.nameZh : c.nameEn;
            char line[256];
            // The name is padded by PadRight and not by a printf width, because printf counts
            // bytes: a Chinese character takes three bytes in UTF-8 but two columns on the screen,
            // and the figures after it would be out of line.
            std::snprintf(line, sizeof(line), "%-8s %s %6zu %9s %9s %6zu %6zu\n", c.id.c_str(),
                          i18n::PadRight(name, 20).c_str(), c.calls, c.meanText.c_str(),
                          c.p90Text.c_str(), c.served, c.missed);
            EXPECT_NE(text.find(line), std::string::npos) << line << text;
            EXPECT_NE(page.find("<tr><td>" + c.id + "</td><td>" + name + "</td><td>" +
                                std::to_string(c.calls) + "</td><td>" + c.meanText + "</td><td>" +
                                c.p90Text + "</td><td>" + std::to_string(c.served) + "</td><td>" +
                                std::to_string(c.missed) + "</td></tr>"),
                      std::string::npos)
                << page;
            const auto& row = classRows[i];
            ASSERT_EQ(row.size(), 14u);
            EXPECT_EQ(row[1], c.id);
            EXPECT_EQ(row[2], name);
            EXPECT_EQ(row[4], std::to_string(c.served));
            EXPECT_EQ(row[6], std::to_string(c.calls));
            // The CSV rounds a mean to one decimal, 233.3 for the elder class. The JSON further
            // down keeps the full value.
            EXPECT_DOUBLE_EQ(std::stod(row[7]), std::round(c.meanWait * 10) / 10);
            EXPECT_DOUBLE_EQ(std::stod(row[8]), c.p90Wait);
            EXPECT_EQ(row[13], std::to_string(c.missed));
            const nlohmann::json& entry = json["classes"][i];
            EXPECT_EQ(entry["id"], c.id);
            // Tickets without a class have an empty name in the JSON, where the text, the page and
            // the CSV write the translated word for them.
            EXPECT_EQ(entry["name"], c.id.empty() ? "" : name);
            EXPECT_EQ(entry["calls"], c.calls);
            EXPECT_DOUBLE_EQ(entry["meanWaitSeconds"].get<double>(), c.meanWait);
            EXPECT_DOUBLE_EQ(entry["p90WaitSeconds"].get<double>(), c.p90Wait);
            EXPECT_EQ(entry["served"], c.served);
            EXPECT_EQ(entry["missed"], c.missed);
        }
    }
}

TEST(ReportRangeTest, NamesAreWrittenSafelyInEveryFormat) {
    ScopedTimeZone utc("UTC0");
    FixtureDay day;
    SqliteStore store(day.path(), SqliteStore::ForReading{});
    Config config = TestConfig();
    // One name with something for each format to handle: a leading equals sign that a spreadsheet
    // would take for a formula, quotes and a comma for the CSV, a tag and an ampersand for the
    // page. The JSON must give it back unchanged.
    config.queues[0].name = "=HYPERLINK(\"x\"), <b>&";
    const std::string page = RenderReport(store, {}, &config, ReportFormat::Html);
    EXPECT_NE(page.find("=HYPERLINK(&quot;x&quot;), &lt;b&gt;&amp;"), std::string::npos);
    EXPECT_EQ(page.find("<b>&"), std::string::npos);
    const auto csv = ParseCsv(RenderReport(store, {}, &config, ReportFormat::Csv));
    // Without this flag the test would pass when the CSV had no row for queue 01, as the
    // comparison inside the loop would never run.
    bool found = false;
    for (const auto& row : csv) {
        if (row[0] == "queue" && row[1] == "01") {
            EXPECT_EQ(row[2], "'=HYPERLINK(\"x\"), <b>&") << "no formula for a spreadsheet";
            found = true;
        }
    }
    EXPECT_TRUE(found);
    const nlohmann::json json =
        nlohmann::json::parse(RenderReport(store, {}, &config, ReportFormat::Json));
    EXPECT_EQ(json["queues"][0]["name"], config.queues[0].name);
}

TEST(ReportRangeTest, AChartCutsALongNameOnItsAxisOnly) {
    ScopedTimeZone utc("UTC0");
    FixtureDay day;
    SqliteStore store(day.path(), SqliteStore::ForReading{});
    Config config = TestConfig();
    // The two umlaut and sharp-s characters take two bytes each in UTF-8, so the first 15
    // characters are 17 bytes. A cut counted in bytes would stop at "Herz" two letters early.
    config.queues[0].name = "Gef\u00e4\u00df- und Herzchirurgie";
    const std::string page = RenderReport(store, {}, &config, ReportFormat::Html);
    // 15 characters (not bytes) and an ellipsis under the bars; the whole name in the bar's title.
    EXPECT_NE(page.find(">Gef\u00e4\u00df- und Herz\u2026</text>"), std::string::npos);
    EXPECT_EQ(page.find(">Gef\u00e4\u00df- und Herzchirurgie</text>"), std::string::npos);
    EXPECT_NE(page.find("<title>Gef\u00e4\u00df- und Herzchirurgie: served "), std::string::npos);
}

// The end of a range is the midnight after its last day, so one day in UTC spans 86400 seconds. A
// zone such as CST-8 follows the POSIX sign, eight hours ahead of UTC, and its midnight therefore
// comes 8 * 3600 seconds earlier. A side left empty is 0.
TEST(ReportRangeTest, DatesAreReadAsLocalCalendarDays) {
    struct Case {
        const char* zone;
        std::string from, to;
        time_t start, end;  // 0 with an error
        std::string error;
    };
    const time_t july1 = 1782864000;  // 2026-07-01 00:00 UTC
    const Case cases[] = {
        {"UTC0", "2026-07-01", "2026-07-01", july1, july1 + 86400, ""},
        {"UTC0", "2026-07-01", "2026-07-03", july1, july1 + 3 * 86400, ""},
        {"UTC0", "", "", 0, 0, ""},
        {"CST-8", "2026-07-01", "", july1 - 8 * 3600, 0, ""},
        // The day summer time begins has 23 hours.
        {"Europe/Berlin", "2026-03-29", "2026-03-29", 1774738800, 1774738800 + 23 * 3600, ""},
        {"UTC0", "2026-02-29", "", 0, 0,
         "--from: 2026-02-29 is no day of the calendar (YYYY-MM-DD, e.g. 2026-07-01)"},
        {"UTC0", "07/01/2026", "", 0, 0,
         "--from: \"07/01/2026\" is not a date (YYYY-MM-DD, e.g. 2026-07-01)"},
        {"UTC0", "", "2026-7-1", 0, 0, "--to: \"2026-7-1\" is not a date"},
        {"UTC0", "", "2026-13-01", 0, 0, "--to: 2026-13-01 is no day of the calendar"},
        {"UTC0", "2026-07-02", "2026-07-01", 0, 0, "--to 2026-07-01 is before --from 2026-07-02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.from + " " + c.to);
        ScopedTimeZone zone(c.zone);
        ReportRange range;
        std::string error;
        EXPECT_EQ(ParseReportRange(c.from, c.to, range, error), c.error.empty());
        // The range is compared after a success and the message after a refusal. The message only
        // has to contain the expected text, so a case may list the part that matters.
        if (c.error.empty()) {
            EXPECT_EQ(range.from, c.start);
            EXPECT_EQ(range.to, c.end);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

// An event counts in the local clock hour it happened in, also across a change of summer time
// and in a zone whose offset is not a whole number of hours.
TEST(ReportRangeTest, EventsCountInTheirLocalClockHour) {
    struct Case {
        const char* zone;
        time_t at;
        time_t hour;  // the local start of its hour
    };
    // Half an hour before and half an hour after this moment a clock in Berlin shows 02:30 both
    // times. The two events must still fall into different hours, which begin 3600 seconds apart.
    const time_t fallBack =
        1792890000;  // 2026-10-25 01:00 UTC: Berlin goes from 03:00 CEST to 02:00 CET
    // Rounding down to a whole hour of UTC would be wrong for Kolkata: 00:10 UTC is 05:40 there,
    // and its hour began at 23:30 UTC, 1800 seconds before midnight. At 00:40 UTC it is 06:10, and
    // the hour began at 00:30.
    const Case cases[] = {
        {"UTC0", 1782864000 + 3599, 1782864000},
        {"CST-8", 1782864000 + 1800, 1782864000},
        // Berlin's 02:00 to 03:00 comes twice: once in summer time, then again an hour later.
        {"Europe/Berlin", fallBack - 1800, fallBack - 3600},
        {"Europe/Berlin", fallBack + 1800, fallBack},
        // Kolkata is 5:30 ahead: its hours begin at half past the hour of UTC.
        {"Asia/Kolkata", 1782864000 + 600, 1782864000 - 1800},
        {"Asia/Kolkata", 1782864000 + 2400, 1782864000 + 1800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.at));
        ScopedTimeZone zone(c.zone);
        const Report report = BuildReport({{1, "arrived", "01", "", c.at}}, {});
        // Stops the test before begin() is read, which an empty map would not allow.
        ASSERT_EQ(report.byHour.size(), 1u);
        EXPECT_EQ(report.byHour.begin()->first, c.hour);
        EXPECT_EQ(report.byHour.begin()->second.arrivals, 1u);
    }
}

}  // namespace
}  // namespace qserver
