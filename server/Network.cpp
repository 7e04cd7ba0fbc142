/*
 * Carries texts between the sockets and the protocol core. The listener accepts connections into a
 * map by id; a text received goes from Connection through OnReceived to the core, whose answers
 * come back through Send. Answers given while a Gathering lasts are held per connection and
 * written together when the outermost one ends. A connection that cannot take a text is only
 * marked and removed on a later loop turn, so the core is not re-entered while it is still
 * sending. Everything runs on one event loop, with no locks.
 */
#include "Network.h"

#include <cstdio>
#include <cstring>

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

// While one lasts, the server's texts wait in their connections' send queues; the end of the
// outermost writes them.
class NetworkServer::Gathering {
public:
    // Counts rather than flags, because scopes nest: a close reported inside a receive raises the
    // count from 1 to 2, and only the drop back to 0 writes the held texts.
    explicit Gathering(NetworkServer& owner) : m_owner(owner) { ++m_owner.m_gatherings; }
    ~Gathering() {
        if (--m_owner.m_gatherings == 0) {
            m_owner.WriteGathered();
        }
    }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

private:
    NetworkServer& m_owner;
};

// One accepted socket, known to the owner by its id alone. The owner may take it out of the map
// during a notification, so the base class handles each notification first and the owner is told
// last.
class NetworkServer::Connection : public CStrSocket {
public:
    Connection(NetworkServer& owner, int id) : m_owner(owner), m_id(id) {}
    void OnConnect(int error) override {
        CStrSocket::OnConnect(error);
        if (error != 0) {
            m_owner.OnRefused(m_id, error);
        }
    }
    void OnReceive(int error) override {
        // Spans the whole receive, so the answers to all texts it delivers, to whichever
        // connection they go, are written together at its end.
        Gathering gathering(m_owner);
        CStrSocket::OnReceive(error);
    }
    DWORD OnProcess(const CString& text) override {
        // Once a connection is being dropped, texts it still delivers must not reach the core,
        // which may already have been told that it is gone.
        if (!m_dropping) {
            m_owner.OnReceived(m_id, text.Str());
        }
        return 0;
    }
    void OnClose(int error) override {
        Gathering gathering(m_owner);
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

// On failure the listener is discarded, so Port() gives 0 and nothing is accepted. Given port 0,
// the system picks a free one, which Port() then reads from the socket.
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

// Applies to connections accepted from now on, since OnAccept hands the context to each new
// socket; those already open keep what they have.
void NetworkServer::SetTls(std::shared_ptr<CTlsServerContext> context, bool required,
                           UINT handshakeTimeoutMs) {
    m_tls = std::move(context);
    m_tlsRequired = required;
    m_tlsHandshakeTimeoutMs = handshakeTimeoutMs;
}

void NetworkServer::OnAccept() {
    // Accepts until nothing is left to accept, as one notification may stand for several
    // connections.
    for (;;) {
        // At the limit a connection is still accepted, then closed at once: with a limit of 64,
        // the 65th peer sees a close instead of waiting unanswered in the backlog.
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
        // The limits and TLS are set before Accept, so that they hold from the first byte.
        connection->SetMaxTextLength(m_limits.maxTextBytes);
        connection->SetMaxSendQueue(m_limits.maxSendQueueBytes);
        if (m_tls) {
            connection->SetTlsServer(m_tls, m_tlsRequired, m_tlsHandshakeTimeoutMs);
        }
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
    // The object outlives its map entry by a loop turn; the mark keeps late texts from the core.
    // As the entry is already erased, whatever the core sends to this id during OnDisconnect is
    // ignored.
    closed->m_dropping = true;
    CEventLoop::Current().Post([closed] { delete closed; });
    if (m_core) {
        m_core->OnDisconnect(id);
    }
}

void NetworkServer::OnRefused(int id, int error) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    // The peer's address and the TLS error are read before release(), which leaves the map entry
    // null.
    CString address;
    UINT port = 0;
    it->second->GetPeerName(address, port);
    const std::string reason = it->second->GetTlsError();
    std::fprintf(stderr, "varnet-qserver: refused the connection from %s:%u: %s (%s)\n",
                 address.Str().c_str(), port, reason.c_str(), std::strerror(error));
    // The socket is inside its own notification: it is deleted on a later loop turn.
    Connection* refused = it->second.release();
    m_connections.erase(it);
    refused->m_dropping = true;
    CEventLoop::Current().Post([refused] { delete refused; });
}

void NetworkServer::Send(int connection, const std::string& text) {
    auto it = m_connections.find(connection);
    if (it == m_connections.end() || it->second->m_dropping) {
        return;
    }
    Connection& target = *it->second;
    // The first text in a gathering starts the hold and lists the connection; later ones find it
    // holding, so each id is listed once per hold.
    if (m_gatherings > 0 && !target.IsHoldingWrites()) {
        target.HoldWrites();
        m_held.push_back(connection);
    }
    if (target.SendString(CString(text)) != 0) {
        Drop(connection);
    }
}

void NetworkServer::WriteGathered() {
    // Neither a release nor a drop calls back (a failed write's close is reported on a later
    // turn), so the list does not change while it is walked.
    for (const int id : m_held) {
        // A connection closed meanwhile is gone and gets nothing more. One being dropped still
        // gets what it gathered before the text that dropped it, as it would have without the
        // hold; nothing after that text was gathered.
        auto it = m_connections.find(id);
        if (it != m_connections.end() && it->second->ReleaseWrites() != 0) {
            Drop(id);
        }
    }
    m_held.clear();
}

// REQUIRES: id is in the map. Being marked, the connection gets no further texts. A second Drop of
// the same id is harmless, as Remove ignores an id it no longer finds.
void NetworkServer::Drop(int id) {
    m_connections[id]->m_dropping = true;
    // The posted task may run after the server is destroyed; the flag tells it so before it
    // touches this.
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
    // Logging off this connection's callers can send texts to others; they are gathered and
    // written when this scope ends, after the entry is gone.
    Gathering gathering(*this);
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

// Counts open connections only, so the total falls when one closes.
uint64_t NetworkServer::WriteCount() const {
    uint64_t writes = 0;
    for (const auto& entry : m_connections) {
        writes += entry.second->GetWriteCount();
    }
    return writes;
}

// The core gets no OnDisconnect from here.
void NetworkServer::CloseAll() {
    m_listener.reset();
    m_connections.clear();
}

}  // namespace qserver
