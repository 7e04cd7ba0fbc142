/*
 * Accepts peers on the event loop and holds each admitted one as a Connection owned by
 * m_connections. Received bytes go to the connection's MLLP reader, completed messages go to
 * Hl7Intake::Handle, and the framed answers gather in m_unsent until the socket takes them. A
 * connection leaves through Remove, called from its own notifications or from the sweep that runs
 * every second. Nothing locks, because the work is done in the loop's callbacks.
 */
#include "intake/Hl7Listener.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/Log.h"
#include "intake/Hl7Intake.h"
#include "intake/hl7/Mllp.h"
#include "platform/EventLoop.h"
#include "platform/Thread.h"

namespace qserver {
namespace {

// Steady time, so that setting the system clock neither closes a connection early nor keeps a
// silent one open. Only differences between two values mean anything.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

class Hl7Listener::Acceptor : public CAsyncSocket {
public:
    explicit Acceptor(Hl7Listener& owner) : m_owner(owner) {}
    void OnAccept(int) override { m_owner.Accept(); }

private:
    Hl7Listener& m_owner;
};

class Hl7Listener::Connection : public CAsyncSocket {
public:
    Connection(Hl7Listener& owner, size_t maxMessageBytes)
        : m_owner(owner), m_reader(maxMessageBytes), m_lastMs(NowMs()) {}

    void SetPeer(std::string peer) { m_peer = std::move(peer); }
    const std::string& Peer() const { return m_peer; }
    int64_t LastMs() const { return m_lastMs; }

    void OnConnect(int error) override {
        if (error == 0) {
            return;  // plain TCP, or the TLS handshake done
        }
        // The TLS layer's own text is preferred; when it is empty, the errno value passed in is
        // spelled out instead.
        Log(LogLevel::Warn, "hl7_refused", Log::Bounded{})
            .AddPeer("peer", m_peer)
            .Add("reason",
                 "TLS failed: " +
                     (GetTlsError().empty() ? std::string(std::strerror(error)) : GetTlsError()));
        m_owner.Remove(this);  // destroys this: the last statement
    }

    // Reads at most 16384 bytes per notification. A longer message therefore spans several calls,
    // and m_reader carries its beginning from one to the next.
    void OnReceive(int) override {
        char buffer[16384];
        const int read = Receive(buffer, sizeof buffer);
        if (read <= 0) {
            return;  // the end of the stream or an error: OnClose follows
        }
        m_lastMs = NowMs();
        std::vector<std::string> messages;
        const hl7::MllpReader::Fault fault =
            m_reader.Feed(buffer, static_cast<size_t>(read), messages);
        // Messages completed before a framing fault in the same read are still handled. Flush then
        // offers their answers to the socket before the fault aborts the connection.
        for (const std::string& message : messages) {
            m_unsent += hl7::MllpFrame(m_owner.m_intake.Handle(message, m_peer));
        }
        Flush();
        if (fault != hl7::MllpReader::Fault::None) {
            Log(LogLevel::Warn, "hl7_frame_fault", Log::Bounded{})
                .AddPeer("peer", m_peer)
                .Add("reason", hl7::FaultText(fault))
                .Add("action", "connection closed");
            AbortConnection(EPROTO);
        }
    }

    void OnSend(int) override { Flush(); }

    void OnClose(int) override {
        m_owner.Remove(this);  // destroys this: the last statement
    }

private:
    // Writes what the socket takes; the rest waits for OnSend, within kMaxUnsentBytes.
    void Flush() {
        while (!m_unsent.empty()) {
            const int sent = Send(m_unsent.data(), static_cast<int>(m_unsent.size()));
            if (sent == SOCKET_ERROR) {
                // EAGAIN only means that the socket is full for now: the remainder stays in
                // m_unsent until OnSend. Any other error ends the connection.
                if (GetLastError() != EAGAIN) {
                    AbortConnection(static_cast<int>(GetLastError()));
                    return;
                }
                break;
            }
            // Send may take a part: of 5000 bytes with 3000 taken, 2000 remain and are offered on
            // the next turn.
            m_unsent.erase(0, static_cast<size_t>(sent));
        }
        // Measured after sending, so a burst that the socket takes whole does not count. Exactly
        // 1048576 waiting bytes are still allowed; one more closes the connection.
        if (m_unsent.size() > kMaxUnsentBytes) {
            Log(LogLevel::Warn, "hl7_refused", Log::Bounded{})
                .AddPeer("peer", m_peer)
                .Add("reason", "the peer does not read its acknowledgements")
                .Add("action", "connection closed");
            m_unsent.clear();
            AbortConnection(ENOBUFS);
        }
    }

