// http::Server: the project's one HTTP layer, libmicrohttpd run on the library's event loop.
//
// The daemon runs without threads of its own (MHD_USE_EPOLL): the loop watches the daemon's epoll
// descriptor and runs it when that is readable, and a timer follows the daemon's own timeout
// (MHD_get_timeout). Every handler, every stream callback and every close runs on the thread of
// the loop given at construction, one at a time.
//
// Routes map a method and a path to a handler that returns a whole response, to a stream
// handler that opens a Server-Sent Events stream (EventStream.h) and pushes to it later, or to
// an asynchronous handler that answers later through a reply callback (AsyncRoute).
//
// Asynchronous routes: the handler starts the work (on a thread of its own, say) and returns at
// once; the request's connection is suspended in the daemon (MHD_suspend_connection, which
// MHD_ALLOW_SUSPEND_RESUME allows) so that the loop goes on serving everything else, and the
// Reply, called later on the loop's thread, queues the response and resumes it
// (MHD_resume_connection). The Reply may be called before the handler returns (the response then
// goes out as a Route's would), and may be copied; only its first call counts. A call after the
// request ended does nothing: after the connection closed, and after Stop (which ends every
// suspended request: the daemon refuses to stop with one). A suspended request is outside the
// request and idle time-outs (its own work bounds its time) but not outside the connection
// limits. The Reply must not outlive the loop.
//
// Limits (every one a field of Limits, with the default given there). Against hostile clients the
// daemon's own options come first; the server adds checks of its own only where libmicrohttpd
// (Debian's 0.9.75) has none, each marked "ours" here:
// - open connections: maxConnections in all (the daemon refuses the rest at accept), and
//   maxConnectionsPerAddress from one client address (the daemon's per-IP limit, by the whole
//   address); reservedConnections of them only the reserved addresses (SetReserved) may take
//   (ours: an accept policy), so that those clients (a board's screens) get in when strangers
//   fill the rest;
// - open event streams: maxStreams in all, past it a stream request gets 503 with Retry-After;
//   the reserved addresses' streams do not count against it (ours); and maxStreamsPerAddress from
//   one client (ours, by AddressKey: an IPv4 address or an IPv6 /64), past it 429;
// - per stream, the bytes queued and not yet written: streamBufferBytes; a stream whose page
//   falls that far behind is closed (the page's EventSource reconnects and gets a fresh state);
// - a request's headers and the daemon's working memory per connection: connectionMemoryBytes
//   (the daemon answers 431 past it);
// - a request's whole arrival, line, headers and body: requestTimeoutSeconds from the moment the
//   connection is ready for it (accepted, or its previous request answered); past it the client
//   gets 408 and the connection is closed (ours: the daemon's only timeout is for inactivity,
//   which a client sending a byte now and then never reaches). An open event stream has none;
// - an idle connection: idleTimeoutSeconds (the daemon's); event streams send a comment every
//   heartbeatSeconds so that an open page is never idle and a dead one is found;
// - a request body: maxBodyBytes, 413 at once from the declared Content-Length (ours: the daemon
//   would read it all), and for a chunked body as soon as it passes the bound;
// - the request's framing (ours, the daemon takes all of these): 400 for two Content-Length
//   headers, for Content-Length with Transfer-Encoding, for a Transfer-Encoding other than
//   chunked, for a method that is not an HTTP token, and for more than maxQueryArguments query
//   arguments (the daemon would run out of its memory on them and never answer). What the daemon
//   cannot parse (a request line without a version, a header line without a colon, an HTTP
//   version it does not speak) it answers itself, 400 or 505, and closes.
// Every refusal of a request whose body was not read closes the connection after the answer, so
// that no byte of it is ever taken for the next request.
//
// TLS: Start with TlsFiles (a PEM certificate, with its chain, and its PEM private key) serves
// HTTPS only, through libmicrohttpd's own TLS (GnuTLS in Debian's build), TLS 1.2 and 1.3. The
// files are read when the server starts and kept until it stops: a changed file takes effect at
// the next start. A library built without TLS (MHD_FEATURE_TLS), a file that cannot be read, or
// a certificate and key the library refuses fail the start with an error naming the file. A
// client that does not speak TLS (a plain HTTP request) fails the handshake and is closed without
// an answer; so is, under TLS, a request that did not arrive in time (the 408 above is written
// only on a plain connection: under TLS the bytes would have to go through the daemon's session).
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
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "AddressSet.h"
#include "platform/Types.h"

class CEventLoop;
struct MHD_Daemon;
struct MHD_Connection;

