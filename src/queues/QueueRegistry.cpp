// The caller's queue registry: the queue list that the server's "Queues" event rebuilds, one
// attached queue per queue, and the lookups that every other part of the caller uses.
//
// Lookups take the first match of their list: a queue by its id through the hashed queue index
// (QueueIndex.h), the other lookups by a scan from the head. Pointers they return
// stay valid until the next "Queues" event (queues and attached queues; attached queues also end
// at log-off) or until the client leaves the caller's lists.
#include "queues/AttachQueuePtr.h"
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

void CCaller::OnQueuesData(const CString& event) {
    CStringArray parts;
    SplitString(event, parts, "`QueueData`");
    if (parts.GetSize() != 2) {
        return;
    }
    // The attached queues go first: their rows show clients of the queues.
    ReleaseAttachQueues();
    while (!m_queues.IsEmpty()) {
        static_cast<CQueue*>(m_queues.RemoveHead())->Release();
    }
    CStringArray records;
    SplitString(parts[1], records, "`qData`");
    for (int i = 0; i < records.GetSize(); ++i) {
        auto* queue = new CQueue(nullptr);
        if (queue->FromString(records[i]) != 0) {
            queue->Release();
            continue;
        }
        m_queues.AddTail(queue);
        m_attachQueues.AddTail(new CAttachQueuePtr(*queue, nullptr));
    }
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
