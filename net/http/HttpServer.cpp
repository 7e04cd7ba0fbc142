/*
 * Runs a libmicrohttpd daemon inside the program's event loop, without a thread of its own: the
 * loop watches the daemon's epoll descriptor and a timer, and both call Run, which lets the daemon
 * work. A request passes through the callbacks in order: Uri counts its arguments, Access screens
 * it and gathers its body, and Dispatch picks a route. The route answers at once, later through a
 * Reply, or with an EventStream that stays open; in the last two cases the connection sleeps
 * suspended until RunSoon brings it back. Links, streams and their counts are shared without a
 * lock, so handlers, replies and Send belong on the loop's thread. Stop has to wake the suspended
 * connections before it ends the daemon.
 */
#include "HttpServer.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "EventStream.h"
#include "platform/EventLoop.h"

namespace http {

// CollectHeader stores names in lower case, so name must be given in lower case too. A missing
// header and an empty one both give an empty string.
std::string Request::Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

// Argument names are compared exactly, case included. An argument without a value cannot be told
// from a missing one here.
std::string Request::Query(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// Html and Json build on this and change only the content type; here the default of Response
// stays.
Response Response::Text(int status, std::string body) {
    Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

Response Response::Html(int status, std::string body) {
    Response response = Text(status, std::move(body));
    response.contentType = "text/html; charset=utf-8";
    return response;
}

Response Response::Json(int status, std::string body) {
    Response response = Text(status, std::move(body));
    response.contentType = "application/json";
    return response;
}

// The request being received on one connection: its body arrives in pieces before the handler
// runs.
struct Server::Connection {
    // Held by a raw pointer in the daemon's per-request context: Access creates it with the first
    // call and Completed deletes it.
    Request request;
};

// One open connection, from its accept to its close: the daemon's socket context.
struct Server::Link {
    // Borrowed from the daemon, which closes it; -1 when the daemon did not give one. This code at
    // most shuts it down.
    int fd = -1;
    // When the request the connection waits for must have arrived whole; 0 while a request is
    // being answered or a stream is open.
    int64_t deadlineMs = 0;
    // Set by the URI callback for the request whose line was just read.
    bool tooManyArguments = false;
    // The request of an asynchronous route whose reply is awaited, or was just given.
    std::shared_ptr<Awaited> awaited;
};

// An asynchronous route's request, shared by its connection's Link and the handler's Reply.
struct Server::Awaited {
    Server* server = nullptr;  // null once the request is over: a reply does nothing then
    // Used by the Reply only while server is set, since the daemon may have freed the connection
    // after that.
    MHD_Connection* connection = nullptr;
    // True from MHD_suspend_connection until the resume. It is still false while the handler runs,
    // which is how a reply given at once is told from a later one.
    bool suspended = false;
    // Filled by the first reply; a later reply finds it set and is ignored.
    std::optional<Response> response;
};

namespace {

// The steady clock is used so that setting the system's time neither expires requests early nor
// keeps them waiting.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// RFC 9110's token characters: what a method is made of.
bool IsToken(const std::string& text) {
    static const char kOthers[] = "!#$%&'*+-.^_`|~";
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        // strchr also finds the string's closing zero, so a zero byte has to be ruled out before
        // the search.
        return std::isalnum(c) != 0 || (c != 0 && std::strchr(kOthers, c) != nullptr);
    });
}

bool SameName(const char* a, const char* b) {
    return a != nullptr && strcasecmp(a, b) == 0;
}

// What the framing headers of a request say, counted over every header line.
struct Framing {
    unsigned contentLengths = 0;
    unsigned transferEncodings = 0;
    // The value of the last such line. Screen reads it only after it has refused repeated lines,
    // so there it is the only one.
    std::string contentLength;
    std::string transferEncoding;
};

MHD_Result CountFraming(void* target, MHD_ValueKind, const char* key, const char* value) {
    auto& framing = *static_cast<Framing*>(target);
    if (SameName(key, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        ++framing.contentLengths;
        framing.contentLength = value != nullptr ? value : "";
    } else if (SameName(key, MHD_HTTP_HEADER_TRANSFER_ENCODING)) {
        ++framing.transferEncodings;
        framing.transferEncoding = value != nullptr ? value : "";
    }
    // MHD_YES asks for the next header; MHD_NO would stop the count early and let a repeated line
    // go unseen.
    return MHD_YES;
}

// Needed only where AnswerAndClose writes the status line itself; for queued responses the library
// supplies the phrase.
const char* Reason(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 408:
            return "Request Timeout";
        case 413:
            return "Content Too Large";
        default:
            return "Error";
    }
}

// A repeated name keeps its last value: "a=1&a=2" leaves a as "2". An argument without "=" comes
// with a null value and is stored as empty.
MHD_Result Collect(void* target, MHD_ValueKind, const char* key, const char* value) {
    auto& values = *static_cast<std::map<std::string, std::string>*>(target);
    std::string name = key != nullptr ? key : "";
    values[name] = value != nullptr ? value : "";
    return MHD_YES;
}

// Header names do not depend on case in HTTP, so "Content-Type" and "content-type" both end up
// under "content-type", the form Request::Header looks for.
MHD_Result CollectHeader(void* target, MHD_ValueKind kind, const char* key, const char* value) {
    std::string name = key != nullptr ? key : "";
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Collect(target, kind, name.c_str(), value);
}

const sockaddr* AddressOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return info != nullptr ? info->client_addr : nullptr;
}

}  // namespace

