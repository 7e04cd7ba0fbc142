// http::Server: the project's one HTTP layer, libmicrohttpd run on the library's event loop.
//
// The daemon runs without threads of its own (MHD_USE_EPOLL): the loop watches the daemon's epoll
// descriptor and runs it when that is readable, and a timer follows the daemon's own timeout
// (MHD_get_timeout). Every handler, every stream callback and every close runs on the thread of
// the loop given at construction, one at a time.
//
// Routes map a method and a path to a handler that returns a whole response, or to a stream
// handler that opens a Server-Sent Events stream (EventStream.h) and pushes to it later.
//
// Limits (every one a field of Limits, with the default given there):
// - open connections: maxConnections; past it the daemon refuses new connections at accept;
// - open event streams: maxStreams; past it a stream request gets 503 with Retry-After;
// - per stream, the bytes queued and not yet written: streamBufferBytes; a stream whose page
//   falls that far behind is closed (the page's EventSource reconnects and gets a fresh state);
// - a request's headers and the daemon's working memory per connection: connectionMemoryBytes;
// - a request body: maxBodyBytes (413 past it);
// - an idle connection: idleTimeoutSeconds; event streams send a comment every
//   heartbeatSeconds so that an open page is never idle and a dead one is found.
//
// Lifetime: the server must be stopped (Stop or the destructor) before its loop is destroyed.
// EventStream handles may outlive it; they are closed by Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Types.h"

class CEventLoop;
struct MHD_Daemon;
struct MHD_Connection;

namespace http {

class EventStream;

struct Request {
    std::string method;
    std::string path;  // without the query
    // The part of the path after a prefix route's prefix; empty for an exact route.
    std::string rest;
    std::map<std::string, std::string> query;    // decoded by the daemon
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string peer;  // the client's address, without the port

    // The header's value, empty when absent. name in lower case.
    std::string Header(const std::string& name) const;
    std::string Query(const std::string& name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    static Response Text(int status, std::string body);
    static Response Html(int status, std::string body);
    static Response Json(int status, std::string body);
};

class Server {
public:
    struct Limits {
        unsigned maxConnections = 512;
        unsigned maxStreams = 400;
        size_t streamBufferBytes = 64 * 1024;
        size_t connectionMemoryBytes = 32 * 1024;
        size_t maxBodyBytes = 4096;
        unsigned idleTimeoutSeconds = 60;
        unsigned heartbeatSeconds = 15;
    };

    using Handler = std::function<Response(const Request&)>;
    // Accepts the stream (returns nothing; the handler keeps the stream to push to it) or refuses
    // it with the response returned.
    using StreamHandler =
        std::function<std::optional<Response>(const Request&, const std::shared_ptr<EventStream>&)>;

    Server(CEventLoop& loop, Limits limits);
    // Stops the daemon (Stop).
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Headers added to every response (a Content-Security-Policy, say), before the response's own.
    void SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers);
    // A path ending in '*' is a prefix: "/board/*" matches "/board/hall" with rest "hall". An exact
    // path wins over a prefix, a longer prefix over a shorter one. A path that matches with another
    // method gets 405; no match gets the not-found handler's response (a plain 404 by default).
    void Route(const std::string& method, const std::string& path, Handler handler);
    void StreamRoute(const std::string& path, StreamHandler handler);
    void SetNotFound(Handler handler);

    // Listens on address (IPv4 or IPv6 literal) and port (0: an ephemeral one). false with error
    // set when the address is not a literal or the daemon cannot start.
    bool Start(const std::string& address, uint16_t port, std::string& error);
    // The port listened on; 0 when not started.
    uint16_t Port() const { return m_port; }
    // Closes every stream and connection and stops listening. Safe to call twice.
    void Stop();

    // Event streams open now.
    size_t OpenStreams() const { return m_streams.size(); }
    const Limits& GetLimits() const { return m_limits; }

private:
    struct Connection;
    struct RouteEntry {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
        StreamHandler streamHandler;
    };

    // The daemon's callbacks (HttpServer.cpp), with the daemon's own types.
    struct Callbacks;
    friend struct Callbacks;

    int Dispatch(MHD_Connection* connection, Request& request);
    int Queue(MHD_Connection* connection, const Response& response);
    int OpenStream(MHD_Connection* connection, const Request& request, const RouteEntry& route);
    // Runs the daemon, then arms the timer for its next timeout.
    void Run();
    // Runs the daemon once more after the current notifications (coalesced).
    void RunSoon();
    void Heartbeat();
    void Forget(EventStream* stream);

    CEventLoop& m_loop;
    Limits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    uint16_t m_port = 0;
    UINT m_watch = 0;
    UINT m_timer = 0;
    uint64_t m_timerMs = 0;
    UINT m_heartbeat = 0;
    bool m_runPosted = false;
    // Set while the server lives; posted tasks hold a weak copy and skip a gone server.
    std::shared_ptr<Server*> m_alive;
    std::vector<RouteEntry> m_routes;
    Handler m_notFound;
    std::vector<std::pair<std::string, std::string>> m_commonHeaders;
    std::vector<EventStream*> m_streams;

    friend class EventStream;
};

}  // namespace http
