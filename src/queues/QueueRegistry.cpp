// The caller's queue registry: the queue list that the server's "Queues" event rebuilds, one
// attached queue per queue, and the lookups that every other part of the caller uses.
//
// Lookups take the first match of their list: a queue by its id through the hashed queue index
// (QueueIndex.h), the other lookups by a scan from the head. Pointers they return
// stay valid until the next "Queues" event (queues and attached queues; attached queues also end
// at log-off) or until the client leaves the caller's lists.
#include "queues/AttachQueuePtr.h"
#include "queues/ClientRecord.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

namespace {

CQClient* FindClient(const CPtrList& clients, const CString& id) {
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
        auto* client = static_cast<CQClient*>(clients.GetNext(pos));
        if (client->GetId(0) == id) {
            return client;
        }
    }
    return nullptr;
}

}  // namespace

// An event without exactly one head and one body ("`QueueData`") changes nothing and sends
// nothing; a queue record that the data library rejects is left out without notice. The new
// queues are read in full before the present ones go, so that an event dropped for a queue past
// the bounds (CLimits, reported with NotifyEventDropped) leaves the lists as they were.
void CCaller::OnQueuesData(const CString& event) {
    CStringArray parts;
    SplitString(event, parts, "`QueueData`");
    if (parts.GetSize() != 2) {
        return;
    }
    CStringArray records;
    SplitString(parts[1], records, "`qData`");
    CPtrList queues;
    uint64_t clients = 0;
    CString full;
    for (int i = 0; i < records.GetSize() && full.IsEmpty(); ++i) {
        auto* queue = new CQueue(nullptr);
        if (queue->FromString(records[i]) != 0) {
            queue->Release();
            continue;
        }
        queues.AddTail(queue);
        clients += queue->GetCount(1);
        if (queue->GetCount(1) > m_limits.maxQueueClients) {
            full = FormatString("queue %s has %u clients, more than a queue may hold (%u)",
                                QuotedForReport(queue->GetId()).GetString(),
                                static_cast<unsigned>(queue->GetCount(1)),
                                static_cast<unsigned>(m_limits.maxQueueClients));
        }
    }
    const uint64_t own = static_cast<uint64_t>(m_curClients.GetCount()) +
                         static_cast<uint64_t>(m_doneClients.GetCount());
    const bool callerFull = full.IsEmpty() && own + clients > m_limits.maxCallerClients;
    if (!full.IsEmpty() || callerFull) {
        while (!queues.IsEmpty()) {
            static_cast<CQueue*>(queues.RemoveHead())->Release();
        }
        if (callerFull) {
            ReportDropped(DROP_CALLER_FULL, "Queues",
                          FormatString("the queues hold %llu clients, more than the caller may "
                                       "hold beside its own %llu (%u in all)",
                                       static_cast<unsigned long long>(clients),
                                       static_cast<unsigned long long>(own),
                                       static_cast<unsigned>(m_limits.maxCallerClients)));
        } else {
            ReportDropped(DROP_QUEUE_FULL, "Queues", full);
        }
        return;
    }
    // The attached queues go first: their rows show clients of the queues.
    ReleaseAttachQueues();
    while (!m_queues.IsEmpty()) {
        static_cast<CQueue*>(m_queues.RemoveHead())->Release();
    }
    while (!queues.IsEmpty()) {
        auto* queue = static_cast<CQueue*>(queues.RemoveHead());
        m_queues.AddTail(queue);
        m_attachQueues.AddTail(new CAttachQueuePtr(*queue, nullptr));
    }
    m_queueClients = clients;
    m_lastQueueMsgTime = CTime::GetCurrentTime();
    NotifyEvent(CALLER_EVENT_QUEUES);
}

CQueue* CCaller::GetQueue(const CString& id) {
    return m_queueIndex.Find(m_queues, id);
}

DWORD CCaller::GetQueueWaitCount(const CString& id) {
    CQueue* queue = GetQueue(id);
    return queue != nullptr ? queue->GetMaxClients() : 0;
}

int CCaller::GetQueueCount(const CString& id) {
    return static_cast<int>(GetQueueWaitCount(id));
}

CQueue* CCaller::GetClientPreQueue(CQClient* client) {
    return client != nullptr ? GetQueue(client->GetLastQueueId(nullptr)) : nullptr;
}

CQClient* CCaller::GetQClient(CString id, int alsoDone) {
    CQClient* client = FindClient(m_curClients, id);
    if (client == nullptr && alsoDone) {
        client = FindClient(m_doneClients, id);
    }
    return client;
}

CCaller::CAttachQueuePtr* CCaller::GetAttachPtr(const CString& id) {
    if (id.IsEmpty()) {
        return nullptr;
    }
    for (POSITION pos = m_attachQueues.GetHeadPosition(); pos != nullptr;) {
        auto* attach = static_cast<CAttachQueuePtr*>(m_attachQueues.GetNext(pos));
        if (attach->GetQueue().GetId() == id) {
            return attach;
        }
    }
    return nullptr;
}

CQueue* CCaller::GetAttachQueue(const CString& id) {
    CAttachQueuePtr* attach = GetAttachPtr(id);
    return attach != nullptr ? &attach->GetQueue() : nullptr;
}

CCaller::CAttachQueuePtr* CCaller::GetAttachPtrWithName(const CString& name) {
    if (name.IsEmpty()) {
        return nullptr;
    }
    for (POSITION pos = m_attachQueues.GetHeadPosition(); pos != nullptr;) {
        auto* attach = static_cast<CAttachQueuePtr*>(m_attachQueues.GetNext(pos));
        if (attach->GetQueue().GetName() == name) {
            return attach;
        }
    }
    return nullptr;
}

// The desk's queue entries take precedence over the worker's; within each, the first entry whose
// queue ("queueId" or "queueId|more") is attached decides.
CCaller::CAttachQueuePtr* CCaller::GetParentQueue() {
    auto firstAttached = [this](const CStringArray& entries) -> CAttachQueuePtr* {
        for (int i = 0; i < entries.GetSize(); ++i) {
            CStringArray pieces;
            SplitString(entries[i], pieces, "|");
            if (pieces.GetSize() > 0) {
                if (CAttachQueuePtr* attach = GetAttachPtr(pieces[0])) {
                    return attach;
                }
            }
        }
        return nullptr;
    };
    CAttachQueuePtr* parent = m_desk != nullptr ? firstAttached(m_desk->GetQueueIds()) : nullptr;
    if (parent == nullptr && m_worker != nullptr) {
        parent = firstAttached(m_worker->GetQueueIds());
    }
    return parent;
}

void CCaller::ShowQueue(const CString& id, const CRect& rect) {
    for (POSITION pos = m_attachQueues.GetHeadPosition(); pos != nullptr;) {
        auto* attach = static_cast<CAttachQueuePtr*>(m_attachQueues.GetNext(pos));
        CListCtrl* list = attach->GetList();
        if (list == nullptr) {
            continue;
        }
        if (attach->GetQueue().GetId() == id) {
            list->MoveWindow(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top,
                             TRUE);
            list->ShowWindow(SW_SHOW);
            list->EnableWindow(TRUE);
        } else {
            list->ShowWindow(SW_HIDE);
        }
    }
}
