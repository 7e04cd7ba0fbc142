/*
 * Holds one connection to the queue server and replaces it when it is gone. Connect creates the
 * Socket, whose destructor clears m_socket and, unless m_closing is set, calls Lost; the retry
 * timer then finds m_socket null and connects again. m_up is true only between a successful
 * OnConnect and Lost, and Send refuses outside that time.
 */
#include "QueueLink.h"

#include <cstdio>
#include <cstring>

namespace board {

class QueueLink::Socket : public CCallerSocket {
public:
    explicit Socket(QueueLink& link) : CCallerSocket(&link.m_callers), m_link(link) {}
    ~Socket() override {
        m_link.m_socket = nullptr;
        if (!m_link.m_closing) {
            m_link.Lost();
        }
    }

    void OnConnect(int error) override {
        CCallerSocket::OnConnect(error);
        if (error != 0) {
            // Ends the attempt as a close would (the callers are told), after this notification.
            CEventLoop::Current().Post([this, error] { OnClose(error); });
            return;
        }
        m_link.m_up = true;
        std::printf("varnet-board: connected to the queue server %s:%u\n", m_link.m_host.c_str(),
                    static_cast<unsigned>(m_link.m_port));
        std::fflush(stdout);
        m_link.m_observer.OnLinkUp();
    }

    DWORD OnProcess(const CString& text) override {
        const DWORD result = CCallerSocket::OnProcess(text);
        if (result == RESULT_NO_CALLER) {
            const CString address = GetStrValue(text, "/CallerAddr");
            // Searching from index 1 skips the leading slash, so "/CallerAddr 7 /Data Ticket" is
            // passed on as "/Data Ticket".
            const int start = text.Find("/", 1);
            m_link.m_observer.OnUnrouted(address, start < 0 ? CString() : text.Mid(start));
        }
        return result;
    }

private:
    QueueLink& m_link;
};

QueueLink::QueueLink(std::string host, uint16_t port, uint32_t retryMs, Observer& observer)
    : m_host(std::move(host)), m_port(port), m_retryMs(retryMs), m_observer(observer) {}

QueueLink::~QueueLink() {
    // Set before the delete, so that the socket's destructor does not report a lost link to the
    // observer during teardown.
    m_closing = true;
    CEventLoop::Current().KillTimer(m_retry);
    delete m_socket;  // clears the callers' pointers to it
}

void QueueLink::Start() {
    if (m_retry == 0) {
        m_retry = CEventLoop::Current().SetTimer(m_retryMs, [this] {
            // A socket still connecting also counts, so a slow attempt is not doubled.
            if (m_socket == nullptr) {
                Connect();
            }
        });
    }
    Connect();
}

void QueueLink::Connect() {
    m_socket = new Socket(*this);
    if (!m_socket->Create() || !m_socket->Connect(m_host.c_str(), m_port)) {
        std::fprintf(stderr, "varnet-board: cannot connect to %s:%u: %s\n", m_host.c_str(),
                     static_cast<unsigned>(m_port),
                     std::strerror(static_cast<int>(GetLastError())));
        m_closing = true;  // not up yet: nothing to report
        delete m_socket;
        m_closing = false;
    }
}

void QueueLink::Lost() {
    // An attempt that never came up ends here too; the observer hears OnLinkDown only after an
    // OnLinkUp. m_up is cleared first, so a Send from that handler returns false.
    const bool wasUp = m_up;
    m_up = false;
    if (wasUp) {
        std::fprintf(stderr,
                     "varnet-board: the connection to the queue server is lost; retrying\n");
        m_observer.OnLinkDown();
    }
}

bool QueueLink::Send(const CString& text, const CString& phyAddr) {
    if (!m_up || m_socket == nullptr) {
        return false;
    }
    m_socket->SendString(text, phyAddr);
    return true;
}

}  // namespace board
