// The bounds on the clients a caller holds (CCaller::CLimits): the room check that the event
// handlers ask before they add a client, the count of the queues' clients it rests on, and the
// done list's bound.
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"

#include "caller/Caller.h"

void CCaller::SetLimits(const CLimits& limits) {
    m_limits = limits;
    TrimDoneClients();
}

// The running count can only be too high when the host released clients of a queue directly; it
// is made anew before anything is refused for it.
DWORD CCaller::RoomForClient(CQueue* queue) {
    if (queue != nullptr && queue->GetCount(1) >= m_limits.maxQueueClients) {
        return DROP_QUEUE_FULL;
    }
    const auto held = [this] {
        return static_cast<uint64_t>(m_curClients.GetCount()) +
               static_cast<uint64_t>(m_doneClients.GetCount()) + m_queueClients;
    };
    if (held() >= m_limits.maxCallerClients) {
        RecountQueueClients();
        if (held() >= m_limits.maxCallerClients) {
            return DROP_CALLER_FULL;
        }
    }
    return 0;
}

void CCaller::RecountQueueClients() {
    m_queueClients = 0;
    for (POSITION pos = m_queues.GetHeadPosition(); pos != nullptr;) {
        m_queueClients += static_cast<CQueue*>(m_queues.GetNext(pos))->GetCount(1);
    }
}

void CCaller::AddDoneClient(CQClient* client) {
    m_doneClients.AddHead(client);
    TrimDoneClients();
}

void CCaller::TrimDoneClients() {
    while (static_cast<DWORD>(m_doneClients.GetCount()) > m_limits.maxDoneClients) {
        auto* oldest = static_cast<CQClient*>(m_doneClients.RemoveTail());
        if (oldest == m_calledClient) {
            m_calledClient = nullptr;
        }
        oldest->Release();
    }
}