// The functions given to MHD_start_daemon, which hands the Server back to them as self. They run
// inside MHD_run or MHD_stop_daemon, so they must not run the daemon again themselves.
struct Server::Callbacks {
    // Reads back the pointer that Notify stored as the connection's socket context; callers check
    // for null.
    static Link* LinkOf(MHD_Connection* connection) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info != nullptr ? static_cast<Link*>(info->socket_context) : nullptr;
    }

    static MHD_Result Accept(void* self, const sockaddr* address, socklen_t) {
        auto& server = *static_cast<Server*>(self);
        const Limits& limits = server.m_limits;
        if (server.m_reserved.Contains(address) || limits.reservedConnections == 0) {
            return MHD_YES;  // the daemon's own limits hold
        }
        // With 100 connections and 10 reserved, an ordinary address is refused once 90 are open.
        // If the reserve is as large as the whole, ordinary addresses get none.
        const size_t shared = limits.maxConnections > limits.reservedConnections
                                  ? limits.maxConnections - limits.reservedConnections
                                  : 0;
        // m_links also holds the connections of reserved addresses, so those count against the
        // shared part too.
        return server.m_links.size() < shared ? MHD_YES : MHD_NO;
    }

    static void Notify(void* self, MHD_Connection* connection, void** context,
                       MHD_ConnectionNotificationCode code) {
        auto& server = *static_cast<Server*>(self);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* link = new Link;
            const MHD_ConnectionInfo* fd =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            link->fd = fd != nullptr ? fd->connect_fd : -1;
            // The clock starts at the accept, not at the first byte, so a client that connects and
            // sends nothing is also ended by Sweep.
            server.Await(*link);
            server.m_links.insert(link);
            *context = link;
            return;
        }
        auto* link = static_cast<Link*>(*context);
        // The link leaves the set before it is deleted, since Sweep, Stop and Awaiting follow the
        // pointers in it.
        server.m_links.erase(link);
        if (link != nullptr) {
            // The handler may still hold its Reply after the connection is gone; this makes that
            // Reply do nothing.
            EndAwaited(*link);
        }
        delete link;
        *context = nullptr;
    }

    // Called when a request's line is read; the daemon parses the query after it, from the same
    // buffer. A query of more arguments than allowed is emptied here and the request refused in
    // Access: the daemon's own parse of it would fill the connection's memory with one record
    // per argument (about 480 of them in 32 KiB) and then close without an answer.
    static void* Uri(void* self, const char* uri, MHD_Connection* connection) {
        auto& server = *static_cast<Server*>(self);
        Link* link = LinkOf(connection);
        char* query = uri != nullptr ? const_cast<char*>(std::strchr(uri, '?')) : nullptr;
        // Without a query the flag is left alone. It cannot be set from an earlier request,
        // because a request that sets it is refused with "Connection: close".
        if (link == nullptr || query == nullptr) {
            return nullptr;
        }
        // Arguments are counted by their separators: "?a=1&b=2" has one "&" and counts as 2, "?"
        // alone as 0, and "?a&&b" as 3, the empty one included.
        const size_t arguments =
            query[1] == '\0'
                ? 0
                : 1 + static_cast<size_t>(std::count(query, query + std::strlen(query), '&'));
        link->tooManyArguments = arguments > server.m_limits.maxQueryArguments;
        if (link->tooManyArguments) {
            query[1] = '\0';  // the daemon's own buffer, which it parses the query from next
        }
        // The value returned here becomes the request's first context, and Access takes a null
        // context as the sign of its first call.
        return nullptr;
    }

    // The daemon calls this several times for one request: first with the headers only, then for
    // each piece of the body, and last with an upload size of 0. The context tells the first call
    // from the others. Returning MHD_NO closes the connection.
    static MHD_Result Access(void* self, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char* uploadData,
                             size_t* uploadSize, void** context) {
        auto& server = *static_cast<Server*>(self);
        auto* pending = static_cast<Connection*>(*context);
        Link* link = LinkOf(connection);
        if (pending == nullptr) {
            if (std::optional<Response> refused = server.Screen(connection, link, method)) {
                if (link != nullptr) {
                    link->deadlineMs = 0;  // the answer is on its way
                }
                // The context stays null for a refused request, so Completed has nothing to free.
                return static_cast<MHD_Result>(
                    server.Refuse(connection, refused->status, refused->body));
            }
            pending = new Connection;
            pending->request.method = method;
            pending->request.path = url;
            pending->request.peer = AddressText(AddressOf(connection));
            MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, Collect,
                                      &pending->request.query);
            MHD_get_connection_values(connection, MHD_HEADER_KIND, CollectHeader,
                                      &pending->request.headers);
            *context = pending;
            // MHD_YES without a queued response tells the daemon to go on and receive the body.
            return MHD_YES;
        }
        // A resumed connection comes back here with the upload size at 0, just like a request that
        // has arrived whole. Without this check Dispatch would run the handler a second time.
        if (link != nullptr && link->awaited) {
            return static_cast<MHD_Result>(server.AnswerAwaited(connection, *link));
        }
        if (*uploadSize != 0) {
            std::string& body = pending->request.body;
            // Checked before the append, so the stored body never passes the bound: with a bound
            // of 1000, 900 bytes held and a piece of 200, the piece is refused. Screen has already
            // refused larger declared lengths.
            if (body.size() + *uploadSize > server.m_limits.maxBodyBytes) {
                // A chunked body past the bound: the daemon cannot answer before it has read
                // the whole body, so the answer goes out here and the rest is never read.
                if (link != nullptr) {
                    server.AnswerAndClose(*link, 413, "The request body is too large.\n");
                }
                return MHD_NO;
            }
            // The size is set to 0 afterwards to tell the daemon that the whole piece was taken;
            // what is left in it would be offered again.
            body.append(uploadData, *uploadSize);
            *uploadSize = 0;
            return MHD_YES;
        }
        if (link != nullptr) {
            link->deadlineMs = 0;  // arrived whole: the answer is the handler's
        }
        return static_cast<MHD_Result>(server.Dispatch(connection, pending->request));
    }

    // Runs at the end of a request, whether it was answered or cut off. The Link outlives it when
    // the connection is kept for another request.
    static void Completed(void* self, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode) {
        delete static_cast<Connection*>(*context);
        *context = nullptr;
        // The connection waits for its next request, on the same clock.
        if (Link* link = LinkOf(connection)) {
            // Without this the next request on the same connection would find the old awaited
            // reply in Access and be answered with it.
            EndAwaited(*link);
            static_cast<Server*>(self)->Await(*link);
        }
    }

    // Lets through 20 messages in a window of at least 10 seconds and counts the rest. The count
    // is printed when the first message after the window arrives, so it waits as long as the
    // library is silent.
    static void Log(void* self, const char* format, va_list arguments) {
        auto& server = *static_cast<Server*>(self);
        const int64_t now = NowMs();
        if (now - server.m_logWindowMs >= 10000) {
            if (server.m_logDropped > 0) {
                std::fprintf(stderr, "varnet-http: %u more messages of the HTTP library dropped\n",
                             server.m_logDropped);
            }
            server.m_logWindowMs = now;
            server.m_logLines = 0;
            server.m_logDropped = 0;
        }
        if (++server.m_logLines > 20) {
            ++server.m_logDropped;
            return;
        }
        // While Start is running, the messages are also gathered, so that its error can give the
        // library's own reason.
        if (server.m_starting) {
            va_list copy;
            // A va_list can be walked only once, and vfprintf below still needs the original.
            va_copy(copy, arguments);
            char message[512];
            std::vsnprintf(message, sizeof message, format, copy);
            va_end(copy);
            std::string text = message;
            // The line end and full stop are cut so that several messages join into one sentence:
            // "a.\n" and "b.\n" become "a; b".
            while (!text.empty() && (text.back() == '\n' || text.back() == '.')) {
                text.pop_back();
            }
            server.m_startMessages += (server.m_startMessages.empty() ? "" : "; ") + text;
        }
        std::fprintf(stderr, "varnet-http: ");
        std::vfprintf(stderr, format, arguments);
    }
};

