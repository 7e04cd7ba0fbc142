// QueueOrder: which waiting ticket of one queue a desk calls next, under the queue's fairness rule.
// Pure logic on a picture of the queue that the core makes for one desk: no clock of its own, no
// store, no I/O, so that the same rule orders the calls and the list of the next to prepare.
//
// The rule, for the tickets a desk may call (the eligible ones), in this order of precedence:
//   1. Overdue first. A ticket is overtaken when a ticket that stood behind it in the queue's order
//      is called before it; from agingSeconds after the first time it was overtaken it is overdue.
//      The first overdue ticket in the queue's order is called first.
//   2. The interleave. After `interleave` calls in a row that each passed over an eligible ticket
//      standing ahead of the one called, the next call takes the first eligible ticket in the
//      queue's order (the oldest: typically a regular patient after N priority ones).
//   3. Otherwise the highest rank, and among equal ranks the first in the queue's order.
// With every rank equal the rule is first come, first served: nothing is ever overtaken. The
// bound holds as stated for calls: from overtakenAt + agingSeconds on, the ticket is the next one
// any desk that may call it calls (the time to that call is the desks' own, not the rule's).
//
// The queue's order is its list order (a returning missed patient is placed in it by the core),
// not arrival time: the rule never looks at when a ticket was taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace qserver {

// A queue's fairness rule (configuration: the queue's "fairness" block). Zero turns a part off.
struct FairnessRule {
    unsigned interleave = 0;   // 0: priority calls may follow each other without end
    int64_t agingSeconds = 0;  // 0: no bound on an overtaken ticket's wait
};

// One waiting ticket as the rule sees it, in the queue's order.
struct OrderEntry {
    int rank = 0;              // the ticket's priority class's rank; 0 for a regular patient
    bool eligible = true;      // this desk may call it (not suspended, no other doctor chosen)
    int64_t overtakenAt = -1;  // seconds on the core's clock when first overtaken; -1: never
};

class QueueOrder {
public:
    // run: the calls in a row of this queue that passed over an eligible ticket (kept by the core
    // per queue, as Called returns it).
    QueueOrder(FairnessRule rule, unsigned run) : m_rule(rule), m_run(run) {}

    // The index in waiting of the ticket the next call takes at now; nothing when no ticket is
    // eligible.
    std::optional<size_t> Next(const std::vector<OrderEntry>& waiting, int64_t now) const;

    // Records that the ticket at index was called at now: every eligible ticket ahead of it that
    // was not overtaken before is overtaken now (its overtakenAt set in waiting, which the caller
    // writes back to its tickets), and the run is counted. The entry itself stays in waiting.
    void Called(std::vector<OrderEntry>& waiting, size_t index, int64_t now);

    // The indexes in waiting of the next count calls, in the order they would be made at now if
    // nothing else changed: Next and Called played on a copy.
    std::vector<size_t> Upcoming(std::vector<OrderEntry> waiting, size_t count, int64_t now) const;

    unsigned run() const { return m_run; }

private:
    FairnessRule m_rule;
    unsigned m_run;
};

}  // namespace qserver
