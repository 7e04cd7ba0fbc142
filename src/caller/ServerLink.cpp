// The caller's side of the shared connection: the single door of every command, and the end of
// the caller's use of the connection.
#include "caller/Caller.h"
#include "caller/CallerSocket.h"
#include "text/MessageText.h"

DWORD CCaller::SendString(const CString& text) {
    if (!IsConnect()) {
        return RESULT_NOT_CONNECTED;
    }
    // Shown before the gate, so that the host also sees what is withheld.
    NotifyText(text);
    const CString command = GetStrValue(text, "/Cmd");
    if (m_autoLogin && !IsLogin() && command != "Login" && command != "LogOff") {
        m_socket->SendString("/Cmd GetMessage/Style LoginInfo", m_phyAddr);
        return RESULT_REFUSED;
    }
    return m_socket->SendString(text, m_phyAddr);
}

DWORD CCaller::OnDisconnect(CCallerSocket* socket) {
    if (m_socket == nullptr || socket != m_socket) {
        return RESULT_DONE;
    }
    ReleaseLogin();
    if (m_hwnd != nullptr && m_virtual) {
        SendMessageA(m_hwnd, NotifyDisconnected, 0, reinterpret_cast<LPARAM>(this));
        m_socket = nullptr;
        return RESULT_OK;
    }
    Release();
    return RESULT_OK;
}

// A caller that the log-off releases leaves the socket's caller list first, or the socket would
// route texts to it afterwards; a virtual caller stays in the list.
void CCaller::Disconnect() {
    if (!m_virtual && m_socket != nullptr) {
        m_socket->RemoveCall(this);
    }
    m_socket = nullptr;
    LogOff();
}