// m_alive lets a Run posted by RunSoon find out whether the server still exists: it holds only a
// weak pointer, which no longer locks once the server is destroyed.
Server::Server(CEventLoop& loop, Limits limits)
    : m_loop(loop), m_limits(limits), m_alive(std::make_shared<Server*>(this)) {
    // A default, so that Dispatch has a handler to call for unknown paths even if SetNotFound is
    // not used.
    m_notFound = [](const Request&) { return Response::Text(404, "Not found.\n"); };
}

Server::~Server() {
    Stop();
}

// Added to queued responses and streams, and written as they are by AnswerAndClose, so a name or
// value must hold no line break.
void Server::SetCommonHeaders(std::vector<std::pair<std::string, std::string>> headers) {
    m_commonHeaders = std::move(headers);
}

void Server::Route(const std::string& method, const std::string& path, Handler handler) {
    RouteEntry entry;
    entry.method = method;
    entry.prefix = !path.empty() && path.back() == '*';
    entry.path = entry.prefix ? path.substr(0, path.size() - 1) : path;
    entry.handler = std::move(handler);
    m_routes.push_back(std::move(entry));
}

// The plain handler is left empty: Dispatch looks at the stream and asynchronous handlers first
// and does not reach it for this entry.
void Server::StreamRoute(const std::string& path, StreamHandler handler) {
    Route("GET", path, nullptr);
    m_routes.back().streamHandler = std::move(handler);
}

void Server::AsyncRoute(const std::string& method, const std::string& path, AsyncHandler handler) {
    Route(method, path, nullptr);
    m_routes.back().asyncHandler = std::move(handler);
}

// Counts only the requests that sleep now; one whose reply was given but not yet sent is no longer
// suspended.
size_t Server::Awaiting() const {
    return static_cast<size_t>(std::count_if(m_links.begin(), m_links.end(), [](const Link* link) {
        return link->awaited && link->awaited->suspended;
    }));
}

// Used only when no route matches the path; a known path with another method is answered with 405
// instead.
void Server::SetNotFound(Handler handler) {
    m_notFound = std::move(handler);
}

namespace {

// A TLS file's text; false with error naming the file. A PEM file is small: a larger one is
// refused before it is read whole.
bool ReadPem(const std::string& file, const char* what, const char* marker, std::string& text,
             std::string& error) {
    constexpr std::streamoff kMaxPemBytes = 1024 * 1024;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        error = std::string("cannot read the TLS ") + what + " file " + file + ": " +
                std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    if (in.tellg() > kMaxPemBytes) {
        error = std::string("the TLS ") + what + " file " + file + " is larger than 1 MiB";
        return false;
    }
    in.seekg(0);
    std::ostringstream read;
    read << in.rdbuf();
    text = read.str();
    // Finds a wrong file early, such as a key given as the certificate, and names it in the error,
    // before the daemon sees the text.
    if (text.find(marker) == std::string::npos) {
        error = std::string("the TLS ") + what + " file " + file + " holds no PEM " + what +
                " (\"" + marker + "\")";
        return false;
    }
    return true;
}

}  // namespace

