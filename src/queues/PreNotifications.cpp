// The server's pre-notifications about the caller's attached queues: a client moved, added or
// released, next queues assigned. They reach a queue only through its attached queue, so that
// the rows of a list control stay in step with the queue. The host learns of those that concern
// the caller's parent queue (NotifyCallerEvent code 10), after the queue has changed.
#include "queues/AttachQueuePtr.h"
#include "queues/ClientRecord.h"
#include "siblings/tessera/QClient.h"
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

// The record of the client being added follows the event's fields after "`Queue`"; a text with
// no record or with more than one adds nothing.
void CCaller::Onpre_AddQClient(const CString& event) {
    CStringArray pieces;
    SplitString(event, pieces, "`Queue`");
    const CString head = pieces.GetSize() > 0 ? pieces[0] : event;
    CAttachQueuePtr* attach = GetAttachPtr(GetStrValue(head, "/NewQueueId"));
    if (attach == nullptr) {
        return;
    }
    if (pieces.GetSize() == 2) {
        if (CQClient* client = ReadClientRecord(pieces[1])) {
            attach->AddQClient(client, 0);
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
    attach->ReleaseQClient(clientId);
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
