// board::QueueLink: the board's one connection to the queue server, which it keeps: when the
// connection drops or cannot be made, it tries again every retry period until it stands, and
// tells its observer each time the link comes up or goes down. The callers of the displays share
// it (their list is the routing list of the socket); texts for an address that is no caller (the
// kiosk's) go to the observer.
//
// This is the seam for the library's link keeper: the board uses only what is declared here.
//
// Lifetime: the link owns its socket; the callers' list is the link's and outlives the socket.
#pragma once

#include <cstdint>
#include <string>

#include "varnet.h"

namespace board {

class QueueLink {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        // The connection stands; the callers of the list have the socket.
        virtual void OnLinkUp() = 0;
        // The connection is gone (every caller was told first); a retry follows.
        virtual void OnLinkDown() = 0;
        // A text routed to an address that is no caller of the list; payload without the routing
        // field.
        virtual void OnUnrouted(const CString& address, const CString& payload) = 0;
    };

    QueueLink(std::string host, uint16_t port, uint32_t retryMs, Observer& observer);
    // Closes the connection without telling the observer.
    ~QueueLink();
    QueueLink(const QueueLink&) = delete;
    QueueLink& operator=(const QueueLink&) = delete;

    // The routing list: callers join it to share the connection.
    CPtrList& Callers() { return m_callers; }
    // Connects now and keeps connecting.
    void Start();
    bool IsUp() const { return m_up; }
    // Sends text for phyAddr (an address that is no caller); false when the link is down.
    bool Send(const CString& text, const CString& phyAddr);

private:
    class Socket;
    void Connect();
    void Lost();

    std::string m_host;
    uint16_t m_port;
    uint32_t m_retryMs;
    Observer& m_observer;
    CPtrList m_callers;
    Socket* m_socket = nullptr;
    bool m_up = false;
    bool m_closing = false;
    UINT m_retry = 0;
};

}  // namespace board