bool Server::ReadTlsFiles(const TlsFiles& tls, std::string& error) {
    // The library can be built without TLS, so this is asked at run time, before the key is read
    // into memory.
    if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
        error = "this build of libmicrohttpd has no TLS (MHD_FEATURE_TLS): cannot serve " +
                tls.certFile + " over HTTPS";
        return false;
    }
    if (tls.keyFile.empty()) {
        error = "the TLS certificate " + tls.certFile + " has no key file";
        return false;
    }
    // The key's marker leaves out the start of the line so that "BEGIN PRIVATE KEY", "BEGIN RSA
    // PRIVATE KEY" and "BEGIN EC PRIVATE KEY" all match. ReadPem fills its text before it looks
    // for the marker, so after a failure both strings are cleared.
    if (!ReadPem(tls.certFile, "certificate", "-----BEGIN CERTIFICATE-----", m_cert, error) ||
        !ReadPem(tls.keyFile, "key", "PRIVATE KEY-----", m_key, error)) {
        ForgetTlsFiles();
        return false;
    }
    return true;
}

void Server::ForgetTlsFiles() {
    // The key's bytes are overwritten before the string lets its memory go.
    volatile char* key = m_key.data();
    // Written through a volatile pointer because plain writes to a string that is about to be
    // cleared may be optimised away.
    for (size_t i = 0; i < m_key.size(); ++i) {
        key[i] = 0;
    }
    m_key.clear();
    m_cert.clear();
}

// A certificate file name turns TLS on; without one the server speaks plain HTTP. On failure error
// is set, the files' text is wiped and no daemon is left running, except that a server already
// running is left as it is.
bool Server::Start(const std::string& address, uint16_t port, std::string& error,
                   const TlsFiles& tls) {
    if (m_daemon != nullptr) {
        error = "the HTTP server is running already";
        return false;
    }
    m_tls = !tls.certFile.empty();
    if (m_tls && !ReadTlsFiles(tls, error)) {
        m_tls = false;
        return false;
    }
    sockaddr_storage storage{};
    // No threading flag is given, so the daemon works only when MHD_run is called. Suspend and
    // resume have to be allowed here for streams and asynchronous routes.
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_ERROR_LOG;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    // inet_pton takes numeric addresses only, so a host name such as "localhost" ends in the error
    // below. IPv6 needs its own daemon flag besides the address family.
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        flags |= MHD_USE_IPv6;
    } else {
        error = "the bind address '" + address + "' is not an IPv4 or IPv6 address";
        ForgetTlsFiles();
        m_tls = false;
        return false;
    }
    if (m_tls) {
        flags |= MHD_USE_TLS;
    }
    // The daemon's strict parsing stays at its default (MHD_OPTION_STRICT_FOR_CLIENT 0): at 1,
    // libmicrohttpd 0.9.75 closes without any answer on a space in the URL and on a Cookie
    // header past its memory, where at 0 it answers (404, 431).
    m_starting = true;
    // Emptied so that the error of this start does not carry messages of an earlier one. The
    // logger is passed as the first option so that it also gets complaints about the options after
    // it.
    m_startMessages.clear();
    // The TLS options come last: without TLS the list ends before them.
    m_daemon = MHD_start_daemon(
        flags, port, &Callbacks::Accept, this, &Callbacks::Access, this, MHD_OPTION_EXTERNAL_LOGGER,
        &Callbacks::Log, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&storage),
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(m_limits.maxConnections),
        MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(m_limits.maxConnectionsPerAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(m_limits.idleTimeoutSeconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(m_limits.connectionMemoryBytes), MHD_OPTION_STRICT_FOR_CLIENT, 0,
        MHD_OPTION_NOTIFY_CONNECTION, &Callbacks::Notify, this, MHD_OPTION_URI_LOG_CALLBACK,
        &Callbacks::Uri, this, MHD_OPTION_NOTIFY_COMPLETED, &Callbacks::Completed, this,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u, m_tls ? MHD_OPTION_HTTPS_MEM_CERT : MHD_OPTION_END,
        m_cert.c_str(), MHD_OPTION_HTTPS_MEM_KEY, m_key.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
        "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", MHD_OPTION_END);
    m_starting = false;
    if (m_daemon == nullptr) {
        error = "cannot listen on " + address + " port " + std::to_string(port);
        if (m_tls) {
            error += " with the certificate " + tls.certFile + " and the key " + tls.keyFile;
        }
        error += m_startMessages.empty() ? " (in use, or not an address of this machine)"
                                         : ": " + m_startMessages;
        ForgetTlsFiles();
        m_tls = false;
        return false;
    }
    // With port 0 the system picks a free port, so the port really bound is asked back from the
    // daemon.
    const MHD_DaemonInfo* portInfo = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    const MHD_DaemonInfo* epollInfo = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_EPOLL_FD);
    m_port = portInfo != nullptr ? portInfo->port : port;
    // An epoll descriptor can itself be watched: it becomes readable when one of the daemon's
    // sockets has something to do. A watch of 0 stands for failure.
    m_watch =
        epollInfo != nullptr ? m_loop.WatchDescriptor(epollInfo->epoll_fd, [this] { Run(); }) : 0;
    if (m_watch == 0) {
        // Stop comes before error is set and undoes what was started, the daemon and the TLS text
        // included.
        Stop();
        error = "the event loop cannot watch the HTTP server's descriptor";
        return false;
    }
    if (m_limits.heartbeatSeconds > 0) {
        m_heartbeat = m_loop.SetTimer(m_limits.heartbeatSeconds * 1000, [this] { Heartbeat(); });
    }
    if (m_limits.requestTimeoutSeconds > 0) {
        // A late request is found at the next sweep, so it may last about a quarter of a second
        // past its deadline.
        m_sweep = m_loop.SetTimer(250, [this] { Sweep(); });
    }
    // The first run also sets the timer for the daemon's own timeouts.
    Run();
    return true;
}

