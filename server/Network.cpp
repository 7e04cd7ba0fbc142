#include "Network.h"

#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "siblings/ferrule/StrSocket.h"

namespace qserver {

class NetworkServer::Listener : public CAsyncSocket {
public:
    explicit Listener(NetworkServer& owner) : m_owner(owner) {}
    void OnAccept(int error) override {
        if (error == 0) {
            m_owner.OnAccept();
        }
    }

private:
    NetworkServer& m_owner;
};

class NetworkServer::Connection : public CStrSocket {
public:
    Connection(NetworkServer& owner, int id) : m_owner(owner), m_id(id) {}
    DWORD OnProcess(const CString& text) override {
        if (!m_dropping) {
            m_owner.OnReceived(m_id, text.Str());
        }
        return 0;
    }
    void OnClose(int error) override {
        CStrSocket::OnClose(error);
        m_owner.OnClosed(m_id);
    }
    bool m_dropping = false;

private:
    NetworkServer& m_owner;
    int m_id;
};

NetworkServer::NetworkServer(const Limits& limits) : m_limits(limits) {}

NetworkServer::~NetworkServer() {
    *m_alive = false;
    CloseAll();
}

bool NetworkServer::Listen(const std::string& address, UINT port) {
    m_listener = std::make_unique<Listener>(*this);
    if (!m_listener->Create(port, address.c_str()) || !m_listener->Listen()) {
        m_listener.reset();
        return false;
    }
    return true;
}

UINT NetworkServer::Port() const {
    CString address;
    UINT port = 0;
    if (m_listener) {
        m_listener->GetSockName(address, port);
    }
    return port;
}

void NetworkServer::OnAccept() {
    for (;;) {
        if (m_connections.size() >= m_limits.connections) {
            CAsyncSocket refused;
            if (!m_listener->Accept(refused)) {
                return;
            }
            refused.Close();
            continue;
        }
        const int id = m_nextId++;
        auto connection = std::make_unique<Connection>(*this, id);
        connection->SetMaxTextLength(m_limits.maxTextBytes);
        connection->SetMaxSendQueue(m_limits.maxSendQueueBytes);
        if (!m_listener->Accept(*connection)) {
            return;
        }
        m_connections[id] = std::move(connection);
    }
}

void NetworkServer::OnReceived(int id, const std::string& text) {
    if (m_core) {
        m_core->OnText(id, text);
    }
}

void NetworkServer::OnClosed(int id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    // The socket is inside its own notification: it is deleted on a later loop turn.
    Connection* closed = it->second.release();
    m_connections.erase(it);
    closed->m_dropping = true;
    CEventLoop::Current().Post([closed] { delete closed; });
    if (m_core) {
        m_core->OnDisconnect(id);
    }
}

void NetworkServer::Send(int connection, const std::string& text) {
    auto it = m_connections.find(connection);
    if (it == m_connections.end() || it->second->m_dropping) {
        return;
    }
    if (it->second->SendString(CString(text)) != 0) {
        Drop(connection);
    }
}

void NetworkServer::Drop(int id) {
    m_connections[id]->m_dropping = true;
    std::weak_ptr<bool> alive = m_alive;
    CEventLoop::Current().Post([this, alive, id] {
        if (!alive.expired() && *alive.lock()) {
            Remove(id);
        }
    });
}

void NetworkServer::Remove(int id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    it->second->Close();
    m_connections.erase(it);
    if (m_core) {
        m_core->OnDisconnect(id);
    }
}

size_t NetworkServer::PendingBytes() const {
    size_t bytes = 0;
    for (const auto& entry : m_connections) {
        bytes += entry.second->GetSendQueueSize();
    }
    return bytes;
}

void NetworkServer::CloseAll() {
    m_listener.reset();
    m_connections.clear();
}

}  // namespace qserver
