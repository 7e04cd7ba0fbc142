// The worker's call and service commands, and the timer that repeats a call and calls the next
// client by itself.
//
// Every command hands one text to SendString; the server answers later with events. A command
// makes its local changes whether or not its text went out, so a desk that lost its connection
// still keeps its lists and its service record in step with what the worker did. Values inserted
// into a text are escaped, so that an id holding "/" or a blank at its edge reads back whole and
// can neither add nor cut a field.
#include <memory>

#include "caller/Caller.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

DWORD CCaller::Call(const CString& clientId, const CString& queueId, int done) {
    ClearState(CALLER_PAUSED);
    // Each current client goes to the head of the done list in turn, so the done list ends up
    // with the current list's tail first.
    for (POSITION pos = m_curClients.GetHeadPosition(); pos != nullptr;) {
        AddDoneClient(static_cast<CQClient*>(m_curClients.GetNext(pos)));
    }
    m_curClients.RemoveAll();
    if (m_virtual) {
        NotifyEvent(CALLER_EVENT_CLIENT_DONE);
    }
    SendString(FormatString("/Cmd Call /QClientId %s/QueueId %s/Done %s",
                            EscapeValue(clientId).GetString(), EscapeValue(queueId).GetString(),
                            done ? "TRUE" : "FALSE"));
    m_lastOperateTime = CTime::GetCurrentTime();
    m_lastQueueMsgTime = m_lastOperateTime;
    m_callRepeat = -1;
    return RESULT_DONE;
}

DWORD CCaller::CallAgain() {
    NotifyMediaMsg(new CMediaMsg(m_lastMedia));
    SendString("/Cmd CallAgain/end");
    return RESULT_OK;
}

DWORD CCaller::BeginDealwith() {
    SendString("/Cmd BeginSrv");
    CQClient* client = GetCurClient();
    m_callRepeat = -1;
    if (client == nullptr) {
        return RESULT_DONE;
    }
    CQueue* queue = GetQueue(client->GetLastQueueId(nullptr));
    m_serviceRecord->beginTime = CTime::GetCurrentTime();
    m_serviceRecord->clientId = client->GetId(0);
    m_serviceRecord->endTime = NotEndedTime();
    if (queue != nullptr) {
        m_serviceRecord->queueId = queue->GetId();
    }
    return RESULT_OK;
}

DWORD CCaller::ResumeService(const CTime& beginTime) {
    CQClient* client = GetCurClient();
    if (client == nullptr) {
        return RESULT_DONE;
    }
    CQueue* queue = GetQueue(client->GetLastQueueId(nullptr));
    m_serviceRecord->beginTime = beginTime;
    m_serviceRecord->clientId = client->GetId(0);
    m_serviceRecord->endTime = NotEndedTime();
    m_serviceRecord->queueId = queue != nullptr ? queue->GetId() : CString();
    return RESULT_OK;
}

DWORD CCaller::EndDealWith(const CString& minQueueId) {
    SendString("/Cmd EndSrv /MinQueueId " + EscapeValue(minQueueId));
    CQClient* client = GetCurClient();
    if (client == nullptr) {
        return RESULT_DONE;
    }
    CQueue* queue = GetQueue(client->GetLastQueueId(nullptr));
    const CTime now = CTime::GetCurrentTime();
    if (m_serviceRecord->clientId.IsEmpty()) {
        // Service was never begun for this client: it is recorded with a length of zero.
        m_serviceRecord->beginTime = now;
        m_serviceRecord->endTime = now;
        m_serviceRecord->clientId = client->GetId(0);
        if (queue != nullptr) {
            m_serviceRecord->queueId = queue->GetId();
        }
        return RESULT_DONE;
    }
    if (m_serviceRecord->clientId == client->GetId(0)) {
        m_serviceRecord->endTime = now;
        return RESULT_OK;
    }
    return RESULT_DONE;
}

DWORD CCaller::FishOne() {
    if (m_curClients.GetCount() > 1 && m_worker != nullptr) {
        auto* next = static_cast<CQClient*>(m_curClients.GetAt(m_curClients.FindIndex(1)));
        auto message = std::make_unique<CMediaMsg>();
        m_worker->FillShowMsg(next, m_desk, m_clientIdLength, m_clientNameLength,
                              GetClientPreQueue(next), *message, GetLedAddr(), nullptr,
                              m_mediaWithLetter);
        m_lastMedia = *message;
        NotifyMediaMsg(message.release());
    }
    DWORD result = SendString("/Cmd RemoveQClient/Type Over");
    m_lastOperateTime = CTime::GetCurrentTime();
    return result;
}

DWORD CCaller::HandUp(const CString& clientId) {
    CString id = clientId.IsEmpty() ? GetCurClientId() : clientId;
    if (!id.IsEmpty()) {
        SendString(FormatString("/Cmd HandUp /QClientId %s", EscapeValue(id).GetString()));
    }
    return RESULT_DONE;
}

CString CCaller::GetCurClientId() {
    CQClient* client = GetCurClient();
    return client != nullptr ? client->GetId(0) : CString();
}

void CCaller::Timer(int) {
    // The counter is -1 while no call is pending, 0 right after an announcement; the first two
    // ticks repeat the call as sound only, a later one calls the next client unless paused.
    if (m_callRepeat == 0 || m_callRepeat == 1) {
        auto message = std::make_unique<CMediaMsg>();
        message->AddCallSlice(m_callText);
        NotifyMediaMsg(message.release());
        ++m_callRepeat;
        return;
    }
    if (m_callRepeat < 2) {
        return;
    }
    if (m_state & CALLER_PAUSED) {
        ++m_callRepeat;
        return;
    }
    m_callRepeat = 0;
    Call(CString(), CString(), TRUE);
}