// May be called again or without a start; it then does nothing. The order matters: wake what is
// suspended, take the watch and timers off the loop, stop the daemon, then clear what it was
// using.
void Server::Stop() {
    if (m_daemon == nullptr) {
        return;
    }
    // The daemon refuses to stop with a suspended connection: every stream is woken to end.
    std::vector<EventStream*> streams = m_streams;
    for (EventStream* stream : streams) {
        // Close posts a Run to the loop; by the time that is called m_daemon is null and it
        // returns at once.
        stream->Close();
    }
    // The same for the requests whose reply is awaited: they end unanswered, a reply is ignored.
    for (Link* link : m_links) {
        if (link->awaited && link->awaited->suspended) {
            MHD_resume_connection(link->awaited->connection);
            link->awaited->suspended = false;
        }
        EndAwaited(*link);
    }
    // Removed while the epoll descriptor is still open, since the daemon closes it when it stops.
    m_loop.UnwatchDescriptor(m_watch);
    m_loop.KillTimer(m_timer);
    m_loop.KillTimer(m_heartbeat);
    m_loop.KillTimer(m_sweep);
    m_watch = m_timer = m_heartbeat = m_sweep = 0;
    m_timerMs = 0;
    MHD_stop_daemon(m_daemon);  // ends every response: the streams' Free runs here
    m_daemon = nullptr;
    m_port = 0;
    // Only after the daemon is gone, because it was given pointers into both strings.
    ForgetTlsFiles();
    m_tls = false;
    // A stream whose response never started (refused by its handler) is not in the list.
    for (EventStream* stream : std::vector<EventStream*>(m_streams)) {
        // Closed takes the stream out of m_streams through Forget, so the loop walks a copy.
        stream->Closed();
    }
    m_streams.clear();
    m_sharedStreams = 0;
    m_streamsByKey.clear();
}

int Server::Dispatch(MHD_Connection* connection, Request& request) {
    // HEAD is served by the GET routes: the library sends the headers and leaves out the body. The
    // handler still sees "HEAD" in request.method.
    const std::string method = request.method == "HEAD" ? "GET" : request.method;
    const RouteEntry* best = nullptr;
    bool pathMatched = false;
    std::string allowed;
    for (const RouteEntry& route : m_routes) {
        const bool matches = route.prefix
                                 ? request.path.compare(0, route.path.size(), route.path) == 0
                                 : request.path == route.path;
        if (!matches) {
            continue;
        }
        // The path is known but not for this method. The methods are gathered for the Allow
        // header, which is used only if no other route fits fully.
        if (route.method != method) {
            pathMatched = true;
            allowed += (allowed.empty() ? "" : ", ") + route.method;
            continue;
        }
        // An exact route beats any prefix; a longer prefix beats a shorter one.
        if (best == nullptr || (best->prefix && !route.prefix) ||
            (best->prefix && route.prefix && route.path.size() > best->path.size())) {
            best = &route;
        }
    }
    if (best == nullptr) {
        if (pathMatched) {
            Response response = Response::Text(405, "Method not allowed.\n");
            response.headers.emplace_back("Allow", allowed);
            return Queue(connection, response);
        }
        return Queue(connection, m_notFound(request));
    }
    request.rest = best->prefix ? request.path.substr(best->path.size()) : std::string();
    if (best->streamHandler) {
        return OpenStream(connection, request, *best);
    }
    if (best->asyncHandler) {
        return Defer(connection, request, *best);
    }
    return Queue(connection, best->handler(request));
}

int Server::Queue(MHD_Connection* connection, const Response& response) {
    // The body is copied because the daemon sends it after this call, when the Response is often
    // already destroyed.
    MHD_Response* reply = MHD_create_response_from_buffer(
        response.body.size(), const_cast<char*>(response.body.data()), MHD_RESPMEM_MUST_COPY);
    if (reply == nullptr) {
        return MHD_NO;
    }
    for (const auto& [name, value] : m_commonHeaders) {
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    }
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, response.contentType.c_str());
    for (const auto& [name, value] : response.headers) {
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    }
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(response.status), reply);
    // Gives up only this function's reference; a queued response is kept by the daemon until it is
    // sent.
    MHD_destroy_response(reply);
    return queued;
}

// A refused request may have no clear end, so what follows it could be body or a next request.
// "Connection: close" ends the connection instead of reading on.
int Server::Refuse(MHD_Connection* connection, int status, const std::string& text) {
    Response response = Response::Text(status, text);
    response.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    return Queue(connection, response);
}

