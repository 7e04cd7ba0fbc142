// The report figures of a scripted day, with the clock replaced.
#include "CoreFixture.h"
#include "Report.h"
#include "support/CallerHarness.h"

namespace qserver {
namespace {

class ReportTest : public CoreTest {
protected:
    ReportTest() : m_clock(kNine) {}
    void At(time_t secondsAfterNine) { m_clock.Set(kNine + secondsAfterNine); }

    static constexpr time_t kNine = 1782896400;  // a morning at nine
    ScopedClock m_clock;
};

TEST_F(ReportTest, FiguresPerWorkerAndPerQueue) {
    LogIn(1, "0101", "1001");
    LogIn(1, "0102", "1002");
    At(0);
    Ticket("01", "A");
    Ticket("01", "B");
    At(60);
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
    Command(1, "0101",
            "/Cmd Score/Score 5/QClientId A001/Begin 2026,07,01,09,01,30/End 2026,07,01,09,06,30");
    At(400);
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");  // A002 waited 400
    At(460);
    Command(1, "0101", "/Cmd EndSrv /MinQueueId ");  // ended without a begin: 0
    Command(1, "0101", "/Cmd Score/Score 2/QClientId A002");
    At(810);
    Command(1, "0102", "/Cmd EndSrv /MinQueueId 01");  // B001 served 600, sent on to 01
    At(900);
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");  // B001 waited 90 in 01
    Command(1, "0101", "/Cmd BeginSrv");
    At(1000);
    Command(1, "0101", "/Cmd RemoveQClient/Type Over");  // served 100
    Command(1, "0101", "/Cmd Score/Score 1/QClientId B001");

    struct Row {
        const Figures& figures;
        size_t served;
        std::vector<double> waits;
        std::vector<double> services;
        std::vector<int> scores;
    };
    // The rows read into memory, and streamed from the store as the report command reads them.
    const Report read = BuildReport(m_store->Events(), m_store->Scores());
    const Report streamed = BuildReport(*m_store);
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
            EXPECT_EQ(row.figures.waits, row.waits);
            EXPECT_EQ(row.figures.services, row.services);
            EXPECT_EQ(row.figures.scores, row.scores);
        }
    }
    const std::string text = FormatReport(streamed, &m_config);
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
        EXPECT_EQ(Percentile90(c.values), c.p90);
    }
}

}  // namespace
}  // namespace qserver
