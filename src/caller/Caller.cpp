// The caller object: construction, release, the accessors that read the worker and desk records,
// and the helpers that notify the host and give back what the caller owns.
#include "caller/Caller.h"

#include <atomic>

#include "caller/CallerSocket.h"
#include "queues/AttachQueuePtr.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"
#include "text/MessageText.h"

namespace {

// The last deal-with time of a new caller lies this far after its construction.
const CTimeSpan kLastDealWithOffset(20, 0, 0, 0);

// Callers of different hosts may live on different threads.
std::atomic<uint64_t> g_addressChanges{0};

void ReleaseClientList(CPtrList& clients) {
    while (!clients.IsEmpty()) {
        static_cast<CQClient*>(clients.RemoveHead())->Release();
    }
}

}  // namespace

CTime CCaller::NotEndedTime() {
    return CTime(1977, 7, 7, 7, 7, 7);
}

CCaller::CCaller(HWND hostWindow, const CString& phyAddr)
    : m_hwnd(hostWindow),
      m_phyAddr(phyAddr),
      m_serviceRecord(new CServiceRecord),
      m_lastOperateTime(CTime::GetCurrentTime()),
      m_lastDealWithTime(m_lastOperateTime + kLastDealWithOffset) {}

CCaller::~CCaller() = default;

// The queues of the queue list are given back as well: the caller is their only owner, so
// pointers that the host took from GetQueues must not be used after Release.
void CCaller::Release() {
    m_releasing = 1;
    if (m_socket != nullptr) {
        m_socket->RemoveCall(this);
    }
    ReleaseClients();
    ReleaseAttachQueues();
    while (!m_queues.IsEmpty()) {
        static_cast<CQueue*>(m_queues.RemoveHead())->Release();
    }
    delete m_serviceRecord;
    m_serviceRecord = nullptr;
    ReleaseLogin();
    NotifyEvent(CALLER_EVENT_RELEASED);
    delete this;
}

void CCaller::SetPhyAddr(const CString& phyAddr) {
    m_phyAddr = phyAddr;
    g_addressChanges.fetch_add(1, std::memory_order_relaxed);
}

uint64_t CCaller::GetAddressChangeCount() {
    return g_addressChanges.load(std::memory_order_relaxed);
}

CString CCaller::GetUserNameA() {
    return m_worker != nullptr ? m_worker->GetName() : CString();
}

CString CCaller::GetId() {
    return m_worker != nullptr ? m_worker->GetId() : CString();
}

bool CCaller::IsWorkerId(const CString& queueId) const {
    return m_worker != nullptr ? m_worker->GetId() == queueId : queueId.IsEmpty();
}

CString CCaller::GetPassword() {
    return m_worker != nullptr ? m_worker->GetPassword() : CString();
}

CString CCaller::GetWndName() {
    return m_desk != nullptr ? m_desk->GetCallName() : CString();
}

CString CCaller::GetScoreAddr() const {
    return m_desk != nullptr ? m_desk->GetScoreAddr() : CString();
}

CString CCaller::GetLedAddr() const {
    return m_desk != nullptr ? m_desk->GetLcdAddr() : CString();
}

CQClient* CCaller::GetCurClient() {
    return m_curClients.IsEmpty() ? nullptr : static_cast<CQClient*>(m_curClients.GetHead());
}

CQClient* CCaller::GetLastDoneClient(DWORD index) {
    if (index >= GetDealWithCount()) {
        return nullptr;
    }
    return static_cast<CQClient*>(
        m_doneClients.GetAt(m_doneClients.FindIndex(static_cast<int>(index))));
}

DWORD CCaller::GetLasetErr() {
    const DWORD error = m_lastErr;
    m_lastErr = 0;
    return error;
}

int CCaller::IsLogin() {
    return m_worker != nullptr ? 1 : 0;
}

int CCaller::IsConnect() {
    return m_socket != nullptr ? m_socket->IsConnect() : 0;
}

void CCaller::NotifyEvent(WPARAM code) {
    if (m_hwnd != nullptr) {
        SendMessageA(m_hwnd, NotifyCallerEvent, code, reinterpret_cast<LPARAM>(this));
    }
}

// The count grows also without a host window: GetDroppedEventCount tells it.
void CCaller::ReportDropped(DWORD reason, const char* kind, const CString& detail) {
    ++m_droppedEvents;
    if (m_hwnd == nullptr) {
        return;
    }
    const CDroppedEvent dropped{reason, kind, detail.GetString(), m_droppedEvents};
    SendMessageA(m_hwnd, NotifyEventDropped, reinterpret_cast<WPARAM>(&dropped),
                 reinterpret_cast<LPARAM>(this));
}

// Texts are shown without the values of their secret fields (passwords, resume tokens): the host
// may log them.
void CCaller::NotifyText(const CString& text) {
    if (m_hwnd == nullptr) {
        return;
    }
    CString redacted;
    const CString& shown = RedactPasswords(text, redacted) ? redacted : text;
    SendMessageA(m_hwnd, NotifyRawText, static_cast<WPARAM>(shown.GetLength()),
                 reinterpret_cast<LPARAM>(shown.GetString()));
}

void CCaller::NotifyMediaMsg(CMediaMsg* message) {
    if (message == nullptr) {
        return;
    }
    if (m_hwnd == nullptr) {
        delete message;
        return;
    }
    SendMessageA(m_hwnd, NotifyMedia, reinterpret_cast<WPARAM>(this),
                 reinterpret_cast<LPARAM>(message));
}

void CCaller::ReleaseLogin() {
    CancelLoginPause();
    if (m_worker != nullptr) {
        m_worker->Release();
        m_worker = nullptr;
    }
    if (m_desk != nullptr) {
        m_desk->Release();
        m_desk = nullptr;
    }
}

void CCaller::ReleaseClients() {
    m_calledClient = nullptr;
    ReleaseClientList(m_doneClients);
    ReleaseClientList(m_curClients);
}

void CCaller::ReleaseAttachQueues() {
    while (!m_attachQueues.IsEmpty()) {
        static_cast<CAttachQueuePtr*>(m_attachQueues.RemoveHead())->Release();
    }
}
