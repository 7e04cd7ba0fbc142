// The fairness rule of a queue as a table: arrivals with their classes and the desk's calls on a
// clock → the order called; the aging bound at its edge; the list of the next to prepare equal to
// the calls then made.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/QueueOrder.h"

namespace qserver {
namespace {

// One step of a day: at a time, a ticket arrives (name and rank) or the desk calls (name empty).
struct Step {
    int64_t at;
    std::string arrives;
    int rank = 0;
};

Step Arrive(int64_t at, std::string name, int rank = 0) {
    return {at, std::move(name), rank};
}
Step Call(int64_t at) {
    return {at, "", 0};
}

// A queue played through the rule as the core plays it: the waiting list in arrival order, the
// called ticket taken out, the run kept between calls.
struct PlayedQueue {
    explicit PlayedQueue(FairnessRule fairness) : rule(fairness) {}

    FairnessRule rule;
    unsigned run = 0;
    std::vector<std::string> names;
    std::vector<OrderEntry> waiting;

    std::string CallNext(int64_t now) {
        QueueOrder order(rule, run);
        const std::optional<size_t> next = order.Next(waiting, now);
        if (!next) {
            return "-";
        }
        order.Called(waiting, *next, now);
        run = order.run();
        const std::string name = names[*next];
        names.erase(names.begin() + static_cast<long>(*next));
        waiting.erase(waiting.begin() + static_cast<long>(*next));
        return name;
    }

    std::string Play(const std::vector<Step>& steps) {
        std::string called;
        for (const Step& step : steps) {
            if (!step.arrives.empty()) {
                names.push_back(step.arrives);
                waiting.push_back(OrderEntry{step.rank, true, -1});
                continue;
            }
            called += (called.empty() ? "" : " ") + CallNext(step.at);
        }
        return called;
    }
};

struct Case {
    const char* what;
    FairnessRule rule;
    std::vector<Step> steps;
    const char* called;
};

TEST(QueueOrderTest, OrderCalledFollowsRankInterleaveAndAging) {
    const std::vector<Case> cases = {
        {"all regular: first come, first served",
         {0, 0},
         {Arrive(0, "a"), Arrive(1, "b"), Arrive(2, "c"), Call(3), Call(4), Call(5), Call(6)},
         "a b c -"},
        {"a higher rank is called before earlier regular patients",
         {0, 0},
         {Arrive(0, "a"), Arrive(1, "b"), Arrive(2, "P", 1), Call(3), Call(4), Call(5)},
         "P a b"},
        {"ranks order among themselves, equal ranks by arrival",
         {0, 0},
         {Arrive(0, "a"), Arrive(1, "P", 1), Arrive(2, "E", 2), Arrive(3, "Q", 1), Call(4), Call(4),
          Call(4), Call(4)},
         "E P Q a"},
        {"no interleave: priority patients follow each other without end",
         {0, 0},
         {Arrive(0, "a"), Arrive(0, "P", 1), Arrive(0, "Q", 1), Arrive(0, "R", 1), Call(1), Call(1),
          Call(1), Call(1)},
         "P Q R a"},
        {"interleave 2: after two priority calls that passed over a, a is called",
         {2, 0},
         {Arrive(0, "a"), Arrive(0, "b"), Arrive(0, "P", 1), Arrive(0, "Q", 1), Arrive(0, "R", 1),
          Call(1), Call(1), Call(1), Call(1), Call(1)},
         "P Q a R b"},
        {"interleave counts only calls that passed someone over",
         {1, 0},
         {Arrive(0, "P", 1), Call(1), Arrive(2, "a"), Arrive(2, "Q", 1), Call(3), Call(4), Call(5)},
         "P Q a -"},
        {"aging: a overtaken at 10 is overdue at 10+60=70, called before the higher rank",
         {0, 60},
         {Arrive(0, "a"), Arrive(5, "P", 1), Call(10), Arrive(20, "Q", 1), Arrive(30, "R", 1),
          Call(69), Call(70), Call(71)},
         "P Q a R"},
        {"aging at its edge: one second before the bound the rank still wins",
         {0, 60},
         {Arrive(0, "a"), Arrive(5, "P", 1), Call(10), Arrive(20, "Q", 1), Call(69), Call(69)},
         "P Q a"},
        {"aging counts from the first overtaking, not the last",
         {0, 60},
         {Arrive(0, "a"), Arrive(0, "P", 1), Call(0), Arrive(50, "Q", 1), Call(50),
          Arrive(55, "R", 1), Call(60)},
         "P Q a"},
    };
    for (const Case& c : cases) {
        PlayedQueue queue(c.rule);
        EXPECT_EQ(queue.Play(c.steps), c.called) << c.what;
    }
}

TEST(QueueOrderTest, TicketsTheDeskMayNotCallAreNeitherCalledNorOvertaken) {
    // x waits for another doctor: this desk passes it, and passing it is no overtaking.
    std::vector<OrderEntry> waiting = {{0, false, -1}, {1, true, -1}, {0, true, -1}};
    QueueOrder order({0, 60}, 0);
    ASSERT_EQ(order.Next(waiting, 0), 1u);
    order.Called(waiting, 1, 0);
    EXPECT_EQ(waiting[0].overtakenAt, -1);
    EXPECT_EQ(order.run(), 0u);
    waiting[1].eligible = false;
    EXPECT_EQ(order.Next(waiting, 100), 2u);
    waiting[2].eligible = false;
    EXPECT_FALSE(order.Next(waiting, 100));
}

TEST(QueueOrderTest, NextToPrepareIsTheOrderThenCalled) {
    const std::vector<Step> arrivals = {
        Arrive(0, "a"),    Arrive(0, "b"),    Arrive(0, "P", 1), Arrive(0, "c"),
        Arrive(0, "E", 2), Arrive(0, "Q", 1), Arrive(0, "d"),
    };
    for (const FairnessRule rule : {FairnessRule{0, 0}, FairnessRule{1, 0}, FairnessRule{2, 30}}) {
        PlayedQueue queue(rule);
        queue.Play(arrivals);
        QueueOrder order(queue.rule, queue.run);
        std::string prepared;
        for (size_t index : order.Upcoming(queue.waiting, 5, 10)) {
            prepared += (prepared.empty() ? "" : " ") + queue.names[index];
        }
        std::string called;
        for (int i = 0; i < 5; ++i) {
            called += (called.empty() ? "" : " ") + queue.CallNext(10);
        }
        EXPECT_EQ(prepared, called) << "interleave " << rule.interleave;
    }
}

}  // namespace
}  // namespace qserver
