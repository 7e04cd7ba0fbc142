// The worker's commands that change where clients wait, or the state of a queue or of the
// service point, and the free text on the desk's display.
//
// Queues and client lists change only when the server's events arrive; locally these commands
// touch two bits of the state word, which change whether or not the text went out. Inserted
// values are escaped (see CallCommands.cpp).
#include <memory>

#include "caller/Caller.h"
#include "queues/AttachQueuePtr.h"
#include "siblings/marquee/ColorString.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

DWORD CCaller::Transfer(const CString& aimQueueId, const CString& clientIds, DWORD position) {
    CString ids = clientIds.IsEmpty() ? GetCurClientId() : clientIds;
    if (!aimQueueId.IsEmpty() && !ids.IsEmpty()) {
        // The position goes out signed: all 32 bits set (the tail) reads -1.
        SendString(FormatString("/Cmd TransferQClient /QClientIds %s/AimQueueId %s /Position %d",
                                EscapeValue(ids).GetString(), EscapeValue(aimQueueId).GetString(),
                                static_cast<int>(position)));
    }
    return RESULT_DONE;
}

DWORD CCaller::MoveBack(CQClient* client, int) {
    if (client == nullptr) {
        client = GetCurClient();
    }
    if (client == nullptr) {
        return RESULT_DONE;
    }
    CAttachQueuePtr* own = GetParentQueue();
    if (own == nullptr) {
        return RESULT_DONE;
    }
    Transfer(own->GetQueue().GetId(), client->GetId(0), 0xFFFFFFFF);
    return RESULT_DONE;
}

DWORD CCaller::Pause(const CString& text, DWORD) {
    CString shown = text;
    if (shown.IsEmpty()) {
        shown = m_pauseMsg;
    }
    if (shown.IsEmpty()) {
        shown = "Suspend";
    }
    ShowString(shown);
    DWORD result = SendString("/Cmd Pause");
    RemoveOne(TRUE);
    SetState(CALLER_PAUSED);
    return result;
}

DWORD CCaller::RemoveOne(int done) {
    return SendString(FormatString("/Cmd RemoveQClient /Done %s", done ? "TRUE" : "FALSE"));
}

DWORD CCaller::AddWait(const CString& clientId) {
    DWORD result = SendString(
        FormatString("/Cmd AddWaitQClient /QClientId %s", EscapeValue(clientId).GetString()));
    SetState(CALLER_WAIT_LIST);
    return result;
}

DWORD CCaller::ClearWaitClient() {
    ClearState(CALLER_WAIT_LIST);
    return SendString("/Cmd ClearWaitClient");
}

DWORD CCaller::ChangeQueueState(CQueue* queue) {
    if (queue == nullptr) {
        return RESULT_REFUSED;
    }
    // Only the lowest bit is inverted; the queue keeps its state until the server's "QueueState"
    // event reports the change.
    const DWORD state = queue->GetState() ^ 0x1;
    SendString(FormatString("/Cmd QueueState/QueueId %s/State %d",
                            EscapeValue(queue->GetId()).GetString(), static_cast<int>(state)));
    return RESULT_OK;
}

void CCaller::ShowString(const CString& text) {
    const CString ledAddress = GetLedAddr();
    if (ledAddress.IsEmpty()) {
        return;
    }
    auto message = std::make_unique<CMediaMsg>();
    message->AddColorShowSlice(CColorString(text), ledAddress);
    message->SetRool(FALSE);
    NotifyMediaMsg(message.release());
}
