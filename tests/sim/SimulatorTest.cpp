// The capacity simulator against the real server: its mean waits agree with queueing theory
// where theory has the answer, and its no-shows and transfers do what the model says.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "ErlangC.h"
#include "ServerClinic.h"
#include "Simulation.h"
#include "support/RunningServer.h"

namespace sim {
namespace {

TEST(ErlangCTest, KnownValuesOfTheFormula) {
    struct Case {
        int desks;
        double lambda;
        double mu;
        double waitChance;
        double meanWait;
    };
    const Case cases[] = {
        {1, 0.5, 1, 0.5, 1.0},        // M/M/1: the chance is the load, the wait rho/(mu-lambda)
        {2, 1, 1, 1.0 / 3, 1.0 / 3},  // M/M/2 at half load
        {3, 2, 1, 4.0 / 9, 4.0 / 9},  // Erlang B(3, 2) = 4/19
        {2, 0.12, 0.1, 0.45, 5.625},  // ten-minute services, 7.2 arrivals an hour
        {1, 0, 1, 0, 0},              // nobody comes
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(ErlangC(c.desks, c.lambda, c.mu), c.waitChance, 1e-9) << c.desks;
        EXPECT_NEAR(MeanWaitMMc(c.desks, c.lambda, c.mu), c.meanWait, 1e-9) << c.desks;
    }
    EXPECT_EQ(ErlangC(2, 2, 1), 1);  // the desks cannot keep up
    EXPECT_TRUE(std::isinf(MeanWaitMMc(2, 2, 1)));
}

TEST(SimulatorModelTest, AModelThatCannotRunIsNamed) {
    struct Case {
        const char* what;
        QueueModel queue;
        const char* error;
    };
    const Case cases[] = {
        {"letters in the id", {"A1", "", 10, 5}, "queue A1: a queue id is digits only"},
        {"no service", {"01", "", 10, 0}, "queue 01: arrivals cannot be negative"},
        {"no desks", {"01", "", 10, 5, ServiceTimes::kFixed, 1, 0}, "queue 01: a queue has 1"},
        {"a share above 1",
         {"01", "", 10, 5, ServiceTimes::kFixed, 1, 1, 1.5},
         "queue 01: the shares of no-shows"},
        {"a transfer to itself",
         {"01", "", 10, 5, ServiceTimes::kFixed, 1, 1, 0, 0.5, "01"},
         "queue 01: transfers go to another queue"},
    };
    for (const Case& c : cases) {
        DayModel model;
        model.queues = {c.queue};
        EXPECT_EQ(CheckModel(model).rfind(c.error, 0), 0u) << c.what << ": " << CheckModel(model);
    }
}

// One M/M/c set-up: c desks of ten-minute services at a load; days long enough for a few hundred
// patients each, the first part of each left out (an empty morning is not the steady state the
// formula is about).
struct LoadCase {
    int desks;
    double load;
    double hours;
    double warmupHours;
};

void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.desks << " desks at " << c.load << " load, " << c.hours << " h days";
}

class ErlangCAgreementTest : public ::testing::TestWithParam<LoadCase> {};

// The simulated mean wait over independent days (seeds 1 to 8) holds Erlang C's mean wait inside
// its 95 % interval, and the desks' utilisation holds the load inside its own.
TEST_P(ErlangCAgreementTest, TheMeanWaitOfTheDaysHoldsTheTheoryInItsInterval) {
    const LoadCase loadCase = GetParam();
    DayModel model;
    model.openHours = loadCase.hours;
    model.warmupHours = loadCase.warmupHours;
    QueueModel queue;
    queue.id = "01";
    queue.meanServiceMinutes = 10;
    queue.desks = loadCase.desks;
    queue.arrivalsPerHour = loadCase.load * loadCase.desks * 6;
    model.queues = {queue};
    ASSERT_EQ(CheckModel(model), "");

    ServerClinic clinic(model);
    std::string error;
    ASSERT_TRUE(clinic.Start(QServerBinary(), error)) << error;
    std::vector<double> waits;
    std::vector<double> loads;
    size_t called = 0;
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const QueueDay day = SimulateDay(model, clinic, seed).at(0);
        ASSERT_EQ(clinic.Error(), "");
        waits.push_back(day.meanWaitMinutes);
        loads.push_back(day.utilisation);
        called += day.called;
    }
    const double theory = MeanWaitMMc(loadCase.desks, queue.arrivalsPerHour / 60, 0.1);
    const Estimate wait = Estimate95(waits);
    const Estimate load = Estimate95(loads);
    EXPECT_GT(called, 8u * 300u);
    EXPECT_LE(wait.low, theory) << "simulated " << wait.mean << " (" << wait.low << " to "
                                << wait.high << "), Erlang C " << theory;
    EXPECT_GE(wait.high, theory) << "simulated " << wait.mean << " (" << wait.low << " to "
                                 << wait.high << "), Erlang C " << theory;
    EXPECT_LE(load.low, loadCase.load) << load.mean;
    EXPECT_GE(load.high, loadCase.load) << load.mean;
}

