// NetworkServer: the TCP side of the queue server on the thread's CEventLoop. It listens, accepts
// up to the configured number of connections (one more is accepted and closed at once), frames
// texts with a CStrSocket per connection, and hands every received text to the core; the core's
// texts go out through Send.
//
// A connection is closed, and the core told (its callers' sessions are detached), when its peer
// closes it, when it sends a frame longer than the text limit, or when it does not read fast
// enough for its send queue.
//
// Connection hygiene (NetworkConfig): a connection from outside the desk networks is refused at
// accept when its peer address holds connectionsPerPeer already, or when only the reserved slots
// are left; one from a desk network only when all connections are in use. When all are in use, the
// oldest connection that has not authenticated (nor finished its TLS handshake) is closed to make
// room for the new one, so that idle or half-open connections never lock the desks out; only a
// table full of authenticated connections refuses a newcomer. A connection that has not
// authenticated (Output::Authenticated) within the log-in timeout, or sent no text within the idle
// timeout, is told "Error" 12019 by the core and closed. The bytes waiting on all connections
// together stay under limits.maxPendingBytes: past it the connections with the most waiting are
// closed, largest first. Every limit hit is logged. With TLS (SetTls) every accepted connection
// first does the server's handshake; only then do its texts reach the core. A connection refused
// before that (plain text where TLS is required, a failed or unfinished handshake) is closed and
// logged on stderr with its peer and the reason; the core hears of it only its peer (OnConnect) and
// its end (OnDisconnect). Connections in their handshake count against the connection limit.
//
// While the core handles what one notification brought (the texts of a read, a closed
// connection), what it sends is gathered per connection, its own and any other (a hall display),
// and each connection's texts are written with one write once the handling is done: an answer of
// several events leaves as one segment. A connection closed meanwhile is not written to; one
// dropped meanwhile still gets what was gathered for it before the text that dropped it.
//
// The texts received in one turn of the loop, on every connection, are one turn of the core
// (ServerCore::BeginTurn): their commands are committed together once the turn's notifications
// are handled (a task posted to the loop at the turn's first read), and their answers leave then,
// gathered as above.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/AddressRange.h"
#include "config/Config.h"
#include "core/ConnectionHandler.h"
#include "platform/Tls.h"
#include "platform/Types.h"

namespace qserver {

class NetworkServer : public Output {
public:
    explicit NetworkServer(const Limits& limits, const NetworkConfig& network = {});
    ~NetworkServer() override;
    NetworkServer(const NetworkServer&) = delete;
    NetworkServer& operator=(const NetworkServer&) = delete;

    // What the connections' notifications go to. Set before the loop delivers the first text; it
    // may change later only outside the notifications (a standby becoming active): the
    // connections open then carry on, each new to the new handler.
    void SetCore(ConnectionHandler* core) { m_core = core; }
    // Binds address:port (port 0: an ephemeral one) and listens. False when the system refuses;
    // the errno is the thread's last error.
    bool Listen(const std::string& address, UINT port);
    // The port listened on.
    UINT Port() const;
    // Listen succeeded and CloseAll has not closed the listener since.
    bool Listening() const { return m_listener != nullptr; }
    // The address listened on, as the system bound it ("127.0.0.1", "::1"); empty before Listen.
    std::string Address() const;
    // Serves TLS with context on the connections accepted from now on; required: refuses those
    // that begin in plain text. handshakeTimeoutMs > 0 bounds the handshake (Tls.h).
    void SetTls(std::shared_ptr<CTlsServerContext> context, bool required, UINT handshakeTimeoutMs);

    void Send(int connection, const std::string& text) override;
    // Frames route and body straight into the connection's send queue.
    void SendParts(int connection, std::string_view route, std::string_view body) override;
    void Authenticated(int connection) override;
    std::string Transport(int connection) const override;
    // Opens the core's turn (at the first read of a loop turn, or for a password check's answer)
    // and posts its end.
    void JoinTurn() override;
    // Runs work (core calls from a timer: Tick) as one notification: what
    // the core sends meanwhile leaves with one write per connection, as for a received text.
    void Gathered(const std::function<void()>& work);

    size_t ConnectionCount() const { return m_connections.size(); }
    // Bytes still waiting to be written on all connections.
    size_t PendingBytes() const;
    // The writes made so far on the connections still open (CStrSocket::GetWriteCount): what
    // the tests of the gathering count.
    uint64_t WriteCount() const;
    // Closes the listener and every connection without telling the core.
    void CloseAll();
    // Closes every connection without telling the core; the listener stays.
    void CloseConnections();

private:
    class Listener;
    class Connection;
    class Gathering;
    friend class Listener;
    friend class Connection;

    void OnAccept();
    // Why a connection from peerHost may not be taken now; empty when it may.
    std::string Refusal(const std::string& peerHost) const;
    // The table is full: closes the oldest connection that has not authenticated (nor finished
    // its handshake) to make room for one from forPeer ("host:port"), and logs it. False when
    // every connection has authenticated.
    bool MakeRoom(const std::string& forPeer);
    // Closes the connections that passed a timeout; runs on the sweep timer.
    void Sweep();
    // Closes the slowest readers while the bytes waiting on all connections pass the bound.
    void BoundPendingBytes();
    void OnReceived(int id, const std::string& text);
    void OnClosed(int id);
    // A connection whose handshake failed: logged and closed without the core.
    void OnRefused(int id, int error);
    // Closes a connection from outside its own notifications, on a later loop turn.
    void Drop(int id);
    void Remove(int id);
    // Takes a closing connection out of its peer's count, and logs that it closed.
    void Forget(const Connection& connection);
    // Writes what each connection gathered while the outermost Gathering lasted.
    void WriteGathered();

    Limits m_limits;
    NetworkConfig m_network;
    std::vector<AddressRange> m_deskNetworks;
    std::map<std::string, size_t> m_perPeer;  // open connections by peer host
    UINT m_sweepTimer = 0;
    // Bytes written into send queues since the last count of all of them, plus that count: an
    // upper bound of what waits, so that the connections are counted only when it passes the
    // bound.
    size_t m_pendingEstimate = 0;
    std::shared_ptr<CTlsServerContext> m_tls;
    bool m_tlsRequired = false;
    UINT m_tlsHandshakeTimeoutMs = 0;
    ConnectionHandler* m_core = nullptr;
    std::unique_ptr<Listener> m_listener;
    std::map<int, std::unique_ptr<Connection>> m_connections;
    int m_nextId = 1;
    int m_gatherings = 0;     // Gathering scopes open
    std::vector<int> m_held;  // connections holding gathered texts
    bool m_turnOpen = false;  // the core's turn is open; its end is posted
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace qserver
