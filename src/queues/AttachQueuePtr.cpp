#include "queues/AttachQueuePtr.h"

#include "siblings/tessera/Queue.h"

namespace {

// The last owner of a list control destroys its window, then the control.
void DestroyListCtrl(CListCtrl* list) {
    list->DestroyWindow();
    delete list;
}

std::shared_ptr<CListCtrl> Own(CListCtrl* list) {
    if (list == nullptr) {
        return nullptr;
    }
    return std::shared_ptr<CListCtrl>(list, DestroyListCtrl);
}

}  // namespace

CCaller::CAttachQueuePtr::CAttachQueuePtr(CQueue& queue, CListCtrl* list)
    : m_queue(&queue), m_list(Own(list)) {
    if (m_list) {
        m_list->InsertColumn(0, "Index", LVCFMT_LEFT);
        m_list->InsertColumn(1, "ID", LVCFMT_LEFT);
        m_list->InsertColumn(2, "name", LVCFMT_LEFT);
        m_list->InsertColumn(3, "state", LVCFMT_LEFT);
    }
    CPtrList& clients = m_queue->GetClientList();
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
        AddClientToList(static_cast<CQClient*>(clients.GetNext(pos)));
    }
}

CCaller::CAttachQueuePtr::CAttachQueuePtr(const CAttachQueuePtr& other) = default;

CCaller::CAttachQueuePtr& CCaller::CAttachQueuePtr::operator=(const CAttachQueuePtr& other) =
    default;

CCaller::CAttachQueuePtr::~CAttachQueuePtr() = default;

int CCaller::CAttachQueuePtr::Release() {
    m_list.reset();
    delete this;
    return 0;
}
