/*
 * Accepts TCP connections on the current thread's event loop, carries their texts to the core and
 * the core's texts back, and enforces the limits on count, time and waiting bytes. A read reaches
 * the core through Connection::OnReceive, OnProcess and OnReceived; answers come back through
 * SendParts, which parks them while a Gathering is open. Connections are named by id and looked up
 * in m_connections at each use, because one may vanish between two steps. Closing has two stages:
 * m_dropping silences a connection at once, and a task posted to the loop removes it later,
 * outside its own notification. Unless all connections are closed together, Forget keeps the
 * per-host counts in step with the map.
 */
#include "network/NetworkServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/Log.h"
#include "base/SteadyClock.h"
#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "siblings/ferrule/StrSocket.h"

namespace qserver {
// Passes the listening socket's notifications on to the server. One that carries an error is
// ignored, and the listener stays open.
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
    explicit Gathering(NetworkServer& owner) : m_owner(owner) { ++m_owner.m_gatherings; }
    ~Gathering() {
        // Scopes nest: Remove opens one inside a caller's, the count goes 1, 2, 1, and nothing is
        // written until it reaches 0. The count is already 0 when WriteGathered runs, so a send
        // made from then on is no longer held.
        if (--m_owner.m_gatherings == 0) {
            m_owner.WriteGathered();
        }
    }
    Gathering(const Gathering&) = delete;
    Gathering& operator=(const Gathering&) = delete;

private:
    NetworkServer& m_owner;
};