    Hl7Listener& m_owner;
    hl7::MllpReader m_reader;
    std::string m_peer;
    std::string m_unsent;
    // Time of the last bytes received; sending does not move it. It starts at construction, so a
    // peer that never sends still gets the whole idle time.
    int64_t m_lastMs;
};

Hl7Listener::Hl7Listener(CEventLoop& loop, Hl7Intake& intake, const Hl7Config& config)
    : m_loop(loop), m_intake(intake), m_config(config) {}

Hl7Listener::~Hl7Listener() {
    // The timer's callback holds this and walks m_connections, so it is stopped before the
    // connections go.
    m_loop.KillTimer(m_sweep);
    m_connections.clear();
    m_acceptor.reset();
}

bool Hl7Listener::Start(const std::string& address, uint16_t port,
                        std::shared_ptr<CTlsServerContext> tls, std::string& error) {
    const std::vector<std::string> loopback = {"127.0.0.0/8", "::1"};
    // The networks are read before the socket is opened, so a bad entry fails Start without a port
    // having been bound.
    for (const std::string& network : m_config.networks.empty() ? loopback : m_config.networks) {
        if (!m_networks.Add(network)) {
            error = "hl7.networks: \"" + network + "\" is not an address or a network";
            return false;
        }
    }
    m_tls = std::move(tls);
    m_acceptor = std::make_unique<Acceptor>(*this);
    if (!m_acceptor->Create(port, address.c_str()) || !m_acceptor->Listen()) {
        error = "cannot listen on " + address + " port " + std::to_string(port) + ": " +
                std::strerror(static_cast<int>(GetLastError()));
        m_acceptor.reset();
        return false;
    }
    // The port is read back from the socket because port 0 lets the system choose one; Port() then
    // tells the real number.
    CString boundAddress;
    UINT boundPort = 0;
    m_acceptor->GetSockName(boundAddress, boundPort);
    m_port = static_cast<uint16_t>(boundPort);
    m_sweep = m_loop.SetTimer(1000, [this] { Sweep(); });
    return true;
}

// Takes every pending peer, since the loop ends only when Accept fails. Each turn needs a fresh
// Connection, and the one left over at the end is discarded.
void Hl7Listener::Accept() {
    while (true) {
        auto connection = std::make_unique<Connection>(*this, m_config.maxMessageBytes);
        if (m_tls) {
            connection->SetTlsServer(m_tls, true, kHandshakeSeconds * 1000);
        }
        if (!m_acceptor->Accept(*connection)) {
            return;  // none pending
        }
        CString peer;
        UINT peerPort = 0;
        connection->GetPeerName(peer, peerPort);
        connection->SetPeer(peer.GetString());
        // The network is tested first, so a stranger gets that reason even when the listener is
        // full. The new connection is not in the map yet: with a maximum of 2 and two open, 2 >= 2
        // refuses the third.
        const char* refusal = !m_networks.Contains(connection->Peer())
                                  ? "the peer is not in hl7.networks"
                              : m_connections.size() >= m_config.maxConnections
                                  ? "hl7.maxConnections connections are open"
                                  : nullptr;
        if (refusal != nullptr) {
            Log(LogLevel::Warn, "hl7_refused", Log::Bounded{})
                .AddPeer("peer", connection->Peer())
                .Add("reason", refusal)
                .Add("action", "connection closed");
            continue;  // closed as it goes
        }
        // The key is taken before the move, which leaves connection null.
        Connection* raw = connection.get();
        m_connections.emplace(raw, std::move(connection));
    }
}

void Hl7Listener::Remove(Connection* connection) {
    m_connections.erase(connection);
}

void Hl7Listener::Sweep() {
    const int64_t idleMs = static_cast<int64_t>(m_config.idleTimeoutSeconds) * 1000;
    const int64_t now = NowMs();
    // Idle connections are collected first, because Remove erases from the map and would
    // invalidate the iterator of the loop above. With a limit of 60 seconds, 59999 ms of silence
    // stays and 60000 ms goes.
    std::vector<Connection*> idle;
    for (const auto& [raw, connection] : m_connections) {
        if (now - connection->LastMs() >= idleMs) {
            idle.push_back(raw);
        }
    }
    for (Connection* connection : idle) {
        Log(LogLevel::Info, "hl7_idle_closed")
            .AddPeer("peer", connection->Peer())
            .Add("idle_seconds", m_config.idleTimeoutSeconds);
        Remove(connection);
    }
}

}  // namespace qserver
