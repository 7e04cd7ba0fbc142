// Hl7Listener: the HL7 version 2 listener of --hl7 ADDR:PORT (off by default), MLLP over TCP (or
// TLS) on the server's own event loop, so that a message is handled between two commands and
// reaches the core unlocked. Each connection's bytes go through its MLLP reader
// (intake/hl7/Mllp.h); each whole message is handed to Hl7Intake, and its acknowledgement is
// framed and sent back on the same connection, in the order the messages came.
//
// Who may connect: a peer in the configuration's hl7.networks (loopback only when there are
// none); any other is closed at once and logged (hl7_refused). With hl7.tls the listener speaks
// TLS only (the desks' OpenSSL, CAsyncSocket), with the same PEM files as an HTTP listener's; a
// peer that does not finish its handshake within ten seconds is closed.
//
// Limits (documented in docs/intake.md, "HL7"): hl7.maxConnections open at a time (a connection
// past it is closed at once and logged); hl7.maxMessageBytes for one message (a longer one ends
// the connection, as every framing fault does, with hl7_frame_fault in the log); a connection
// silent for hl7.idleTimeoutSeconds is closed; acknowledgements waiting for a peer that does not
// read are bounded (kMaxUnsentBytes): past it the connection is closed.
//
// Thread: the loop's. Lifetime: the intake must outlive it; it must be destroyed before the
// loop. What it took from the configuration at Start is kept until a restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "config/Config.h"
#include "http/AddressSet.h"
#include "platform/AsyncSocket.h"

class CEventLoop;

namespace qserver {

class Hl7Intake;

class Hl7Listener {
public:
    static constexpr size_t kMaxUnsentBytes = 1024 * 1024;
    static constexpr unsigned kHandshakeSeconds = 10;

    Hl7Listener(CEventLoop& loop, Hl7Intake& intake, const Hl7Config& config);
    ~Hl7Listener();
    Hl7Listener(const Hl7Listener&) = delete;
    Hl7Listener& operator=(const Hl7Listener&) = delete;

    // Listens on address (an IPv4 or IPv6 literal) and port (0: an ephemeral one), over TLS with
    // tls (null: TCP); false with error set when it cannot.
    bool Start(const std::string& address, uint16_t port, std::shared_ptr<CTlsServerContext> tls,
               std::string& error);
    uint16_t Port() const { return m_port; }
    size_t OpenConnections() const { return m_connections.size(); }

private:
    class Acceptor;
    class Connection;

    void Accept();
    // Forgets the connection and destroys it (the last statement of its own notification).
    void Remove(Connection* connection);
    void Sweep();

    CEventLoop& m_loop;
    Hl7Intake& m_intake;
    const Hl7Config m_config;
    http::AddressSet m_networks;
    std::shared_ptr<CTlsServerContext> m_tls;
    std::unique_ptr<Acceptor> m_acceptor;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> m_connections;
    uint16_t m_port = 0;
    UINT m_sweep = 0;
};

}  // namespace qserver
