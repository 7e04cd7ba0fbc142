// QueueOrder (QueueOrder.h): the fairness rule of one queue.
#include "core/QueueOrder.h"

namespace qserver {

// Picks the ticket a queue calls next and counts the calls that pass others over. Next only reads,
// Called records a call's effect in the entries and in the run, and Upcoming alternates the two on
// copies. One pass finds the first overdue, first eligible and highest-ranked entry.
std::optional<size_t> QueueOrder::Next(const std::vector<OrderEntry>& waiting, int64_t now) const {
    std::optional<size_t> first;
    std::optional<size_t> best;
    for (size_t i = 0; i < waiting.size(); ++i) {
        const OrderEntry& entry = waiting[i];
        if (!entry.eligible) {
            continue;
        }
        if (m_rule.agingSeconds > 0 && entry.overtakenAt >= 0 &&
            now - entry.overtakenAt >= m_rule.agingSeconds) {
            return i;
        }
        if (!first) {
            first = i;
        }
        // Strictly greater, so the earliest of equal ranks stays.
        if (!best || entry.rank > waiting[*best].rank) {
            best = i;
        }
    }
    if (m_rule.interleave > 0 && m_run >= m_rule.interleave) {
        return first;
    }
    return best;
}

void QueueOrder::Called(std::vector<OrderEntry>& waiting, size_t index, int64_t now) {
    bool passedOver = false;
    for (size_t i = 0; i < index; ++i) {
        OrderEntry& ahead = waiting[i];
        if (!ahead.eligible) {
            continue;
        }
        passedOver = true;
        if (ahead.overtakenAt < 0) {
            ahead.overtakenAt = now;
        }
    }
    // With interleave 2 and ranks 0, 5, 5, 5, two rank 5 calls raise the run to 2, then the rank 0
    // ticket is called and resets it.
    m_run = passedOver ? m_run + 1 : 0;
}

std::vector<size_t> QueueOrder::Upcoming(std::vector<OrderEntry> waiting, size_t count,
                                         int64_t now) const {
    QueueOrder played(m_rule, m_run);
    std::vector<size_t> order;
    while (order.size() < count) {
        const std::optional<size_t> next = played.Next(waiting, now);
        if (!next) {
            break;
        }
        played.Called(waiting, *next, now);
        // Marked rather than erased, so the indexes stay valid.
        waiting[*next].eligible = false;
        order.push_back(*next);
    }
    return order;
}

}  // namespace qserver
