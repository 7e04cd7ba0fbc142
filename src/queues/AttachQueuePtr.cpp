#include "queues/AttachQueuePtr.h"

#include "platform/CodePageTexts.h"
#include "queues/ClientRecord.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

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

// ---- Rows ----

namespace {

// The state text of a row: words joined by commas when the row is added ("正常" alone for a
// client without a mark), one-character markers joined without separator when it is refreshed
// ("-" alone). The words are written in the current code page.
CString StateText(const CQClient& client, bool asWords) {
    enum Word { kSuspended, kReturnVisit, kAssigned, kNormal };
    thread_local CCodePageTexts words{"挂起,", "复诊,", "指定,", "正常,"};
    struct Mark {
        bool holds;
        Word word;
        const char* marker;
    };
    const Mark marks[] = {
        {(client.GetState() & QCLIENT_SUSPENDED) != 0, kSuspended, "#"},
        {(client.GetState() & QCLIENT_RETURN_VISIT) != 0, kReturnVisit, "!"},
        {!client.GetNextQueueId().IsEmpty(), kAssigned, ">"},
    };
    CString text;
    for (const Mark& mark : marks) {
        if (mark.holds) {
            text += asWords ? words[mark.word] : CString(mark.marker);
        }
    }
    if (text.IsEmpty()) {
        text = asWords ? words[kNormal] : CString("-");
    }
    if (asWords) {
        text = text.Left(text.GetLength() - 1);  // the trailing comma
    }
    return text;
}

CString RowNumber(int row) {
    return FormatString("%d", row + 1);
}

}  // namespace

void CCaller::CAttachQueuePtr::AddClientToList(CQClient* client) {
    if (!m_list || client == nullptr) {
        return;
    }
    const int pos = m_queue->GetQClientPos(client);
    if (pos < 0) {
        return;
    }
    const int row = m_list->InsertItem(pos, "-");
    m_list->SetItemText(row, 1, client->GetId(0));
    m_list->SetItemText(row, 2, client->GetName(0));
    m_list->SetItemText(row, 3, StateText(*client, true));
    m_list->SetItem(row, 0, LVIF_PARAM, nullptr, 0, 0, 0, reinterpret_cast<LPARAM>(client));
    UpdateOrder();
}

void CCaller::CAttachQueuePtr::UpdateOrder() {
    if (!m_list) {
        return;
    }
    const int count = m_list->GetItemCount();
    for (int row = 0; row < count; ++row) {
        m_list->SetItemText(row, 0, RowNumber(row));
    }
}

int CCaller::CAttachQueuePtr::FindRow(CQClient* client) const {
    if (!m_list || client == nullptr) {
        return -1;
    }
    const int count = m_list->GetItemCount();
    for (int row = 0; row < count; ++row) {
        if (m_list->GetItemData(row) == reinterpret_cast<DWORD_PTR>(client)) {
            return row;
        }
    }
    return -1;
}

void CCaller::CAttachQueuePtr::UpdateClientInList(CQClient* client) {
    const int row = FindRow(client);
    if (row < 0) {
        return;
    }
    m_list->SetItemText(row, 0, RowNumber(row));
    m_list->SetItemText(row, 1, client->GetId(0));
    m_list->SetItemText(row, 2, client->GetName(0));
    m_list->SetItemText(row, 3, StateText(*client, false));
}

void CCaller::CAttachQueuePtr::UpdateClient(const CString& event) {
    CQClient* client = m_queue->GetQClient(GetStrValue(event, "/QClientId"), 0, 0);
    if (client != nullptr) {
        client->UpdateState(event);
        UpdateClientInList(client);
    }
}

void CCaller::CAttachQueuePtr::AssignerDr(const CString& event) {
    CQClient* client = m_queue->GetQClient(GetStrValue(event, "/QClientId"), 0, 0);
    if (client != nullptr) {
        AssignNextQueues(*client, event);
        UpdateClientInList(client);
    }
}

void CCaller::CAttachQueuePtr::MoveClient(const CString& event) {
    CQClient* client = m_queue->GetQClient(GetStrValue(event, "/QClientId"), 0, 0);
    if (client != nullptr) {
        m_queue->MoveQClient(client->GetId(0), GetIntValue(event, "/NewPos"), CString());
        const int row = FindRow(client);
        if (row >= 0) {
            m_list->DeleteItem(row);
        }
        AddClientToList(client);
    }
    UpdateOrder();
}

void CCaller::CAttachQueuePtr::ReleaseClient(const CString& event) {
    const CString clientId = GetStrValue(event, "/QClientId");
    if (m_queue->GetQClient(clientId, 0, 0) != nullptr) {
        ReleaseQClient(clientId);
    } else {
        UpdateOrder();
    }
}

void CCaller::CAttachQueuePtr::ReleaseQClient(const CString& clientId) {
    const int row = FindRow(m_queue->GetQClient(clientId, 0, 0));
    if (row >= 0) {
        m_list->DeleteItem(row);
    }
    m_queue->ReleaseQClient(clientId, 0, CString());
    UpdateOrder();
}

void CCaller::CAttachQueuePtr::TransferClient(const CString& event) {
    CStringArray pieces;
    SplitString(event, pieces, "`Queue`");
    const CString head = pieces.GetSize() > 0 ? pieces[0] : event;
    const CString record = pieces.GetSize() > 1 ? pieces[1] : CString();
    if (m_queue->GetId() == GetStrValue(head, "/NewQueueId") && !record.IsEmpty() &&
        m_queue->GetQClient(GetStrValue(head, "/QClientId"), 0, 0) == nullptr) {
        if (CQClient* client = ReadClientRecord(record)) {
            AddQClient(client, 1);
        }
    }
    UpdateOrder();
}

void CCaller::CAttachQueuePtr::AddQClient(CQClient* client, int flag) {
    m_queue->AddQClient(client, CString(), -1, flag);
    AddClientToList(client);
}

void CCaller::CAttachQueuePtr::ClearSelect() {
    if (!m_list) {
        return;
    }
    const int count = m_list->GetItemCount();
    for (int row = 0; row < count; ++row) {
        m_list->SetItemState(row, 0, LVIS_SELECTED);
    }
}

CQClient* CCaller::CAttachQueuePtr::GetCurSel() {
    if (!m_list) {
        return nullptr;
    }
    const int row = m_list->GetNextItem(-1, LVNI_SELECTED);
    if (row < 0) {
        return nullptr;
    }
    return reinterpret_cast<CQClient*>(m_list->GetItemData(row));
}

void CCaller::CAttachQueuePtr::AdjustColumn(const CRect& rect) {
    if (!m_list) {
        return;
    }
    m_list->MoveWindow(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, TRUE);
    CRect client;
    m_list->GetClientRect(&client);
    const int width = client.right - client.left;
    m_list->SetColumnWidth(0, width / 6);
    m_list->SetColumnWidth(1, width / 6);
    m_list->SetColumnWidth(2, width / 6 + 12);
    m_list->SetColumnWidth(3, width / 2 - 12);
}