namespace http {

class EventStream;

// The PEM files of an HTTPS listener; an empty certFile: plain HTTP.
struct TlsFiles {
    std::string certFile;  // the certificate the server presents, and its chain
    std::string keyFile;   // its private key, unencrypted
};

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
        unsigned reservedConnections = 0;
        unsigned maxConnectionsPerAddress = 32;
        unsigned maxStreams = 400;
        unsigned maxStreamsPerAddress = 8;
        size_t streamBufferBytes = 64 * 1024;
        size_t connectionMemoryBytes = 32 * 1024;
        size_t maxBodyBytes = 4096;
        unsigned maxQueryArguments = 64;
        unsigned requestTimeoutSeconds = 10;
        unsigned idleTimeoutSeconds = 60;
        unsigned heartbeatSeconds = 15;
    };

    using Handler = std::function<Response(const Request&)>;
    // An asynchronous route's answer (see above): on the loop's thread, once.
    using Reply = std::function<void(Response)>;
    using AsyncHandler = std::function<void(const Request&, Reply)>;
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
    // A route answered through reply, later (see above); its path as Route's.
    void AsyncRoute(const std::string& method, const std::string& path, AsyncHandler handler);
    void SetNotFound(Handler handler);
    // The addresses whose connections may take the reserved places and whose streams do not
    // count against maxStreams (the per-address limits still hold for them). Before Start.
    void SetReserved(AddressSet reserved) { m_reserved = std::move(reserved); }

    // Listens on address (IPv4 or IPv6 literal) and port (0: an ephemeral one), over TLS when
    // tls names a certificate (see above). false with error set when the address is not a
    // literal, a TLS file cannot be used, or the daemon cannot start.
    bool Start(const std::string& address, uint16_t port, std::string& error,
               const TlsFiles& tls = {});
    // The port listened on; 0 when not started.
    uint16_t Port() const { return m_port; }
    // Started over TLS.
    bool IsTls() const { return m_tls; }
    // Closes every stream and connection and stops listening. Safe to call twice.
    void Stop();

    // Event streams open now.
    size_t OpenStreams() const { return m_streams.size(); }
    // Connections open now.
    size_t OpenConnections() const { return m_links.size(); }
    // Requests of asynchronous routes whose answer is awaited now.
    size_t Awaiting() const;
    const Limits& GetLimits() const { return m_limits; }

private:
    struct Connection;
    struct Link;
    struct Awaited;
    struct RouteEntry {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
        StreamHandler streamHandler;
        AsyncHandler asyncHandler;
    };

    // The daemon's callbacks (HttpServer.cpp), with the daemon's own types.
    struct Callbacks;
    friend struct Callbacks;

    int Dispatch(MHD_Connection* connection, Request& request);
    int Queue(MHD_Connection* connection, const Response& response);
    // A request refused before its body is read: answered, then the connection is closed.
    int Refuse(MHD_Connection* connection, int status, const std::string& text);
    // The first look at a request, its headers in: the refusal, if any, before any body is read.
    std::optional<Response> Screen(MHD_Connection* connection, const Link* link,
                                   const std::string& method);
    // Answers on the socket itself, outside the daemon, and closes it: for a request the daemon
    // holds and cannot answer any more (timed out, or a chunked body past the bound).
    void AnswerAndClose(Link& link, int status, const std::string& text);
    // Starts the connection's clock for its next request.
    void Await(Link& link);
    // Ends every connection whose request did not arrive in time.
    void Sweep();
    int OpenStream(MHD_Connection* connection, const Request& request, const RouteEntry& route);
    // Runs an asynchronous route's handler; suspends the connection until its reply.
    int Defer(MHD_Connection* connection, const Request& request, const RouteEntry& route);
    // The daemon's call for a request whose reply came (the connection resumed): its response.
    int AnswerAwaited(MHD_Connection* connection, Link& link);
    // The request of link is over (answered, closed, or the server stopping): a reply is ignored.
    static void EndAwaited(Link& link);
    // Runs the daemon, then arms the timer for its next timeout.
    void Run();
    // Runs the daemon once more after the current notifications (coalesced).
    void RunSoon();
    void Heartbeat();
    void Forget(EventStream* stream);

    // Reads the TLS files into m_cert and m_key; false with error naming the file.
    bool ReadTlsFiles(const TlsFiles& tls, std::string& error);
    // Wipes the key from memory.
    void ForgetTlsFiles();

    CEventLoop& m_loop;
    Limits m_limits;
    MHD_Daemon* m_daemon = nullptr;
    bool m_tls = false;
    // The PEM texts the daemon serves with, kept while it runs.
    std::string m_cert;
    std::string m_key;
    // While the daemon starts, its messages are kept here too, for the start's error.
    bool m_starting = false;
    std::string m_startMessages;
    uint16_t m_port = 0;
    UINT m_watch = 0;
    UINT m_timer = 0;
    uint64_t m_timerMs = 0;
    UINT m_heartbeat = 0;
    UINT m_sweep = 0;
    bool m_runPosted = false;
    // Set while the server lives; posted tasks hold a weak copy and skip a gone server.
    std::shared_ptr<Server*> m_alive;
    std::vector<RouteEntry> m_routes;
    Handler m_notFound;
    std::vector<std::pair<std::string, std::string>> m_commonHeaders;
    std::vector<EventStream*> m_streams;
    AddressSet m_reserved;
    // Every open connection, by its context in the daemon.
    std::unordered_set<Link*> m_links;
    size_t m_sharedStreams = 0;  // the streams of addresses that are not reserved
    std::unordered_map<std::string, unsigned> m_streamsByKey;
    // MHD's messages are passed on at a bounded rate: an attack makes one per connection.
    int64_t m_logWindowMs = 0;
    unsigned m_logLines = 0;
    unsigned m_logDropped = 0;

    friend class EventStream;
};

}  // namespace http
