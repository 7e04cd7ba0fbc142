// http::EventStream: one open Server-Sent Events response (text/event-stream) of http::Server.
//
// The owner pushes events with Send; the bytes wait in the stream's buffer until the daemon writes
// them. A stream whose buffer would pass the server's streamBufferBytes is dropped at once (the
// page fell behind: it reconnects and starts from a fresh state); nothing is ever queued without
// bound.
//
// While its buffer is empty the connection is suspended in the daemon (no polling); a Send resumes
// it. A suspended connection's socket is watched on the loop meanwhile: a page that goes away
// (or sends anything, which no event stream client does) ends its stream at once, so that closed
// pages never hold places under the cap. Everything runs on the server's loop thread.
//
// Lifetime: shared between the owner and the daemon's response. The stream closes when the page
// goes away, when it is dropped, when the owner calls Close, or when the server stops; then
// IsOpen turns false, Send does nothing, and the close callback runs once (on the loop thread,
// from inside the daemon: it must not stop the server).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

struct MHD_Connection;

namespace http {

class Server;

class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    ~EventStream();
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Queues one event: "event: <event>" when event is not empty, one "data:" line per line of
    // data, "id: <id>" when id is not empty. false when the stream is closed or was dropped now
    // for falling behind.
    bool Send(const std::string& event, const std::string& data, const std::string& id = "");
    // Queues an SSE comment line (ignored by the page; keeps the connection busy).
    bool Comment(const std::string& text);
    // Ends the stream after what is queued has been written.
    void Close();
    bool IsOpen() const { return m_state == State::Open; }
    // Whether the stream was closed for falling behind.
    bool WasDropped() const { return m_dropped; }
    // The bytes queued and not yet written.
    size_t Queued() const { return m_buffer.size() - m_sent; }
    // Runs once when the stream has closed for any reason.
    void OnClose(std::function<void()> callback) { m_onClose = std::move(callback); }

private:
    friend class Server;
    enum class State { Open, Closing, Closed };

    EventStream(Server& server, MHD_Connection* connection, size_t capacity);
    bool Queue(const std::string& bytes);
    void Wake();
    void Suspend();
    void Unwatch();
    void PeerActivity();
    // The daemon's content reader and the end of its response.
    static long Read(void* self, uint64_t position, char* buffer, size_t max);
    static void Free(void* self);
    void Closed();

    Server* m_server;
    MHD_Connection* m_connection;
    size_t m_capacity;
    std::string m_buffer;
    size_t m_sent = 0;
    bool m_suspended = false;
    int m_fd = -1;  // the connection's socket (the daemon's), watched while suspended
    unsigned m_watch = 0;
    bool m_dropped = false;
    State m_state = State::Open;
    std::function<void()> m_onClose;
    std::string m_key;        // the client's AddressKey, which the server counts streams by
    bool m_reserved = false;  // from a reserved address: outside the cap on all streams
    // The daemon's reference, from the response's creation to its end.
    std::shared_ptr<EventStream> m_self;
};

}  // namespace http
