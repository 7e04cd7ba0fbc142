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
    m_callers->AddObserver(this);
}

CCallerSocket::~CCallerSocket() {
    m_callers->RemoveObserver(this);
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

// The caller's node comes from the index when the index knows it (its address is current), so
// that a host with thousands of callers does not walk the list for every caller that leaves.
void CCallerSocket::RemoveCall(CCaller* caller) {
    if (caller == nullptr) {
        return;
    }
    if (RoutesCurrent()) {
        const auto routes = m_routes.find(caller->PhyAddr().Str());
        if (routes != m_routes.end()) {
            for (const Route& route : routes->second) {
                if (route.caller == caller && m_callers->GetAt(route.node) == caller) {
                    m_callers->RemoveAt(route.node);
                    return;
                }
            }
        }
    }
    POSITION pos = m_callers->Find(caller);
    if (pos != nullptr) {
        m_callers->RemoveAt(pos);
    }
}

bool CCallerSocket::RoutesCurrent() const {
    return m_routesBuilt && m_routesAddressChanges == CCaller::GetAddressChangeCount();
}

CCaller* CCallerSocket::GetCaller(const CString& phyAddr) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0 || !RoutesCurrent()) {
            BuildRoutes();
        }
        const auto routes = m_routes.find(phyAddr.Str());
        if (routes == m_routes.end()) {
            return nullptr;
        }
        const Route& first = routes->second.front();
        if (m_callers->GetAt(first.node) == first.caller) {
            return first.caller;
        }
    }
    return nullptr;
}

void CCallerSocket::BuildRoutes() {
    m_routes.clear();
    m_nodeAddresses.clear();
    for (POSITION pos = m_callers->GetHeadPosition(); pos != nullptr;) {
        const POSITION node = pos;
        auto* caller = static_cast<CCaller*>(m_callers->GetNext(pos));
        if (caller == nullptr) {
            continue;
        }
        const std::string& address = caller->PhyAddr().Str();
        m_routes[address].push_back(Route{node, caller});
        m_nodeAddresses.emplace(node, address);
    }
    m_routesBuilt = true;
    m_routesAddressChanges = CCaller::GetAddressChangeCount();
}

// While an address changed and the index waits to be built again, the changes of the list are
// left to that build.
void CCallerSocket::OnInserted(const CPtrList&, POSITION node) {
    if (!RoutesCurrent()) {
        return;
    }
    auto* caller = static_cast<CCaller*>(m_callers->GetAt(node));
    if (caller == nullptr) {
        return;
    }
    const std::string& address = caller->PhyAddr().Str();
    std::vector<Route>& routes = m_routes[address];
    routes.push_back(Route{node, caller});
    m_nodeAddresses.emplace(node, address);
    if (routes.size() > 1) {
        OrderRoutes(routes);
    }
}

void CCallerSocket::OnRemoving(const CPtrList&, POSITION node) {
    if (!RoutesCurrent()) {
        return;
    }
    const auto indexed = m_nodeAddresses.find(node);
    if (indexed == m_nodeAddresses.end()) {
        return;
    }
    const auto routes = m_routes.find(indexed->second);
    if (routes != m_routes.end()) {
        std::vector<Route>& list = routes->second;
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->node == node) {
                list.erase(it);
                break;
            }
        }
        if (list.empty()) {
            m_routes.erase(routes);
        }
    }
    m_nodeAddresses.erase(indexed);
}

void CCallerSocket::OnCleared(const CPtrList&) {
    m_routes.clear();
    m_nodeAddresses.clear();
}

void CCallerSocket::OrderRoutes(std::vector<Route>& routes) const {
    std::vector<Route> ordered;
    ordered.reserve(routes.size());
    for (POSITION pos = m_callers->GetHeadPosition();
         pos != nullptr && ordered.size() < routes.size();) {
        const POSITION node = pos;
        m_callers->GetNext(pos);
        for (const Route& route : routes) {
            if (route.node == node) {
                ordered.push_back(route);
                break;
            }
        }
    }
    routes.swap(ordered);
}
