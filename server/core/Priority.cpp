// ServerCore's priority patients (ServerCore.h): the waiting tickets of a queue handed to its
// fairness rule (core/QueueOrder.h), and the rule's bookkeeping of each call it makes.
#include <string>
#include <vector>

#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "siblings/tessera/QClient.h"

namespace qserver {

std::vector<OrderEntry> ServerCore::OrderOf(const QueueRuntime& queue) const {
    std::vector<OrderEntry> entries;
    entries.reserve(queue.waiting.size());
    for (const std::string& id : queue.waiting) {
        const Ticket& ticket = m_tickets.at(id);
        const PriorityClassConfig* priority =
            ticket.priorityClass.empty() ? nullptr
                                         : m_config->FindPriorityClass(ticket.priorityClass);
        // A class no longer configured counts as none: the ticket keeps its place in the order.
        entries.push_back({priority ? priority->rank : 0, (ticket.state & QCLIENT_SUSPENDED) == 0,
                           ticket.overtakenAt});
    }
    return entries;
}

QueueOrder ServerCore::OrderRule(const QueueRuntime& queue) const {
    const FairnessConfig& fairness = queue.config->fairness;
    return QueueOrder({static_cast<unsigned>(fairness.interleave),
                       static_cast<int64_t>(fairness.agingMinutes) * 60},
                      queue.priorityRun);
}

void ServerCore::RecordRuleCall(const std::string& queueId, const Ticket& called) {
    if (m_config->priorityClasses.empty()) {
        return;
    }
    QueueRuntime& queue = m_queues.at(queueId);
    std::vector<OrderEntry> entries = OrderOf(queue);
    for (size_t i = 0; i < queue.waiting.size(); ++i) {
        if (queue.waiting[i] != called.id) {
            continue;
        }
        QueueOrder order = OrderRule(queue);
        order.Called(entries, i, Now());
        for (size_t ahead = 0; ahead < i; ++ahead) {
            Ticket& ticket = m_tickets.at(queue.waiting[ahead]);
            if (ticket.overtakenAt != entries[ahead].overtakenAt) {
                Edit(ticket).overtakenAt = entries[ahead].overtakenAt;
            }
        }
        m_journal.KeepValue(queue.priorityRun);
        queue.priorityRun = order.run();
        return;
    }
}

}  // namespace qserver