INSTANTIATE_TEST_SUITE_P(Loads, ErlangCAgreementTest,
                         ::testing::Values(LoadCase{1, 0.5, 200, 40}, LoadCase{2, 0.6, 100, 25},
                                           LoadCase{3, 0.7, 48, 10}, LoadCase{5, 0.8, 25, 6},
                                           LoadCase{10, 0.9, 20, 6}),
                         [](const ::testing::TestParamInfo<LoadCase>& info) {
                             return std::to_string(info.param.desks) + "Desks" +
                                    std::to_string(static_cast<int>(info.param.load * 100)) +
                                    "PercentLoad";
                         });

// Every served patient of the first queue is sent on and called again from the second; at the
// second nobody comes, and its desk spends the no-show wait on each.
TEST(SimulatorTest, TransfersAreCalledAgainAndNoShowsOccupyTheirDesk) {
    DayModel model;
    model.openHours = 4;
    model.noShowMinutes = 3;
    QueueModel first;
    first.id = "01";
    first.arrivalsPerHour = 6;
    first.meanServiceMinutes = 5;
    first.service = ServiceTimes::kFixed;
    first.transfer = 1;
    first.transferTo = "02";
    QueueModel second;
    second.id = "02";
    second.meanServiceMinutes = 5;
    second.noShow = 1;
    model.queues = {first, second};
    ASSERT_EQ(CheckModel(model), "");
    ServerClinic clinic(model);
    std::string error;
    ASSERT_TRUE(clinic.Start(QServerBinary(), error)) << error;
    const std::vector<QueueDay> day = SimulateDay(model, clinic, 7);
    ASSERT_EQ(clinic.Error(), "");
    ASSERT_GT(day[0].called, 5u);
    EXPECT_EQ(day[0].transfers, day[0].called);
    EXPECT_EQ(day[0].noShows, 0u);
    EXPECT_EQ(day[1].called, day[0].called);
    EXPECT_EQ(day[1].noShows, day[1].called);
    EXPECT_EQ(day[1].transfers, 0u);
    // The first queue's single desk is busy 5 minutes per patient, the second's 3; work that
    // runs past the closing is left out of the utilisation, a few patients' worth at most here.
    const struct {
        double busyMinutes;
        double perPatient;
    } desks[] = {{day[0].utilisation * 240, 5.0 * day[0].called},
                 {day[1].utilisation * 240, 3.0 * day[1].called}};
    for (const auto& desk : desks) {
        EXPECT_LE(desk.busyMinutes, desk.perPatient + 1e-9);
        EXPECT_GE(desk.busyMinutes, desk.perPatient - 20);
    }
}

}  // namespace
}  // namespace sim
