#include "queues/AttachQueuePtr.h"

#include <charconv>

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
    if (!m_list) {
        return;
    }
    // The rows are appended in the queue's order, each numbered as it is made: the walk gives
    // every client's position, so none is asked of the queue and no row is numbered twice.
    CPtrList& clients = m_queue->GetClientList();
    m_list->SetItemCount(m_list->GetItemCount() + clients.GetCount());
    int row = 0;
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr; ++row) {
        InsertRow(static_cast<CQClient*>(clients.GetNext(pos)), row);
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

// The 1-based number of a row, written into number (room for any int).
const char* RowNumber(int row, char (&number)[16]) {
    const auto end = std::to_chars(number, number + sizeof number - 1, row + 1).ptr;
    *end = '\0';
    return number;
}

}  // namespace

int CCaller::CAttachQueuePtr::InsertRow(CQClient* client, int pos) {
    char number[16];
    const int row = m_list->InsertItem(pos, RowNumber(pos, number));
    if (row < 0) {
        return row;
    }
    if (row != pos) {
        m_list->SetItemText(row, 0, RowNumber(row, number));
    }
    m_list->SetItemText(row, 1, client->GetId(0));
    m_list->SetItemText(row, 2, client->GetName(0));
    m_list->SetItemText(row, 3, StateText(*client, true));
    m_list->SetItem(row, 0, LVIF_PARAM, nullptr, 0, 0, 0, reinterpret_cast<LPARAM>(client));
    return row;
}

int CCaller::CAttachQueuePtr::QueuePosition(CQClient* client) const {
    CPtrList& clients = m_queue->GetClientList();
    if (!clients.IsEmpty() && clients.GetTail() == client) {
        return clients.GetCount() - 1;
    }
    return m_queue->GetQClientPos(client);
}

void CCaller::CAttachQueuePtr::AddClientToList(CQClient* client) {
    if (!m_list || client == nullptr) {
        return;
    }
    const int pos = QueuePosition(client);
    if (pos < 0) {
        return;
    }
    const int row = InsertRow(client, pos);
    if (row >= 0) {
        UpdateOrder(row + 1);
    }
}

void CCaller::CAttachQueuePtr::UpdateOrder(int fromRow, int toRow) {
    if (!m_list) {
        return;
    }
    const int count = m_list->GetItemCount();
    const int end = toRow < 0 || toRow >= count ? count - 1 : toRow;
    char number[16];
    for (int row = fromRow < 0 ? 0 : fromRow; row <= end; ++row) {
        m_list->SetItemText(row, 0, RowNumber(row, number));
    }
}

// Rows that follow the queue stand at their clients' places in it: the row there is tried first,
// then the rows from the top (a client that joined the queue without a row, a host's own rows).
int CCaller::CAttachQueuePtr::FindRow(CQClient* client) const {
    if (!m_list || client == nullptr) {
        return -1;
    }
    const auto data = reinterpret_cast<DWORD_PTR>(client);
    const int pos = QueuePosition(client);
    if (pos >= 0 && m_list->GetItemData(pos) == data) {
        return pos;
    }
    const int count = m_list->GetItemCount();
    for (int row = 0; row < count; ++row) {
        if (m_list->GetItemData(row) == data) {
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
    char number[16];
    m_list->SetItemText(row, 0, RowNumber(row, number));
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

// Only the rows between the client's old and new places change their numbers; a client without a
// row gets one, and the rows below it move down.
void CCaller::CAttachQueuePtr::MoveClient(const CString& event) {
    CQClient* client = m_queue->GetQClient(GetStrValue(event, "/QClientId"), 0, 0);
    if (client == nullptr) {
        return;
    }
    const int oldRow = FindRow(client);
    m_queue->MoveQClient(client->GetId(0), GetIntValue(event, "/NewPos"), CString());
    if (!m_list) {
        return;
    }
    if (oldRow >= 0) {
        m_list->DeleteItem(oldRow);
    }
    const int pos = QueuePosition(client);
    const int newRow = pos < 0 ? -1 : InsertRow(client, pos);
    if (oldRow < 0 && newRow < 0) {
        return;
    }
    if (oldRow < 0) {
        UpdateOrder(newRow + 1);
    } else if (newRow < 0) {
        UpdateOrder(oldRow);
    } else if (oldRow < newRow) {
        UpdateOrder(oldRow, newRow - 1);
    } else {
        UpdateOrder(newRow + 1, oldRow);
    }
}

void CCaller::CAttachQueuePtr::ReleaseClient(const CString& event) {
    const CString clientId = GetStrValue(event, "/QClientId");
    if (m_queue->GetQClient(clientId, 0, 0) != nullptr) {
        ReleaseQClient(clientId);
    }
}

void CCaller::CAttachQueuePtr::ReleaseQClient(const CString& clientId) {
    const int row = FindRow(m_queue->GetQClient(clientId, 0, 0));
    if (row >= 0) {
        m_list->DeleteItem(row);
    }
    m_queue->ReleaseQClient(clientId, 0, CString());
    if (row >= 0) {
        UpdateOrder(row);
    }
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