// One accepted peer. Its notifications run on the socket's own stack, so nothing they call may
// delete the object: OnClosed and OnRefused take it out of the map and post the deletion instead.
class NetworkServer::Connection : public CStrSocket {
public:
    Connection(NetworkServer& owner, int id) : m_owner(owner), m_id(id) {}
    int Id() const { return m_id; }
    // A server socket with TLS calls it when its handshake ended, or when it found its peer
    // plain where plain desks are served.
    void OnConnect(int error) override {
        CStrSocket::OnConnect(error);
        if (error != 0) {
            m_owner.OnRefused(m_id, error);
        } else {
            Log(LogLevel::Info, "connection_ready", Log::Bounded{})
                .Add("conn", m_id)
                .Add("peer", m_peer)
                .Add("transport", Transport());
        }
    }
    const char* Transport() const { return IsTls() ? "tls" : "plain"; }
    void OnReceive(int error) override {
        // Declared before the read so that it ends after the last text of the read was handled. It
        // refers to the server, not to this connection, which may have left the map by then.
        Gathering gathering(m_owner);
        m_owner.JoinTurn();
        CStrSocket::OnReceive(error);
    }
    DWORD OnProcess(const CString& text) override {
        // Received texts alone move this time; what the server sends does not keep a connection
        // from its idle timeout.
        m_lastText = SteadyMs();
        // One read can bring several texts. When handling the first gets the connection dropped,
        // the rest still arrive here and must not reach the core.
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
    // Set once and never cleared. From then on received texts are ignored, sends return early, and
    // the sweep, MakeRoom and the byte bound pass the connection over, though it may stay in the
    // map until its posted removal.
    bool m_dropping = false;
    // Hygiene: who it is from and when it last proved itself alive.
    std::string m_peerHost;
    std::string m_peer;  // "host:port"
    // In SteadyMs milliseconds, like m_lastText. Both start at the accept, so a peer that never
    // sends a text still runs into the idle timeout.
    int64_t m_openedAt = 0;
    int64_t m_lastText = 0;
    bool m_authenticated = false;

private:
    NetworkServer& m_owner;
    int m_id;
};

NetworkServer::NetworkServer(const Limits& limits, const NetworkConfig& network)
    : m_limits(limits), m_network(network) {
    // ValidateConfig has checked every range.
    for (const std::string& text : network.deskNetworks) {
        AddressRange range;
        if (range.Parse(text)) {
            m_deskNetworks.push_back(range);
        }
    }
}

// Tasks posted by Drop and JoinTurn may still be queued in the loop. They hold a weak pointer to
// this flag and return when it is false or gone, so they do not touch the destroyed server.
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
    // The sweep runs a few times per shortest timeout, so that a connection is closed at most a
    // quarter late (and at most a second).
    unsigned shortest = 0;
    // A timeout of 0 is switched off and does not count. With 2 and 60 seconds the shortest is 2
    // and the sweep runs each 500 ms; with 10 and 60 it would be 2500 ms, cut to 1000.
    for (const unsigned seconds : {m_network.loginTimeoutSeconds, m_network.idleTimeoutSeconds}) {
        if (seconds > 0 && (shortest == 0 || seconds < shortest)) {
            shortest = seconds;
        }
    }
    // Listening again while the timer runs keeps that timer instead of adding a second one.
    if (shortest > 0 && m_sweepTimer == 0) {
        m_sweepTimer =
            CEventLoop::Current().SetTimer(std::min(shortest * 250u, 1000u), [this] { Sweep(); });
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

std::string NetworkServer::Address() const {
    CString address;
    UINT port = 0;
    if (m_listener) {
        m_listener->GetSockName(address, port);
    }
    return address.Str();
}

void NetworkServer::SetTls(std::shared_ptr<CTlsServerContext> context, bool required,
                           UINT handshakeTimeoutMs) {
    m_tls = std::move(context);
    m_tlsRequired = required;
    m_tlsHandshakeTimeoutMs = handshakeTimeoutMs;
}

void NetworkServer::OnAccept() {
    // Takes connections until Accept has no more to give. The attempt that fails has used up an id
    // too, so ids rise with gaps.
    for (;;) {
        const int id = m_nextId++;
        auto connection = std::make_unique<Connection>(*this, id);
        connection->SetMaxTextLength(m_limits.maxTextBytes);
        connection->SetMaxSendQueue(m_limits.maxSendQueueBytes);
        if (m_tls) {
            connection->SetTlsServer(m_tls, m_tlsRequired, m_tlsHandshakeTimeoutMs);
        }
        if (!m_listener->Accept(*connection)) {
            return;
        }
        CString host;
        UINT port = 0;
        connection->GetPeerName(host, port);
        connection->m_peerHost = host.Str();
        // An IPv6 host contains colons and gets brackets to set off the port: "::1" with port 5000
        // becomes "[::1]:5000".
        connection->m_peer = (connection->m_peerHost.find(':') != std::string::npos
                                  ? "[" + connection->m_peerHost + "]"
                                  : connection->m_peerHost) +
                             ":" + std::to_string(port);
        std::string refusal = Refusal(connection->m_peerHost);
        // The first answer came from a full table, which hides the other rules. After an eviction
        // the table and perhaps the peer's count are smaller, so the question is asked again and
        // the per-peer and reserved rules get their say.
        if (m_connections.size() >= m_limits.connections && MakeRoom(connection->m_peer)) {
            refusal = Refusal(connection->m_peerHost);
        }
        if (!refusal.empty()) {
            Log(LogLevel::Warn, "connection_refused", Log::Bounded{})
                .Add("peer", connection->m_peer)
                .Add("reason", refusal);
            // The refused connection was never counted or put in the map, and the core has not
            // heard of it, so there is nothing to undo.
            connection->Close();
            continue;
        }
        connection->m_openedAt = connection->m_lastText = SteadyMs();
        ++m_perPeer[connection->m_peerHost];
        // Copied because the move into the map below leaves the local pointer empty, and the core
        // may close the connection while it still reads the name.
        const std::string peerHost = connection->m_peerHost;
        // With TLS the transport is known when the handshake ends (connection_ready).
        Log(LogLevel::Info, "connection_opened", Log::Bounded{})
            .Add("conn", id)
            .Add("peer", connection->m_peer)
            .Add("transport", m_tls ? "handshake" : "plain");
        // In the map before the core is told, so that a text the core sends from OnConnect finds
        // its connection.
        m_connections[id] = std::move(connection);
        if (m_core) {
            m_core->OnConnect(id, peerHost, port);
        }
    }
}

// The order of the rules matters. A full table refuses desks too; a desk network then skips the
// other two rules. With 100 connections and 10 reserved, an outside peer is refused once 90 are
// open, while a desk is taken up to the 100th. The subtraction relies on the reserved number not
// exceeding the total.
std::string NetworkServer::Refusal(const std::string& peerHost) const {
    const size_t open = m_connections.size();
    if (open >= m_limits.connections) {
        return "all " + std::to_string(m_limits.connections) + " connections are in use";
    }
    if (std::any_of(m_deskNetworks.begin(), m_deskNetworks.end(),
                    [&](const AddressRange& range) { return range.Contains(peerHost); })) {
        return {};  // a desk network: many desks may share one address (a NAT, a terminal host)
    }
    auto counted = m_perPeer.find(peerHost);
    if (counted != m_perPeer.end() && counted->second >= m_network.connectionsPerPeer) {
        return "the peer holds " + std::to_string(counted->second) + " connections already";
    }
    if (open >= m_limits.connections - m_network.reservedConnections) {
        return "only the connections reserved for the desk networks are left";
    }
    return {};
}

bool NetworkServer::MakeRoom(const std::string& forPeer) {
    const Connection* oldest = nullptr;
    for (const auto& entry : m_connections) {
        const Connection& candidate = *entry.second;
        // Those being dropped are passed over, as their removal is already posted. When two opened
        // in the same millisecond the lower id goes, because the map is walked in id order and the
        // comparison is strict.
        if (!candidate.m_dropping && !candidate.m_authenticated &&
            (!oldest || candidate.m_openedAt < oldest->m_openedAt)) {
            oldest = &candidate;
        }
    }
    if (!oldest) {
        return false;
    }
    // Logged before Remove, which deletes the connection that oldest points to.
    Log(LogLevel::Warn, "connection_evicted", Log::Bounded{})
        .Add("conn", oldest->Id())
        .Add("peer", oldest->m_peer)
        .Add("reason", "all " + std::to_string(m_limits.connections) +
                           " connections are in use; it has not logged in, the oldest of those")
        .Add("for", forPeer);
    // Not inside the evicted socket's own notification (this is the listener's): it may close now.
    Remove(oldest->Id());
    return true;
}

void NetworkServer::Authenticated(int connection) {
    auto it = m_connections.find(connection);
    if (it != m_connections.end()) {
        // From here on the log-in timeout no longer applies and MakeRoom does not pick this
        // connection; the idle timeout still holds.
        it->second->m_authenticated = true;
    }
}

std::string NetworkServer::Transport(int connection) const {
    auto it = m_connections.find(connection);
    return it == m_connections.end() ? std::string() : it->second->Transport();
}

void NetworkServer::Sweep() {
    const int64_t now = SteadyMs();
    const int64_t login = int64_t(m_network.loginTimeoutSeconds) * 1000;
    const int64_t idle = int64_t(m_network.idleTimeoutSeconds) * 1000;
    // Collected first, so that the map is not being walked while the core is called. The log-in
    // test comes first and looks at the opening time, so texts sent before logging in do not
    // extend it: opened at 5000 ms with a 10 second limit, a connection expires at the first sweep
    // from 15000 on.
    std::vector<std::pair<int, const char*>> expired;
    for (const auto& [id, connection] : m_connections) {
        if (connection->m_dropping) {
            continue;
        }
        if (login > 0 && !connection->m_authenticated && now - connection->m_openedAt >= login) {
            expired.emplace_back(id, "log-in");
        } else if (idle > 0 && now - connection->m_lastText >= idle) {
            expired.emplace_back(id, "idle");
        }
    }
    if (expired.empty()) {
        return;
    }
    Gathering gathering(*this);
    for (const auto& [id, what] : expired) {
        Log(LogLevel::Warn, "connection_timeout", Log::Bounded{})
            .Add("conn", id)
            .Add("peer", m_connections[id]->m_peer)
            .Add("timeout", what);
        if (m_core) {
            // Must come before Drop, since SendParts discards texts for a connection being
            // dropped. What the core sends here is held and written when the Gathering ends, ahead
            // of the posted removal.
            m_core->OnTimeout(id, what);
        }
        Drop(id);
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
    Forget(*it->second);
    // The socket is inside its own notification: it is deleted on a later loop turn.
    Connection* closed = it->second.release();
    m_connections.erase(it);
    // The object outlives its map entry until the posted task runs. The flag keeps texts still
    // coming out of its current read away from the core.
    closed->m_dropping = true;
    CEventLoop::Current().Post([closed] { delete closed; });
    if (m_core) {
        // Told after the entry is gone, so anything the core still sends to this id is ignored.
        m_core->OnDisconnect(id);
    }
}

void NetworkServer::Gathered(const std::function<void()>& work) {
    Gathering gathering(*this);
    work();
}

void NetworkServer::JoinTurn() {
    if (m_turnOpen || !m_core) {
        return;
    }
    // Set before BeginTurn, so that a nested call returns at once. Later reads of the same loop
    // turn find it set and share the turn.
    m_turnOpen = true;
    m_core->BeginTurn();
    // Posted tasks run after every notification of the loop's turn.
    std::weak_ptr<bool> alive = m_alive;
    CEventLoop::Current().Post([this, alive] {
        if (alive.expired() || !*alive.lock()) {
            return;
        }
        // Cleared before EndTurn, so that a JoinTurn made from within it opens a new turn with an
        // end of its own instead of joining the one being finished.
        m_turnOpen = false;
        Gathering gathering(*this);
        if (m_core) {
            m_core->EndTurn();
        }
    });
}

void NetworkServer::OnRefused(int id, int error) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    // Rate-bounded like every refusal: a peer can fail handshakes as fast as it connects.
    Log(LogLevel::Warn, "tls_refused", Log::Bounded{})
        .Add("conn", id)
        .Add("peer", it->second->m_peer)
        .Add("reason", it->second->GetTlsError() + " (" + std::strerror(error) + ")");
    Forget(*it->second);
    // The socket is inside its own notification: it is deleted on a later loop turn.
    Connection* refused = it->second.release();
    m_connections.erase(it);
    refused->m_dropping = true;
    CEventLoop::Current().Post([refused] { delete refused; });
    if (m_core) {
        m_core->OnDisconnect(id);  // it knew the connection's peer only
    }
}

void NetworkServer::Send(int connection, const std::string& text) {
    SendParts(connection, {}, text);
}

void NetworkServer::SendParts(int connection, std::string_view route, std::string_view body) {
    auto it = m_connections.find(connection);
    if (it == m_connections.end() || it->second->m_dropping) {
        return;
    }
    Connection& target = *it->second;
    // The hold is taken at the first text of a gathering. Later ones find it in place, so the id
    // enters m_held once.
    if (m_gatherings > 0 && !target.IsHoldingWrites()) {
        target.HoldWrites();
        m_held.push_back(connection);
    }
    const DWORD error = target.SendParts(route, body);
    if (error != 0) {
        const std::string why =
            error == ENOBUFS ? "it does not read (" + std::to_string(target.GetSendQueueSize()) +
                                   " bytes wait for it)"
            : error == EMSGSIZE ? "a text for it is longer than limits.maxTextBytes"
                                : std::string("a write failed (") + std::strerror(int(error)) + ")";
        Log(LogLevel::Warn, "connection_dropped", Log::Bounded{})
            .Add("conn", connection)
            .Add("peer", target.m_peer)
            .Add("reason", why);
        // Only marks the connection and posts its removal, so the core is not called back with
        // OnDisconnect in the middle of its own send.
        Drop(connection);
        return;
    }
    // The estimate grows with each send and does not shrink when bytes are written. With a bound
    // of 1000, sends adding up to 1001 trigger a real count; if that finds 200 waiting, the
    // estimate goes on from 200 and nobody is closed.
    m_pendingEstimate += route.size() + body.size() + 4;
    if (m_pendingEstimate > m_limits.maxPendingBytes) {
        BoundPendingBytes();
    }
}

void NetworkServer::BoundPendingBytes() {
    std::vector<std::pair<size_t, int>> waiting;  // (bytes, connection)
    size_t total = 0;
    for (const auto& [id, connection] : m_connections) {
        // Connections being dropped are left out: their bytes go with them, and counting them
        // would cost further connections their place.
        if (!connection->m_dropping) {
            const size_t bytes = connection->GetSendQueueSize();
            total += bytes;
            waiting.emplace_back(bytes, id);
        }
    }
    m_pendingEstimate = total;
    if (total <= m_limits.maxPendingBytes) {
        return;
    }
    // Largest first, so that few connections are closed. With a bound of 100 and queues of 70, 50
    // and 10, the total is 130; dropping the 70 leaves 60 and the other two stay.
    std::sort(waiting.begin(), waiting.end(), std::greater<>());
    for (const auto& [bytes, id] : waiting) {
        if (total <= m_limits.maxPendingBytes) {
            break;
        }
        Log(LogLevel::Warn, "connection_dropped", Log::Bounded{})
            .Add("conn", id)
            .Add("peer", m_connections[id]->m_peer)
            .Add("reason", "the send queues are full")
            .Add("bytes", bytes)
            .Add("total", total)
            .Add("limit", m_limits.maxPendingBytes);
        total -= bytes;
        Drop(id);
    }
    m_pendingEstimate = total;
}

void NetworkServer::WriteGathered() {
    // Neither a release nor a drop calls back (a failed write's close is reported on a later
    // turn), so the list does not change while it is walked.
    for (const int id : m_held) {
        // A connection closed meanwhile is gone and gets nothing more. One being dropped still
        // gets what it gathered before the text that dropped it, as it would have without the
        // hold; nothing after that text was gathered.
        auto it = m_connections.find(id);
        // A nonzero result is a failed write. The connection may already be dropping, in which
        // case the second Drop changes nothing.
        if (it != m_connections.end() && it->second->ReleaseWrites() != 0) {
            Drop(id);
        }
    }
    m_held.clear();
}

// The id must be in the map, as the lookup here does not check. The task carries the id and not a
// pointer, because the peer may close first; Remove then finds nothing and returns, as it does
// after a second Drop.
void NetworkServer::Drop(int id) {
    m_connections[id]->m_dropping = true;
    std::weak_ptr<bool> alive = m_alive;
    CEventLoop::Current().Post([this, alive, id] {
        if (!alive.expired() && *alive.lock()) {
            Remove(id);
        }
    });
}

// Deletes the socket right away, so it must not be reached from that socket's own notification.
// The Gathering collects what the core sends to other connections on hearing of the end.
void NetworkServer::Remove(int id) {
    auto it = m_connections.find(id);
    if (it == m_connections.end()) {
        return;
    }
    Gathering gathering(*this);
    Forget(*it->second);
    it->second->Close();
    m_connections.erase(it);
    if (m_core) {
        m_core->OnDisconnect(id);
    }
}

// Counts connections being dropped as well, unlike BoundPendingBytes, until they are removed.
size_t NetworkServer::PendingBytes() const {
    size_t bytes = 0;
    for (const auto& entry : m_connections) {
        bytes += entry.second->GetSendQueueSize();
    }
    return bytes;
}

// The sum can fall, since a closed connection takes its count with it.
uint64_t NetworkServer::WriteCount() const {
    uint64_t writes = 0;
    for (const auto& entry : m_connections) {
        writes += entry.second->GetWriteCount();
    }
    return writes;
}

// Call it once per connection, while the object still exists: a second call would take away the
// count of another connection from the same host. An entry that reaches 0 is erased, so the map
// holds just hosts with open connections.
void NetworkServer::Forget(const Connection& connection) {
    Log(LogLevel::Info, "connection_closed", Log::Bounded{})
        .Add("conn", connection.Id())
        .Add("peer", connection.m_peer);
    auto it = m_perPeer.find(connection.m_peerHost);
    if (it != m_perPeer.end() && --it->second == 0) {
        m_perPeer.erase(it);
    }
}

void NetworkServer::CloseAll() {
    // Setting the id back to 0 lets a later Listen start the sweep again.
    if (m_sweepTimer != 0) {
        CEventLoop::Current().KillTimer(m_sweepTimer);
        m_sweepTimer = 0;
    }
    m_listener.reset();
    CloseConnections();
}

// Forget is not run here, so the per-host counts are cleared along with the map. Ids left in
// m_held or in posted removals are harmless, since both are looked up again and not found.
void NetworkServer::CloseConnections() {
    m_connections.clear();
    m_perPeer.clear();
}

}  // namespace qserver
