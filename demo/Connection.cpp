/*
 * Opens the shared socket and runs the event loop until the outcome of the connection is known.
 * Connect starts the attempt, the socket's OnConnect writes the result into the owner, and
 * RunUntil watches for it. The socket deletes itself when it closes, and its destructor clears
 * m_socket, which is what IsOpen and Close go by.
 */
#include "Connection.h"

#include <cerrno>
#include <chrono>
#include <cstring>

// The caller socket, with the host told of the outcome of the connection and of the end of the
// socket (which deletes itself when the connection closes).
class CDeskConnection::CDeskSocket : public CCallerSocket {
public:
    CDeskSocket(CDeskConnection& owner) : CCallerSocket(&owner.m_callers), m_owner(owner) {}
    // Without this the owner would keep a pointer to a deleted socket, and its next Close would
    // use it.
    ~CDeskSocket() override { m_owner.m_socket = nullptr; }

    void OnConnect(int error) override {
        // Copied to the owner before the base class runs, so Connect can read both even if the
        // socket is gone by then.
        m_owner.m_connectError = error;
        m_owner.m_tlsError = GetTlsError();
        CCallerSocket::OnConnect(error);
    }

private:
    CDeskConnection& m_owner;
};

CDeskConnection::~CDeskConnection() {
    Close();
}

bool CDeskConnection::Connect(const char* host, UINT port, int timeoutMs, std::string& error,
                              const TlsClientOptions* tls) {
    m_socket = new CDeskSocket(*this);
    // -1 stands for no outcome yet, 0 for connected, and a positive value is an errno.
    m_connectError = -1;
    m_tlsError.clear();
    if (tls != nullptr && !m_socket->SetTls(*tls)) {
        // The reason is fetched before Close, which ends the socket that holds it.
        error = "cannot use TLS: " + m_socket->GetTlsError();
        Close();
        return false;
    }
    if (!m_socket->Create() || !m_socket->Connect(host, port)) {
        error = std::string("cannot connect: ") + std::strerror(static_cast<int>(GetLastError()));
        Close();
        return false;
    }
    RunUntil([this] { return m_connectError >= 0; }, timeoutMs);
    if (m_connectError != 0) {
        // The negative value is tested first because it is no errno; a TLS reason is preferred to
        // the plain errno text, being more specific.
        error = m_connectError < 0 ? std::string("no answer from the server")
                : m_connectError == EKEYREJECTED
                    ? "the server's certificate is not accepted: " + m_tlsError
                : !m_tlsError.empty()
                    ? "cannot connect: " + m_tlsError
                    : std::string("cannot connect: ") + std::strerror(m_connectError);
        Close();
        return false;
    }
    return true;
}

void CDeskConnection::Close() {
    if (m_socket != nullptr) {
        m_socket->OnClose(0);  // tells every caller, then the socket deletes itself
    }
}

bool CDeskConnection::RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    CEventLoop& loop = CEventLoop::Current();
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        // Waits in steps of at most 50 ms so that done() and the deadline are looked at again:
        // with 120 ms left and nothing happening, roughly 50, 50 and 20.
        loop.RunOnce(static_cast<int>(std::min<long>(left.count(), 50)));
    }
    return true;
}

void CDeskConnection::RunFor(int ms) {
    RunUntil([] { return false; }, ms);
}
