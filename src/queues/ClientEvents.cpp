// The server's events about queue counts, queue states and single clients.
//
// An event concerns the worker's own waiting list (the current and done client lists) when its
// queue id is exactly the logged-in worker's id; otherwise it names one of the caller's queues.
// Host notifications are synchronous, so the host sees the lists as they stand at each one:
// during the code 4 of a move the client is in neither list, during the code 4 of a transfer out
// it is already at the head of the done list.
#include <cstdlib>
#include <optional>

#include "platform/ScratchString.h"
#include "queues/AttachQueuePtr.h"
#include "queues/ClientRecord.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/FieldIndex.h"
#include "text/MessageText.h"

DWORD CCaller::RemoveClient(const CString& clientId) {
    for (POSITION pos = m_curClients.GetHeadPosition(); pos != nullptr;) {
        const POSITION at = pos;
        auto* client = static_cast<CQClient*>(m_curClients.GetNext(pos));
        if (client->GetId(0) == clientId) {
            m_curClients.RemoveAt(at);
            AddDoneClient(client);
            NotifyEvent(CALLER_EVENT_CLIENT_DONE);
            return RESULT_OK;
        }
    }
    return RESULT_NO_CLIENT;
}

DWORD CCaller::InsertClient(CQClient& client, DWORD position) {
    // 0xFFFFFFFF (the tail) and every position past the end find no node.
    const POSITION before = position < static_cast<DWORD>(m_curClients.GetCount())
                                ? m_curClients.FindIndex(static_cast<int>(position))
                                : nullptr;
    if (before != nullptr) {
        m_curClients.InsertBefore(before, &client);
    } else {
        m_curClients.AddTail(&client);
    }
    return RESULT_OK;
}

// "/AllQueue" holds entries "queueId,count" separated by "`|`"; an entry counts only with exactly
// these two fields, and the others are skipped.
void CCaller::OnWaitCount(const CString& event) {
    CScratchString scratch;
    const CString& entries = *scratch;
    GetStrValue(event, "/AllQueue", *scratch);
    CPieceReader entryReader(entries, "`|`");
    const char* piece = nullptr;
    int length = 0;
    while (entryReader.Next(piece, length)) {
        const int entryBegin = static_cast<int>(piece - entries.GetString());
        CPieceReader fieldReader(entries, ",", entryBegin, entryBegin + length);
        const char* fields[2] = {};
        int lengths[2] = {};
        int count = 0;
        for (; fieldReader.Next(piece, length); ++count) {
            if (count < 2) {
                fields[count] = piece;
                lengths[count] = length;
            }
        }
        if (count != 2) {
            continue;
        }
        // The count is followed by the end of its entry, a delimiter or white space: none of them
        // continues a number.
        if (CQueue* queue = GetQueue(CString(fields[0], lengths[0]))) {
            queue->SetMaxClients(static_cast<DWORD>(std::strtoll(fields[1], nullptr, 10)));
        }
    }
    m_lastQueueMsgTime = CTime::GetCurrentTime();
    NotifyEvent(CALLER_EVENT_COUNTS);
}

void CCaller::OnChildCount(const CString& event) {
    if (CQueue* queue = GetQueue(GetStrValue(event, "/QueueId"))) {
        queue->SetMinClients(static_cast<DWORD>(GetIntValue(event, "/Count")));
    }
    NotifyEvent(CALLER_EVENT_COUNTS);
}

void CCaller::OnStateChange(const CString& event) {
    const CString queueId = GetStrValue(event, "/QueueId");
    const int state = GetIntValue(event, "/State");
    // -1 is how an absent "/State" reads: such an event changes nothing and sends nothing.
    if (state == -1) {
        return;
    }
    if (IsWorkerId(queueId)) {
        m_state = static_cast<DWORD>(state);
        SendMessageA(m_hwnd, NotifyQueueState, 0, reinterpret_cast<LPARAM>(this));
        return;
    }
    CAttachQueuePtr* attach = GetAttachPtr(queueId);
    if (attach == nullptr) {
        return;
    }
    CQueue& queue = attach->GetQueue();
    queue.ClearState(0xFFFFFFFF);
    queue.SetState(static_cast<DWORD>(state));
    SendMessageA(m_hwnd, NotifyQueueState, reinterpret_cast<WPARAM>(attach),
                 reinterpret_cast<LPARAM>(this));
}