// Runs once for a request, after its headers and before its body. Nothing returned means that the
// request may go on.
std::optional<Response> Server::Screen(MHD_Connection* connection, const Link* link,
                                       const std::string& method) {
    if (link != nullptr && link->tooManyArguments) {
        return Response::Text(400, "Too many query arguments.\n");
    }
    if (!IsToken(method)) {
        return Response::Text(400, "The request's method is not a method.\n");
    }
    Framing framing;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, CountFraming, &framing);
    if (framing.contentLengths > 1) {
        return Response::Text(400, "The request has more than one Content-Length.\n");
    }
    // The two headers can give the body two different ends, and then the start of the next request
    // is in doubt.
    if (framing.transferEncodings > 0 && framing.contentLengths > 0) {
        return Response::Text(400, "The request has both Content-Length and Transfer-Encoding.\n");
    }
    // Only a single plain "chunked", in upper or lower case, is let through; "gzip, chunked" is
    // refused.
    if (framing.transferEncodings > 1 ||
        (framing.transferEncodings == 1 &&
         strcasecmp(framing.transferEncoding.c_str(), "chunked") != 0)) {
        return Response::Text(400, "The request's Transfer-Encoding is not chunked.\n");
    }
    // The daemon refused a length that is not a number before this point.
    if (framing.contentLengths == 1 &&
        (framing.contentLength.size() > 18 ||
         std::strtoull(framing.contentLength.c_str(), nullptr, 10) > m_limits.maxBodyBytes)) {
        // More than 18 characters are refused by length alone, leading zeros included. Up to 18
        // digits always fit in 64 bits, so strtoull cannot overflow. A length equal to the bound
        // is let through.
        return Response::Text(413, "The request body is too large.\n");
    }
    return std::nullopt;
}

