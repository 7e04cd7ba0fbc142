// Log-in, log-off and the log-in queries. The values inserted into the commands are escaped, so
// that no user id, password or style can add or cut a field.
#include "caller/Caller.h"
#include "platform/EventLoop.h"
#include "platform/StringArray.h"
#include "platform/Thread.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "text/MessageText.h"

namespace {

// The pause between the two requests that follow a log-in answer.
constexpr DWORD kLoginRequestPauseMs = 20;

}  // namespace

DWORD CCaller::Login(const CString& userId, const CString& password, const CString& callerStyle) {
    return SendString(FormatString(
        "/Cmd Login /UserId %s /Password %s/CallerStyle %s /end", EscapeValue(userId).GetString(),
        EscapeValue(password).GetString(), EscapeValue(callerStyle).GetString()));
}

// A caller without the virtual flag is gone when this returns.
DWORD CCaller::LogOff() {
    SendString(FormatString("/Cmd LogOff /UserId %s /end", EscapeValue(GetId()).GetString()));
    ReleaseClients();
    ReleaseAttachQueues();
    ReleaseLogin();
    NotifyEvent(CALLER_EVENT_RELEASED);
    if (!m_virtual) {
        Release();
    }
    return RESULT_OK;
}

void CCaller::GetLoginInfo() {
    SendString("/Cmd GetMessage/Style LoginInfo");
}

void CCaller::Refurbish() {
    SendString("/Cmd GetMessage/Style CallMsg");
}

// The answer holds the desk record in its second section and the worker record in its third.
// A rejected worker record ends the log-in (the previous worker is already given back); a
// rejected desk record leaves the caller logged in without a desk.
void CCaller::OnLoginData(const CString& event) {
    CStringArray pieces;
    SplitString(event, pieces, "`login`");
    if (pieces.GetSize() < 3) {
        return;
    }
    if (m_worker != nullptr) {
        m_worker->Release();
        m_worker = nullptr;
    }
    m_worker = new CBlackcoat;
    if (m_worker->FromString(pieces[2]) != 0) {
        m_worker->Release();
        m_worker = nullptr;
        return;
    }
    if (m_desk != nullptr) {
        m_desk->Release();
        m_desk = nullptr;
    }
    m_desk = new COperateWnd;
    if (m_desk->FromString(pieces[1]) != 0) {
        m_desk->Release();
        m_desk = nullptr;
    }
    NotifyEvent(CALLER_EVENT_LOGIN);
    SendString("/Cmd GetMessage /Style CallMsg");
    CancelLoginPause();
    if (m_deferLoginPause) {
        m_loginPauseTimer = CEventLoop::Current().SetTimer(kLoginRequestPauseMs, [this] {
            CancelLoginPause();
            RequestQueuesAfterLogin();
        });
        if (m_loginPauseTimer != 0) {
            return;
        }
        // Without a timer the pause blocks, as by default.
    }
    Sleep(kLoginRequestPauseMs);
    RequestQueuesAfterLogin();
}

void CCaller::RequestQueuesAfterLogin() {
    SendString(m_virtual ? "/Cmd GetMessage /Style Queues /State WithClient"
                         : "/Cmd GetMessage /Style Queues");
}

void CCaller::CancelLoginPause() {
    if (m_loginPauseTimer != 0) {
        CEventLoop::Current().KillTimer(m_loginPauseTimer);
        m_loginPauseTimer = 0;
    }
}
