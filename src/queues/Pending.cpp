// TEMPORARY link stand-ins while the queue subsystem is being built; removed by its implementation.
#include "queues/AttachQueuePtr.h"

// Null is also the registry's answer for an id that no queue answers to, so callers take their
// not-found path.
CQueue* CCaller::GetQueue(const CString&) { return nullptr; }
// Zero is what a lookup gives for an unknown queue, so it can't be told apart from a real count of
// zero.
DWORD CCaller::GetQueueWaitCount(const CString&) { return 0; }
int CCaller::GetQueueCount(const CString&) { return 0; }
CQueue* CCaller::GetClientPreQueue(CQClient*) { return nullptr; }
CQClient* CCaller::GetQClient(CString, int) { return nullptr; }
CCaller::CAttachQueuePtr* CCaller::GetAttachPtr(const CString&) { return nullptr; }
CQueue* CCaller::GetAttachQueue(const CString&) { return nullptr; }
CCaller::CAttachQueuePtr* CCaller::GetAttachPtrWithName(const CString&) { return nullptr; }
// With no parent queue, a comparison with an attached queue that was found is false, so no
// parent-queue notice follows from it.
CCaller::CAttachQueuePtr* CCaller::GetParentQueue() { return nullptr; }
void CCaller::ShowQueue(const CString&, const CRect&) {}
// The event is ignored whole: no list changes, nothing is reported as dropped and the host is not
// notified.
void CCaller::OnQueuesData(const CString&) {}
void CCaller::OnWaitCount(const CString&) {}
void CCaller::OnChildCount(const CString&) {}
void CCaller::OnStateChange(const CString&) {}
void CCaller::OnClientStateChange(const CString&) {}
void CCaller::OnReleaseQClient(const CString&) {}
void CCaller::OnTransferQClient(const CString&) {}
void CCaller::OnMoveQClient(const CString&) {}
DWORD CCaller::RemoveClient(const CString&) { return 0; }
// The client is left unchanged and no reference to it is kept.
DWORD CCaller::InsertClient(CQClient&, DWORD) { return 0; }
void CCaller::Onpre_MoveQClient(const CString&) {}
void CCaller::Onpre_AddQClient(const CString&) {}
void CCaller::Onpre_ReleaseQClient(const CString&) {}
void CCaller::Onpre_AssignerDr(const CString&) {}
void CCaller::CAttachQueuePtr::ClearSelect() {}
CQClient* CCaller::CAttachQueuePtr::GetCurSel() { return nullptr; }
void CCaller::CAttachQueuePtr::AdjustColumn(const CRect&) {}
void CCaller::CAttachQueuePtr::UpdateClient(const CString&) {}
void CCaller::CAttachQueuePtr::AssignerDr(const CString&) {}
void CCaller::CAttachQueuePtr::MoveClient(const CString&) {}
void CCaller::CAttachQueuePtr::ReleaseClient(const CString&) {}
void CCaller::CAttachQueuePtr::TransferClient(const CString&) {}
// The pointer is neither stored nor released, so whoever passed the client in still has to account
// for it.
void CCaller::CAttachQueuePtr::AddClientToList(CQClient*) {}
void CCaller::CAttachQueuePtr::UpdateClientInList(CQClient*) {}
void CCaller::CAttachQueuePtr::UpdateOrder() {}