// Writes to the socket past the daemon, for the cases where it cannot answer yet because the
// request has not arrived whole: a chunked body too large (413) and a request too late (408).
void Server::AnswerAndClose(Link& link, int status, const std::string& text) {
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    for (const auto& [name, value] : m_commonHeaders) {
        bytes += name + ": " + value + "\r\n";
    }
    bytes += "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
             std::to_string(text.size()) + "\r\n\r\n" + text;
    if (link.fd >= 0) {
        // Best effort: a client that does not read loses the answer, not the close. Under TLS
        // the socket carries the daemon's session: the connection is only closed.
        if (!m_tls) {
            // MSG_DONTWAIT keeps a full socket from blocking the whole event loop, and
            // MSG_NOSIGNAL keeps a closed one from raising SIGPIPE.
            [[maybe_unused]] const ssize_t sent =
                ::send(link.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        // The daemon still owns the socket: it finds the end at its next run and closes it.
        ::shutdown(link.fd, SHUT_RDWR);
    }
    // Otherwise the next Sweep could answer the same connection again before the daemon has closed
    // it.
    link.deadlineMs = 0;
    // Posted, not run directly, because Access calls this from inside MHD_run.
    RunSoon();
}

// With a timeout of 30 seconds the deadline is 30000 ms from now. A timeout of 0 leaves the
// deadline at 0, which Sweep passes over.
void Server::Await(Link& link) {
    link.deadlineMs = m_limits.requestTimeoutSeconds > 0
                          ? NowMs() + static_cast<int64_t>(m_limits.requestTimeoutSeconds) * 1000
                          : 0;
}

void Server::Sweep() {
    const int64_t now = NowMs();
    // The late links are gathered first, so that nothing done to one of them can disturb the walk
    // over m_links.
    std::vector<Link*> late;
    for (Link* link : m_links) {
        if (link->deadlineMs != 0 && now >= link->deadlineMs) {
            late.push_back(link);
        }
    }
    for (Link* link : late) {
        AnswerAndClose(*link, 408, "The request did not arrive in time.\n");
    }
}

int Server::OpenStream(MHD_Connection* connection, const Request& request,
                       const RouteEntry& route) {
    const sockaddr* address = AddressOf(connection);
    const std::string key = AddressKey(address);
    const bool reserved = m_reserved.Contains(address);
    // Reserved addresses are exempt from the total but not from the limit for one address below.
    if (!reserved && m_sharedStreams >= m_limits.maxStreams) {
        Response busy = Response::Text(503, "Too many open pages; try again later.\n");
        busy.headers.emplace_back("Retry-After", "5");
        return Queue(connection, busy);
    }
    auto count = m_streamsByKey.find(key);
    if (count != m_streamsByKey.end() && count->second >= m_limits.maxStreamsPerAddress) {
        Response busy = Response::Text(429, "Too many open pages from this address.\n");
        busy.headers.emplace_back("Retry-After", "30");
        return Queue(connection, busy);
    }
    std::shared_ptr<EventStream> stream(
        new EventStream(*this, connection, m_limits.streamBufferBytes));
    stream->m_key = key;
    stream->m_reserved = reserved;
    // The handler may already Send here: the bytes wait in the buffer until the daemon's first
    // Read. Returning a Response refuses the stream.
    std::optional<Response> refused = route.streamHandler(request, stream);
    if (refused) {
        // The handler may have kept the refused stream. In this state its Send returns false, and
        // Closed returns early without calling the close callback.
        stream->m_state = EventStream::State::Closed;
        stream->m_server = nullptr;
        return Queue(connection, *refused);
    }
    // The length is unknown because the stream has no planned end. The daemon asks Read for the
    // bytes in blocks and calls Free once it drops the response.
    MHD_Response* reply = MHD_create_response_from_callback(
        MHD_SIZE_UNKNOWN, 4096, &EventStream::Read, stream.get(), &EventStream::Free);
    if (reply == nullptr) {
        stream->m_state = EventStream::State::Closed;
        stream->m_server = nullptr;
        return MHD_NO;
    }
    // The daemon holds only a raw pointer, so the stream holds itself until Closed, even if the
    // handler drops its own pointer.
    stream->m_self = stream;
    m_streams.push_back(stream.get());
    // A new address starts at 0 here. Forget takes back this count, the shared one and the entry
    // in m_streams.
    ++m_streamsByKey[key];
    m_sharedStreams += reserved ? 0 : 1;
    for (const auto& [name, value] : m_commonHeaders) {
        MHD_add_response_header(reply, name.c_str(), value.c_str());
    }
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // If this fails, the destroy below drops the last reference, so Free runs and undoes the
    // counts.
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, reply);
    MHD_destroy_response(reply);  // the stream's Free runs when the daemon lets go of it
    return queued;
}

int Server::Defer(MHD_Connection* connection, const Request& request, const RouteEntry& route) {
    Link* link = Callbacks::LinkOf(connection);
    if (link == nullptr) {
        return MHD_NO;
    }
    auto awaited = std::make_shared<Awaited>();
    awaited->server = this;
    awaited->connection = connection;
    // Shared with the Reply, which may outlive both the request and the connection.
    link->awaited = awaited;
    // The request is passed by reference and lives only until Completed, so a handler that replies
    // later must copy what it still needs.
    route.asyncHandler(request, [awaited](Response response) {
        // The first test covers a client that has gone or a server that has stopped, the second a
        // reply given twice.
        if (awaited->server == nullptr || awaited->response) {
            return;
        }
        awaited->response = std::move(response);
        if (awaited->suspended) {
            // The daemon takes the connection back at its next run and asks for the response.
            awaited->suspended = false;
            MHD_resume_connection(awaited->connection);
            awaited->server->RunSoon();
        }
    });
    // The handler replied before it returned. The connection was not suspended, so the reply
    // resumed nothing and the response is queued here.
    if (awaited->response) {
        return Queue(connection, *awaited->response);  // answered at once
    }
    MHD_suspend_connection(connection);
    // Set only now, so that a reply from here on resumes the connection. MHD_YES without a
    // response leaves the request open, and Access is called again after the resume.
    awaited->suspended = true;
    return MHD_YES;
}

int Server::AnswerAwaited(MHD_Connection* connection, Link& link) {
    // Only a reply resumes the connection; without one (none can come) it is closed.
    return link.awaited->response ? Queue(connection, *link.awaited->response) : MHD_NO;
}

// A null server is the sign for a Reply that the request is over; the Awaited itself lives as long
// as the handler keeps that Reply. Calling this twice does no harm.
void Server::EndAwaited(Link& link) {
    if (link.awaited) {
        link.awaited->server = nullptr;
        link.awaited.reset();
    }
}

void Server::Run() {
    if (m_daemon == nullptr) {
        return;
    }
    MHD_run(m_daemon);
    if (m_daemon == nullptr) {
        return;
    }
    MHD_UNSIGNED_LONG_LONG timeout = 0;
    // The daemon has no timeout to wait for, so only its descriptor needs watching.
    if (MHD_get_timeout(m_daemon, &timeout) != MHD_YES) {
        m_loop.KillTimer(m_timer);
        m_timer = 0;
        m_timerMs = 0;
        return;
    }
    if (timeout == 0) {
        // Work is ready that the descriptor does not show (data buffered in the daemon).
        RunSoon();
        return;
    }
    // The timer is left running while the daemon asks for the same interval, which saves setting
    // it anew at each run.
    if (timeout != m_timerMs || m_timer == 0) {
        m_loop.KillTimer(m_timer);
        // The daemon's own value is kept, not the capped one: a timeout of 90000 gives a timer of
        // 60000 and is still recognised as unchanged next time. Running early does no harm.
        m_timerMs = timeout;
        m_timer = m_loop.SetTimer(
            static_cast<UINT>(std::min<MHD_UNSIGNED_LONG_LONG>(timeout, 60000)), [this] { Run(); });
    }
}

void Server::RunSoon() {
    // One posted Run serves any number of calls before it. The flag is cleared just before that
    // Run, so the Run itself can ask for another.
    if (m_runPosted || m_daemon == nullptr) {
        return;
    }
    m_runPosted = true;
    std::weak_ptr<Server*> alive = m_alive;
    m_loop.Post([alive] {
        if (auto server = alive.lock()) {
            (*server)->m_runPosted = false;
            (*server)->Run();
        }
    });
}

void Server::Heartbeat() {
    for (EventStream* stream : std::vector<EventStream*>(m_streams)) {
        // Sends ":" and a blank line, which event stream clients ignore. It keeps bytes moving on
        // quiet connections, and a stream whose buffer has no room left for it is dropped.
        stream->Comment("");
    }
}

// A stream that is not in the list changes no count, so a second call does nothing.
void Server::Forget(EventStream* stream) {
    const auto it = std::find(m_streams.begin(), m_streams.end(), stream);
    if (it == m_streams.end()) {
        return;
    }
    m_streams.erase(it);
    auto count = m_streamsByKey.find(stream->m_key);
    if (count != m_streamsByKey.end() && --count->second == 0) {
        // The entry goes with its last stream, so the map holds only addresses that have streams
        // open.
        m_streamsByKey.erase(count);
    }
    m_sharedStreams -= stream->m_reserved ? 0 : 1;
}

// ---- EventStream ----

EventStream::EventStream(Server& server, MHD_Connection* connection, size_t capacity)
    : m_server(&server), m_connection(connection), m_capacity(capacity) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    m_fd = info != nullptr ? info->connect_fd : -1;
}

EventStream::~EventStream() = default;

