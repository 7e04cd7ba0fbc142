// CDeskConnection: the one connection that the callers of the desk host share, and the host's
// ways of letting the event loop run while it waits for the server.
#pragma once

#include <functional>
#include <string>

#include "varnet.h"

class CDeskConnection {
public:
    CDeskConnection() = default;
    // Closes the connection if it is still open.
    ~CDeskConnection();
    CDeskConnection(const CDeskConnection&) = delete;
    CDeskConnection& operator=(const CDeskConnection&) = delete;

    // The host's caller list, which the socket routes by; callers join it before Connect.
    CPtrList& Callers() { return m_callers; }

    // Connects to host:port (over TLS when tls is given) and runs the loop until the outcome is
    // known (up to timeoutMs); false with a sentence in error (under TLS with OpenSSL's reason).
    bool Connect(const char* host, UINT port, int timeoutMs, std::string& error,
                 const TlsClientOptions* tls = nullptr);
    bool IsOpen() const { return m_socket != nullptr; }
    // Closes the connection from this side (every caller is told, as for a server close).
    void Close();

    // Runs the event loop until done() holds (true) or timeoutMs passed (false).
    static bool RunUntil(const std::function<bool()>& done, int timeoutMs);
    // Runs the event loop for ms milliseconds.
    static void RunFor(int ms);

private:
    class CDeskSocket;
    CPtrList m_callers;
    CDeskSocket* m_socket = nullptr;
    int m_connectError = -1;
    std::string m_tlsError;
};
