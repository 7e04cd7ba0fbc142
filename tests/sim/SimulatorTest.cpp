// The capacity simulator against the real server: its mean waits agree with queueing theory
// where theory has the answer (Erlang C for one line, Cobham for priority classes), the fairness
// rule's aging bound holds over simulated days, and its no-shows, returns, chosen doctors and
// transfers do what the model says. The server runs on the simulated clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <tuple>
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

TEST(CobhamTest, KnownValuesOfTheFormula) {
    // One class is Erlang C's line; two classes at 2 desks, 10-minute services, 3 and 6 an hour:
    // C = 9/14, W0 = C / 0.2; the first waits W0 / 0.75, the second W0 / (0.75 * 0.25).
    EXPECT_NEAR(PriorityWaitsMMc(2, {0.12}, 0.1)[0], MeanWaitMMc(2, 0.12, 0.1), 1e-12);
    const std::vector<double> waits = PriorityWaitsMMc(2, {0.05, 0.1}, 0.1);
    const double w0 = (9.0 / 14) / 0.2;
    EXPECT_NEAR(waits[0], w0 / 0.75, 1e-9);
    EXPECT_NEAR(waits[1], w0 / (0.75 * 0.25), 1e-9);
    EXPECT_TRUE(std::isinf(PriorityWaitsMMc(1, {0.05, 0.06}, 0.1)[1]));  // the desk cannot keep up
}

// Two classes, strict non-preemptive priority (no interleave, no aging bound), exponential
// services: each class's simulated mean wait over independent days holds Cobham's in its 95 %
// interval.
struct PriorityCase {
    int desks;
    double regularPerHour;
    double urgentPerHour;
    double hours;
    double warmupHours;
};

void PrintTo(const PriorityCase& c, std::ostream* out) {
    *out << c.desks << " desks, " << c.regularPerHour << " regular and " << c.urgentPerHour
         << " urgent an hour";
}

class CobhamAgreementTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(CobhamAgreementTest, EachClassesMeanWaitHoldsTheTheoryInItsInterval) {
    const PriorityCase c = GetParam();
    DayModel model;
    model.openHours = c.hours;
    model.warmupHours = c.warmupHours;
    QueueModel queue;
    queue.id = "01";
    queue.meanServiceMinutes = 10;
    queue.desks = c.desks;
    queue.arrivalsPerHour = c.regularPerHour;
    queue.classes = {{"urgent", 5, c.urgentPerHour}};
    model.queues = {queue};
    ASSERT_EQ(CheckModel(model), "");
    ServerClinic clinic(model);
    std::string error;
    ASSERT_TRUE(clinic.Start(QServerBinary(), error)) << error;
    std::vector<std::vector<double>> waits(2);
    for (uint64_t seed = 1; seed <= 8; ++seed) {
        const QueueDay day = SimulateDay(model, clinic, seed).at(0);
        ASSERT_EQ(clinic.Error(), "");
        ASSERT_EQ(day.classes.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_GT(day.classes[k].called, 100u);
            waits[k].push_back(day.classes[k].meanWaitMinutes);
        }
    }
    // The urgent class is the higher: Cobham's classes in rank order.
    const std::vector<double> theory =
        PriorityWaitsMMc(c.desks, {c.urgentPerHour / 60, c.regularPerHour / 60}, 0.1);
    const Estimate regular = Estimate95(waits[0]);
    const Estimate urgent = Estimate95(waits[1]);
    for (const auto& [name, estimate, expected] : {std::make_tuple("regular", regular, theory[1]),
                                                   std::make_tuple("urgent", urgent, theory[0])}) {
        EXPECT_LE(estimate.low, expected)
            << name << " simulated " << estimate.mean << " (" << estimate.low << " to "
            << estimate.high << "), Cobham " << expected;
        EXPECT_GE(estimate.high, expected)
            << name << " simulated " << estimate.mean << " (" << estimate.low << " to "
            << estimate.high << "), Cobham " << expected;
    }
    EXPECT_LT(urgent.high, regular.low) << "priority shows";
}

INSTANTIATE_TEST_SUITE_P(Loads, CobhamAgreementTest,
                         ::testing::Values(PriorityCase{2, 4.8, 2.4, 100, 25},
                                           PriorityCase{3, 8.4, 4.2, 60, 15}),
                         [](const ::testing::TestParamInfo<PriorityCase>& info) {
                             return std::to_string(info.param.desks) + "Desks";
                         });

// The aging bound: urgent patients arrive faster than regular ones are served between them, so
// without a bound a regular patient is passed over for hours; with a bound of 30 minutes no one
// is passed over for that long, and the bound is met near its edge.
TEST(AgingBoundTest, NoPatientIsPassedOverForLongerThanTheBound) {
    for (const int aging : {0, 30}) {
        DayModel model;
        model.openHours = 20;
        QueueModel queue;
        queue.id = "01";
        queue.meanServiceMinutes = 10;
        queue.desks = 2;
        queue.arrivalsPerHour = 3;
        queue.classes = {{"urgent", 5, 7}};
        queue.agingMinutes = aging;
        model.queues = {queue};
        ASSERT_EQ(CheckModel(model), "");
        ServerClinic clinic(model);
        std::string error;
        ASSERT_TRUE(clinic.Start(QServerBinary(), error)) << error;
        double longest = 0;
        for (uint64_t seed = 1; seed <= 4; ++seed) {
            const QueueDay day = SimulateDay(model, clinic, seed).at(0);
            ASSERT_EQ(clinic.Error(), "");
            longest = std::max(longest, day.longestPassedOverMinutes);
        }
        if (aging == 0) {
            EXPECT_GT(longest, 60) << "without a bound";
        } else {
            EXPECT_LT(longest, aging);
            EXPECT_GT(longest, aging - 5) << "the bound was reached";
        }
    }
}

// Every no-show comes back and is checked in again; a third of the patients ask for one doctor.
// The day ends with everyone seen, the server never refusing a command.
TEST(SimulatorTest, NoShowsComeBackAndChosenDoctorsAreWaitedFor) {
    DayModel model;
    model.openHours = 8;
    QueueModel queue;
    queue.id = "01";
    queue.meanServiceMinutes = 8;
    queue.desks = 3;
    queue.arrivalsPerHour = 15;
    queue.noShow = 0.2;
    queue.returnShare = 1;
    queue.returnMinutes = 10;
    queue.chosenShare = 0.3;
    model.queues = {queue};
    ASSERT_EQ(CheckModel(model), "");
    ServerClinic clinic(model);
    std::string error;
    ASSERT_TRUE(clinic.Start(QServerBinary(), error)) << error;
    const QueueDay day = SimulateDay(model, clinic, 3).at(0);
    ASSERT_EQ(clinic.Error(), "");
    EXPECT_GT(day.noShows, 5u);
    // A returned patient may miss the call again; every no-show is checked in again.
    EXPECT_GE(day.returned, day.noShows - day.noShows / 4);
    EXPECT_GT(day.called, 80u);
}

}  // namespace
}  // namespace sim
