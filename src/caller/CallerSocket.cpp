// The shared connection: the routing field on every text, the routing of received texts to the
// callers of the list, and the end of the connection.
#include "caller/CallerSocket.h"

#include "caller/Caller.h"
#include "caller/Notifications.h"
#include "platform/ScratchString.h"
#include "text/MessageText.h"

namespace {

// The routing key with the space that follows it.
const char kRoutingPrefix[] = "/CallerAddr ";
constexpr int kRoutingPrefixLength = sizeof kRoutingPrefix - 1;

}  // namespace

CCallerSocket::CCallerSocket(CPtrList* callers) : m_callers(callers) {
    for (POSITION pos = m_callers->GetHeadPosition(); pos != nullptr;) {
        static_cast<CCaller*>(m_callers->GetNext(pos))->SetSocket(this);
    }
}

CCallerSocket::~CCallerSocket() {
    for (POSITION pos = m_callers->GetHeadPosition(); pos != nullptr;) {
        auto* caller = static_cast<CCaller*>(m_callers->GetNext(pos));
        if (caller->GetSocket() == this) {
            caller->SetSocket(nullptr);
        }
    }
}

void CCallerSocket::OnConnect(int error) {
    if (error == 0) {
        m_connected = 1;
    }
    CStrSocket::OnConnect(error);
}

// A caller may release itself, and so leave the list, while it is told; the next entry is taken
// before each call.
void CCallerSocket::OnClose(int error) {
    for (POSITION pos = m_callers->GetHeadPosition(); pos != nullptr;) {
        static_cast<CCaller*>(m_callers->GetNext(pos))->OnDisconnect(this);
    }
    ShutDown(SD_BOTH);
    Close();
    CStrSocket::OnClose(error);
    delete this;
}

// The address stands escaped on the wire (see SendString), so the payload starts right after the
// routing prefix and the escaped address; it keeps the separating space, which no handler minds.
DWORD CCallerSocket::OnProcess(const CString& text) {
    const CString address = GetStrValue(text, kRoutingPrefix);
    CCaller* caller = GetCaller(address);
    if (caller == nullptr) {
        return RESULT_NO_CALLER;
    }
    const auto start = static_cast<size_t>(kRoutingPrefixLength + EscapedLength(address));
    // A scratch string: steady traffic allocates nothing for the payload. It is the thread's, not
    // the socket's: a handler may delete the socket.
    CScratchString payload;
    if (start < text.Str().size()) {
        payload->Str().assign(text.Str(), start, std::string::npos);
    }
    return caller->OnData(*payload);
}

DWORD CCallerSocket::SendString(const CString& text, const CString& phyAddr) {
    return CStrSocket::SendString(kRoutingPrefix + EscapeValue(phyAddr) + " " + text);
}

void CCallerSocket::RemoveCall(CCaller* caller) {
    if (caller == nullptr) {
        return;
    }
    POSITION pos = m_callers->Find(caller);
    if (pos != nullptr) {
        m_callers->RemoveAt(pos);
    }
}

// A hit is checked against its node, so that a caller written into the list through a reference
// (which the list does not count as a change) is never returned after it left; a miss walks the
// list, so that no such caller is missed.
CCaller* CCallerSocket::GetCaller(const CString& phyAddr) {
    if (!m_routesBuilt || m_routesListChanges != m_callers->GetChangeCount() ||
        m_routesAddressChanges != CCaller::GetAddressChangeCount()) {
        BuildRoutes();
    }
    const auto route = m_routes.find(phyAddr.Str());
    if (route != m_routes.end() && m_callers->GetAt(route->second.node) == route->second.caller) {
        return route->second.caller;
    }
    return FindCaller(phyAddr);
}

CCaller* CCallerSocket::FindCaller(const CString& phyAddr) const {
    for (POSITION pos = m_callers->GetHeadPosition(); pos != nullptr;) {
        auto* caller = static_cast<CCaller*>(m_callers->GetNext(pos));
        if (caller->PhyAddr() == phyAddr) {
            return caller;
        }
    }
    return nullptr;
}

// emplace keeps the entry already there, so each address maps to its first caller.
void CCallerSocket::BuildRoutes() {
    m_routes.clear();
    for (POSITION pos = m_callers->GetHeadPosition(); pos != nullptr;) {
        const POSITION node = pos;
        auto* caller = static_cast<CCaller*>(m_callers->GetNext(pos));
        m_routes.emplace(caller->PhyAddr().Str(), Route{node, caller});
    }
    m_routesBuilt = true;
    m_routesListChanges = m_callers->GetChangeCount();
    m_routesAddressChanges = CCaller::GetAddressChangeCount();
}