// Writes one server-sent event and returns false if the stream is no longer open or was dropped.
// event and id are written as they are, so they must hold no line break.
bool EventStream::Send(const std::string& event, const std::string& data, const std::string& id) {
    std::string bytes;
    bytes.reserve(data.size() + event.size() + 32);
    if (!event.empty()) {
        bytes += "event: " + event + "\n";
    }
    if (!id.empty()) {
        bytes += "id: " + id + "\n";
    }
    size_t start = 0;
    while (true) {
        // Each line of data needs its own field: "a\nb" becomes "data: a" and "data: b", which the
        // client joins with a line break again. Empty data still gives one "data: " line.
        const size_t end = data.find('\n', start);
        bytes += "data: ";
        bytes.append(data, start, end == std::string::npos ? std::string::npos : end - start);
        bytes += '\n';
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    // The blank line ends the event; without it the client would go on waiting for more fields.
    bytes += '\n';
    return Queue(bytes);
}

bool EventStream::Comment(const std::string& text) {
    return Queue(":" + text + "\n\n");
}

// Bytes already queued still go out: Read ends the stream only when the buffer is empty. New ones
// are refused from here on.
void EventStream::Close() {
    if (m_state != State::Open) {
        return;
    }
    m_state = State::Closing;
    Wake();
}

bool EventStream::Queue(const std::string& bytes) {
    if (m_state != State::Open) {
        return false;
    }
    // With a capacity of 65536 and 65000 bytes waiting, an event of 600 would make 65600 and the
    // stream is dropped. An event that fills the buffer exactly is taken.
    if (Queued() + bytes.size() > m_capacity) {
        // The page reads slower than events come: drop it rather than buffer without bound.
        std::fprintf(stderr, "varnet-http: an event stream fell %zu bytes behind; dropped\n",
                     Queued());
        // Makes Read end with an error, so the client sees a broken stream and not a regular end.
        // The unsent bytes are thrown away.
        m_dropped = true;
        m_buffer.clear();
        m_sent = 0;
        m_state = State::Closing;
        Wake();
        return false;
    }
    if (m_sent == m_buffer.size()) {
        m_buffer.clear();
        m_sent = 0;
    }
    m_buffer += bytes;
    Wake();
    return true;
}

void EventStream::Suspend() {
    m_suspended = true;
    MHD_suspend_connection(m_connection);
    // The daemon does not look at the socket of a suspended connection, so the loop watches it
    // here; otherwise a client that left would be noticed only at the next Send.
    if (m_fd >= 0 && m_server != nullptr && m_watch == 0) {
        m_watch = m_server->m_loop.WatchDescriptor(m_fd, [this] { PeerActivity(); });
    }
}

// Does nothing without a watch. It needs m_server for the loop, so Closed calls it before letting
// go of the server.
void EventStream::Unwatch() {
    if (m_watch != 0 && m_server != nullptr) {
        m_server->m_loop.UnwatchDescriptor(m_watch);
    }
    m_watch = 0;
}

void EventStream::PeerActivity() {
    // The end of the connection, or bytes from a client that should send none: either way the
    // stream ends (the daemon finds the end when it runs the connection again).
    Unwatch();
    if (m_state == State::Open) {
        m_state = State::Closing;
    }
    Wake();
}

void EventStream::Wake() {
    // The daemon polls the socket itself again after the resume, so the loop must stop watching
    // it.
    Unwatch();
    if (m_suspended && m_connection != nullptr) {
        // Cleared before the resume, so several Sends in a row wake the connection only once.
        m_suspended = false;
        MHD_resume_connection(m_connection);
        // The daemon takes the connection back at its next run.
        if (m_server != nullptr) {
            m_server->RunSoon();
        }
    }
}

// The daemon calls this when it can write more. It returns the number of bytes copied, an end
// code, or 0 after suspending the connection.
long EventStream::Read(void* self, uint64_t, char* buffer, size_t max) {
    auto& stream = *static_cast<EventStream*>(self);
    const size_t queued = stream.Queued();
    if (queued > 0) {
        // With 10000 bytes queued and a max of 4096, three calls copy 4096, 4096 and 1808; m_sent
        // marks where the next one starts.
        const size_t count = std::min(queued, max);
        std::memcpy(buffer, stream.m_buffer.data() + stream.m_sent, count);
        stream.m_sent += count;
        if (stream.m_sent == stream.m_buffer.size()) {
            stream.m_buffer.clear();
            stream.m_sent = 0;
        }
        return static_cast<long>(count);
    }
    // Reached only with an empty buffer, which is why a closed stream still delivers what was
    // queued before.
    if (stream.m_state != State::Open) {
        return stream.m_dropped ? MHD_CONTENT_READER_END_WITH_ERROR
                                : MHD_CONTENT_READER_END_OF_STREAM;
    }
    // Nothing to write: the connection sleeps until the next Send.
    stream.Suspend();
    // Returning 0 without suspending would make the daemon ask again at once, in a busy loop.
    return 0;
}

void EventStream::Free(void* self) {
    static_cast<EventStream*>(self)->Closed();
}

void EventStream::Closed() {
    // The daemon's reference goes last: it may be the one that keeps this stream alive.
    std::shared_ptr<EventStream> keep = std::move(m_self);
    // The stream was refused by its handler or has been closed before: there is nothing left to
    // undo.
    if (m_state == State::Closed && m_server == nullptr) {
        return;
    }
    Unwatch();
    m_state = State::Closed;
    m_connection = nullptr;
    m_suspended = false;
    if (m_server != nullptr) {
        m_server->Forget(this);
        m_server = nullptr;
    }
    // Moved out so that it runs at most once. It is called last, when the stream is already off
    // the server's lists, and a Send from inside it just returns false.
    std::function<void()> onClose = std::move(m_onClose);
    if (onClose) {
        onClose();
    }
}

}  // namespace http
