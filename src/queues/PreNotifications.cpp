// The server's pre-notifications about the caller's attached queues: a client moved, added or
// released, next queues assigned. They reach a queue only through its attached queue, so that
// the rows of a list control stay in step with the queue. The host learns of those that concern
// the caller's parent queue (NotifyCallerEvent code 10), after the queue has changed.
#include "queues/AttachQueuePtr.h"
#include "queues/ClientRecord.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

void CCaller::Onpre_MoveQClient(const CString& event) {
    CAttachQueuePtr* attach = GetAttachPtr(GetStrValue(event, "/QueueId"));
    if (attach == nullptr) {
        return;
    }
    attach->MoveClient(event);
    if (attach == GetParentQueue()) {
        NotifyEvent(CALLER_EVENT_PRE_NOTICE);
    }
}

// The record of the client being added follows the event's fields after "`Queue`". A text with
// no record or with more than one adds nothing, nor does a record that the data library rejects;
// a client that the bounds (CLimits) leave no room for is dropped and reported
// (NotifyEventDropped). An event for the parent queue sends code 10 whatever it added.
void CCaller::Onpre_AddQClient(const CString& event) {
    CStringArray pieces;
    SplitString(event, pieces, "`Queue`");
    const CString head = pieces.GetSize() > 0 ? pieces[0] : event;
    const CString queueId = GetStrValue(head, "/NewQueueId");
    CAttachQueuePtr* attach = GetAttachPtr(queueId);
    if (attach == nullptr) {
        return;
    }
    CQClient* client = pieces.GetSize() == 2 ? ReadClientRecord(pieces[1]) : nullptr;
    if (client != nullptr) {
        if (const DWORD full = RoomForClient(&attach->GetQueue())) {
            client->Release();
            ReportDropped(full, "pre_AddItem",
                          FormatString("client %s for queue %s: the %s holds as many clients as it "
                                       "may",
                                       QuotedForReport(GetStrValue(head, "/QClientId")).GetString(),
                                       QuotedForReport(queueId).GetString(),
                                       full == DROP_QUEUE_FULL ? "queue" : "caller"));
        } else {
            attach->AddQClient(client, 0);
            ++m_queueClients;
        }
    }
    if (attach == GetParentQueue()) {
        NotifyEvent(CALLER_EVENT_PRE_NOTICE);
    }
}

void CCaller::Onpre_ReleaseQClient(const CString& event) {
    const CString clientId = GetStrValue(event, "/QClientId");
    CAttachQueuePtr* attach = GetAttachPtr(GetStrValue(event, "/QueueId"));
    if (attach == nullptr) {
        return;
    }
    const DWORD before = attach->GetQueue().GetCount(1);
    attach->ReleaseQClient(clientId);
    const DWORD released = before - attach->GetQueue().GetCount(1);
    m_queueClients -= m_queueClients < released ? m_queueClients : released;
    if (attach == GetParentQueue()) {
        NotifyEvent(CALLER_EVENT_PRE_NOTICE);
    }
}

void CCaller::Onpre_AssignerDr(const CString& event) {
    const CString queueId = GetStrValue(event, "/QueueId");
    if (IsWorkerId(queueId)) {
        if (CQClient* client = GetQClient(GetStrValue(event, "/QClientId"), 0)) {
            AssignNextQueues(*client, event);
        }
    } else if (CAttachQueuePtr* attach = GetAttachPtr(queueId)) {
        attach->AssignerDr(event);
    }
}