void CCaller::OnClientStateChange(const CString& event) {
    const CString clientId = GetStrValue(event, "/QClientId");
    const CString queueId = GetStrValue(event, "/QueueId");
    if (IsWorkerId(queueId)) {
        if (CQClient* client = GetQClient(clientId, 1)) {
            client->UpdateState(event);
        }
    } else if (CAttachQueuePtr* attach = GetAttachPtr(queueId)) {
        attach->UpdateClient(event);
    }
}

void CCaller::OnReleaseQClient(const CString& event) {
    if (!IsWorkerId(GetStrValue(event, "/QueueId"))) {
        return;
    }
    CQClient* client = GetQClient(GetStrValue(event, "/QClientId"), 1);
    if (client == nullptr) {
        return;
    }
    if (POSITION pos = m_curClients.Find(client)) {
        m_curClients.RemoveAt(pos);
        NotifyEvent(CALLER_EVENT_CLIENT_DONE);
    } else {
        m_doneClients.RemoveAt(m_doneClients.Find(client));
    }
    if (m_calledClient == client) {
        m_calledClient = nullptr;
    }
    client->Release();
}

void CCaller::OnMoveQClient(const CString& event) {
    if (!IsWorkerId(GetStrValue(event, "/QueueId"))) {
        return;
    }
    CQClient* client = GetQClient(GetStrValue(event, "/QClientId"), 0);
    if (client == nullptr) {
        return;
    }
    const int newPos = GetIntValue(event, "/NewPos");
    m_curClients.RemoveAt(m_curClients.Find(client));
    NotifyEvent(CALLER_EVENT_CLIENT_DONE);
    InsertClient(*client, static_cast<DWORD>(newPos));
}

// The client record follows the event's fields after "`QClientData`" (the last record counts). A
// record that the data library rejects (no record at all among them) adds no client; a client past
// the caller's bound is dropped and reported (NotifyEventDropped). The waiting count and the host's
// transfer notice follow the event in every case. The fields are read from the text before the
// marker, so that the field right before it does not take the marker into its value. The record
// is looked for only when the transfer concerns the worker's own list.
void CCaller::OnTransferQClient(const CString& event) {
    CPieceReader sections(event, "`QClientData`");
    const char* piece = nullptr;
    int length = 0;
    const bool sectioned = sections.Next(piece, length);
    CScratchString headCopy;
    if (sectioned) {
        headCopy->Str().assign(piece, static_cast<size_t>(length));
    }
    const CString& head = sectioned ? *headCopy : event;
    // Without a record the head is the event itself, which is indexed already.
    std::optional<CFieldIndex> headFields;
    if (sectioned) {
        headFields.emplace(head);
    }
    const CString oldQueueId = GetStrValue(head, "/OldQueueId");
    const CString newQueueId = GetStrValue(head, "/NewQueueId");
    const int newPos = GetIntValue(head, "/NewPos");
    m_waitingCount = static_cast<DWORD>(GetIntValue(head, "/QClientsCount"));
    const bool out = IsWorkerId(oldQueueId);
    const bool in = !out && IsWorkerId(newQueueId);
    if (!out && !in) {
        NotifyEvent(CALLER_EVENT_TRANSFER);
        return;
    }
    const char* last = nullptr;
    int lastLength = 0;
    while (sections.Next(piece, length)) {
        last = piece;
        lastLength = length;
    }
    const CString record = last != nullptr ? CString(last, lastLength) : CString();

    if (out) {
        CString clientId = GetStrValue(record, "/Id");
        if (clientId.IsEmpty()) {
            clientId = GetStrValue(head, "/QClientId");
        }
        CQClient* client = GetQClient(clientId, 0);
        CQueue* queue = GetQueue(newQueueId);
        if (client != nullptr && queue != nullptr) {
            const CString name = client->GetName(0);
            m_nextQueueName =
                FormatString("%s -> %s", (name.IsEmpty() ? client->GetId(0) : name).GetString(),
                             queue->GetName().GetString());
        }
        if (client != nullptr) {
            RemoveClient(client->GetId(0));
        }
    } else {
        if (CQClient* client = ReadClientRecord(record)) {
            if (const DWORD full = RoomForClient(nullptr)) {
                client->Release();
                ReportDropped(
                    full, "TransferItem",
                    FormatString("client %s into the worker's list: the caller holds as many "
                                 "clients as it may",
                                 QuotedForReport(GetStrValue(head, "/QClientId")).GetString()));
            } else {
                InsertClient(*client, static_cast<DWORD>(newPos));
                OnClientAdd(client);
            }
        }
        if (m_serviceRecord != nullptr) {
            m_serviceRecord->clientId.Empty();
        }
    }
    NotifyEvent(CALLER_EVENT_TRANSFER);
}
