// The HTTP layer against real requests over loopback: a client thread speaks plain HTTP/1.1 over
// a blocking socket while the test thread runs the event loop that drives the daemon.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/EventStream.h"
#include "http/HttpServer.h"
#include "platform/EventLoop.h"
#include "support/LoopDriver.h"

namespace {

// One blocking client connection with a read deadline, from a loopback address of its own.
class Client {
public:
    explicit Client(uint16_t port, const char* from = "127.0.0.1") {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The bind must come before the connect, which would otherwise choose the source address
        // itself. A failure of either is kept for Connected instead of being thrown.
        m_connected = ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                      ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the socket is how the tests make a page go away: they end a client's scope or reset
    // its pointer.
    ~Client() { ::close(m_fd); }
    bool Connected() const { return m_connected; }
    void Write(const std::string& bytes) {
        // The server may have closed the connection already, for example after a timeout.
        // MSG_NOSIGNAL turns the SIGPIPE that would end the test process into an error, which is
        // ignored because the following read shows the outcome.
        [[maybe_unused]] ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    // Reads until text appears, the peer closes, or timeoutMs passes; returns all read so far.
    std::string ReadUntil(const std::string& text, int timeoutMs = 3000) {
        // The deadline is set once for the whole call, so a peer that sends a little at a time
        // cannot extend it.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        // An empty text means reading to the end of the connection or the deadline. What earlier
        // calls read is searched too, so a text that has already arrived returns at once, and a
        // caller waiting for something new must choose a text not seen before.
        while ((text.empty() || m_read.find(text) == std::string::npos) && !m_closed) {
            const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  deadline - std::chrono::steady_clock::now())
                                                  .count());
            if (left <= 0) {
                break;
            }
            pollfd fd{m_fd, POLLIN, 0};
            // A timeout or an interrupted wait goes round again, and the deadline check above
            // decides whether to stop.
            if (::poll(&fd, 1, left) <= 0) {
                continue;
            }
            char buffer[8192];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero is an orderly close and a negative value an error such as a reset. Both end the
            // connection for the tests.
            if (n <= 0) {
                m_closed = true;
            } else {
                m_read.append(buffer, static_cast<size_t>(n));
            }
        }
        return m_read;
    }
    bool Closed() const { return m_closed; }

private:
    int m_fd = -1;
    bool m_connected = false;
    bool m_closed = false;
    // Everything received since the connection opened. It is never cleared, so a test can also
    // check that something did not arrive earlier.
    std::string m_read;
};

// Runs fn on a thread while the test thread drives the loop; returns fn's result.
template <typename Fn>
auto WhileLooping(Fn fn, int timeoutMs = 5000) {
    // The client blocks in poll and recv, so it needs a thread of its own: on the test thread it
    // would stop the loop that has to answer it.
    auto future = std::async(std::launch::async, fn);
    RunLoopUntil(
        [&] { return future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; },
        timeoutMs);
    // If fn is not finished when the loop's time is up, this blocks until it is, with the loop no
    // longer running. The client's own read deadlines end that wait. Since fn has finished on
    // return, it may capture the caller's locals by reference.
    return future.get();
}

std::string Get(uint16_t port, const std::string& path, const std::string& extra = "",
                const char* from = "127.0.0.1") {
    Client client(port, from);
    // The connection is asked to close, so the read to the end stops with the response and not at
    // its deadline. Each header in extra must bring its own CR LF, since only the blank line is
    // added after it.
    client.Write("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n");
    return client.ReadUntil("");
}

class HttpServerTest : public ::testing::Test {
protected:
    // Sets up one server with a route of each kind. A test fills in its limits and
    // m_reservedForTest before calling this, because both are handed over here.
    void Start(http::Server::Limits limits = {}) {
        m_server = std::make_unique<http::Server>(CEventLoop::Current(), limits);
        m_server->SetCommonHeaders({{"Content-Security-Policy", "default-src 'self'"}});
        m_server->Route("GET", "/exact", [](const http::Request& request) {
            return http::Response::Text(200,
                                        "exact q=" + request.Query("q") + " peer=" + request.peer);
        });
        m_server->Route("GET", "/items/*", [](const http::Request& request) {
            return http::Response::Text(200, "item " + request.rest);
        });
        // Registered after the prefix route that also matches it, so its winning does not come
        // from the order of registration.
        m_server->Route("GET", "/items/special",
                        [](const http::Request&) { return http::Response::Text(200, "special"); });
        m_server->Route("POST", "/echo", [](const http::Request& request) {
            return http::Response::Json(201, "{\"got\":\"" + request.body + "\"}");
        });
        // The handler decides by what it returns: a response refuses the stream and is sent as it
        // is, while nullopt accepts it and keeps the connection open for events.
        m_server->StreamRoute(
            "/events",
            [this](const http::Request& request,
                   const std::shared_ptr<EventStream>& stream) -> std::optional<http::Response> {
                if (request.Query("refuse") == "1") {
                    return http::Response::Text(404, "no such stream");
                }
                // Sent while the handler is still running, before the response has begun. It has
                // to be queued and go out after the headers. The line break in it makes two data
                // lines.
                stream->Send("hello", "first line\nsecond line", "1");
                stream->OnClose([this] { ++m_closes; });
                // Keeping a share lets the tests push later, and still ask about the stream after
                // the server has closed it.
                m_streams.push_back(stream);
                return std::nullopt;
            });
        m_server->AsyncRoute("GET", "/later",
                             [this](const http::Request& request, http::Server::Reply reply) {
                                 if (request.Query("now") == "1") {
                                     reply(http::Response::Text(200, "at once"));
                                 } else {
                                     // The request stays unanswered until a test calls the kept
                                     // reply.
                                     m_replies.push_back(std::move(reply));
                                 }
                             });
        // Moves the set out, so it has to be filled anew before another Start.
        m_server->SetReserved(std::move(m_reservedForTest));
        std::string error;
        // Port 0 lets the kernel pick a free port, so test runs do not collide, and the tests read
        // the number from Port. A failed ASSERT here leaves this function but not the test that
        // called it.
        ASSERT_TRUE(m_server->Start("127.0.0.1", 0, error)) << error;
        ASSERT_NE(m_server->Port(), 0);
    }
    void TearDown() override {
        // The pointer is null when a test never started the shared server or has already destroyed
        // it. Otherwise stopping here lets the close callbacks, which count in m_closes, run while
        // the fixture still exists.
        if (m_server) {
            m_server->Stop();
        }
    }

    using EventStream = http::EventStream;
    std::unique_ptr<http::Server> m_server;
    std::vector<std::shared_ptr<EventStream>> m_streams;
    // Counts the close callbacks of all streams, so a test with one stream expects exactly 1.
    int m_closes = 0;
    http::AddressSet m_reservedForTest;          // the reserved addresses of the next Start
    std::vector<http::Server::Reply> m_replies;  // of /later, in the order asked
};

TEST_F(HttpServerTest, RoutesAnswerWithTheirResponseAndTheCommonHeaders) {
    Start();
    const uint16_t port = m_server->Port();
    struct Case {
        std::string path;
        std::string status;
        std::string body;
    };
    // The last path exists, but only for POST, and a GET of it is answered 405 where an unknown
    // path gets 404. Every case must also carry the common header, so the server's own error
    // responses are covered as well.
    const std::vector<Case> cases = {
        {"/exact?q=a%20b", "HTTP/1.1 200", "exact q=a b peer=127.0.0.1"},
        {"/items/42", "HTTP/1.1 200", "item 42"},
        {"/items/special", "HTTP/1.1 200", "special"},  // an exact route beats the prefix
        {"/nothing", "HTTP/1.1 404", "Not found."},
        {"/echo", "HTTP/1.1 405", "Method not allowed."},
    };
    for (const Case& c : cases) {
        const std::string reply = WhileLooping([&] { return Get(port, c.path); });
        EXPECT_EQ(reply.compare(0, c.status.size(), c.status), 0) << c.path << ": " << reply;
        EXPECT_NE(reply.find(c.body), std::string::npos) << c.path << ": " << reply;
        EXPECT_NE(reply.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
            << c.path;
    }
    const std::string notAllowed = WhileLooping([&] { return Get(port, "/echo"); });
    EXPECT_NE(notAllowed.find("Allow: POST"), std::string::npos) << notAllowed;
}

TEST_F(HttpServerTest, CustomNotFoundAndBodiesWithinTheirLimit) {
    http::Server::Limits limits;
    limits.maxBodyBytes = 16;
    Start(limits);
    // Set after Start, so the handler takes effect on a server that is already listening.
    m_server->SetNotFound([](const http::Request& request) {
        return http::Response::Html(404, "<p>no page " + request.path + "</p>");
    });
    const uint16_t port = m_server->Port();
    const std::string missing = WhileLooping([&] { return Get(port, "/gone"); });
    EXPECT_NE(missing.find("text/html"), std::string::npos) << missing;
    EXPECT_NE(missing.find("<p>no page /gone</p>"), std::string::npos) << missing;

    // Declares the body's true length. "ticket=01" is 9 bytes and passes the bound of 16, while
    // the 17 bytes sent further down are one too many.
    auto post = [port](const std::string& body) {
        Client client(port);
        client.Write("POST /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.ReadUntil("");
    };
    const std::string small = WhileLooping([&] { return post("ticket=01"); });
    EXPECT_EQ(small.compare(0, 12, "HTTP/1.1 201"), 0) << small;
    EXPECT_NE(small.find("{\"got\":\"ticket=01\"}"), std::string::npos) << small;
    const std::string large = WhileLooping([&] { return post(std::string(17, 'x')); });
    EXPECT_EQ(large.compare(0, 12, "HTTP/1.1 413"), 0) << large;
}

TEST_F(HttpServerTest, AStreamDeliversWhatIsSentNowAndLater) {
    Start();
    const uint16_t port = m_server->Port();
    Client client(port);
    ASSERT_TRUE(client.Connected());
    client.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    // The client is read on another thread, one read at a time: each future is collected before
    // the next read starts, since Client has no lock.
    auto first =
        std::async(std::launch::async, [&] { return client.ReadUntil("second line\n\n"); });
    RunLoopUntil(
        [&] { return first.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    const std::string head = first.get();
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    // One text with a line break becomes two data lines in a single event, and the blank line ends
    // the event. The id line comes from Send's third argument.
    EXPECT_NE(head.find("event: hello\nid: 1\ndata: first line\ndata: second line\n\n"),
              std::string::npos)
        << head;
    ASSERT_EQ(m_server->OpenStreams(), 1u);

    // The stream sleeps with nothing to send; a later push wakes it.
    DrainLoop(50);
    // Send returns true when the text was taken into the stream's queue. It is called on the
    // loop's thread, and the bytes go out when the loop runs next.
    ASSERT_TRUE(m_streams.at(0)->Send("call", "{\"ticket\":\"A001\"}"));
    auto second = std::async(std::launch::async,
                             [&] { return client.ReadUntil("data: {\"ticket\":\"A001\"}\n\n"); });
    RunLoopUntil(
        [&] { return second.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_NE(second.get().find("event: call\ndata: {\"ticket\":\"A001\"}\n\n"), std::string::npos);

    // The owner ends it: the client reads the end of the response.
    m_streams.at(0)->Close();
    // The response is chunked, and a chunk of size 0 ends it. When the first call has found that
    // text, the second finds it in what was read and returns without waiting.
    auto end = std::async(std::launch::async, [&] {
        client.ReadUntil("0\r\n\r\n");
        return client.ReadUntil("0\r\n\r\n", 300);
    });
    RunLoopUntil(
        [&] { return end.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    // The line break in front makes the zero a line of its own, not the last digit of a larger
    // chunk size such as 30.
    EXPECT_NE(end.get().find("\r\n0\r\n\r\n"), std::string::npos);
    EXPECT_TRUE(RunLoopUntil([&] { return m_closes == 1; }));
    EXPECT_FALSE(m_streams.at(0)->IsOpen());
    // A push to a closed stream is refused by the return value and does not fail in any other way,
    // so an owner may hold a stream longer than the connection lasts.
    EXPECT_FALSE(m_streams.at(0)->Send("call", "late"));
}

TEST_F(HttpServerTest, APageThatGoesAwayClosesItsStream) {
    Start();
    {
        // The inner block exists for this client's destructor, which closes the socket while the
        // stream is open.
        Client client(m_server->Port());
        client.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 1; }));
        // Gives the loop time to write the first event, so that the stream has nothing left to
        // send when the client leaves. No later write is then there to discover the closed socket.
        DrainLoop(30);
    }
    // The stream sleeps with nothing to send; the page's going away ends it all the same.
    EXPECT_TRUE(RunLoopUntil([&] { return m_closes == 1; }));
    EXPECT_FALSE(m_streams.at(0)->IsOpen());
    EXPECT_EQ(m_server->OpenStreams(), 0u);
}

TEST_F(HttpServerTest, StreamsAreCappedAndARefusalIsItsHandlersResponse) {
    http::Server::Limits limits;
    limits.maxStreams = 2;
    Start(limits);
    const uint16_t port = m_server->Port();
    // A refused stream must not use up a place, which the count of 0 below confirms before the cap
    // is filled.
    const std::string refused = WhileLooping([&] { return Get(port, "/events?refuse=1"); });
    EXPECT_EQ(refused.compare(0, 12, "HTTP/1.1 404"), 0) << refused;
    EXPECT_NE(refused.find("no such stream"), std::string::npos) << refused;
    EXPECT_EQ(m_server->OpenStreams(), 0u);

    // Held by pointer because Client owns its descriptor: a copy made when the vector grows would
    // close it twice.
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<Client>(port));
        open.back()->Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 2; }));
    // The handler would accept this one, so the 503 comes from the server's cap of 2, and the two
    // open streams are left as they were.
    const std::string third = WhileLooping([&] { return Get(port, "/events"); });
    EXPECT_EQ(third.compare(0, 12, "HTTP/1.1 503"), 0) << third;
    EXPECT_NE(third.find("Retry-After: 5"), std::string::npos) << third;
    EXPECT_EQ(m_server->OpenStreams(), 2u);
}

TEST_F(HttpServerTest, AStreamThatFallsBehindItsBufferIsDropped) {
    http::Server::Limits limits;
    limits.streamBufferBytes = 1024;
    Start(limits);
    Client client(m_server->Port());
    client.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 1; }));
    auto& stream = *m_streams.at(0);
    // Two pushes before the daemon writes anything: the second would pass the bound.
    EXPECT_TRUE(stream.Send("", std::string(600, 'a')));
    // The 600 bytes pushed first fit within 1024, and another 600 would make at least 1200. The
    // stream is then given up as a whole, not just this push, because a client that missed one
    // event could not tell.
    EXPECT_FALSE(stream.Send("", std::string(600, 'b')));
    EXPECT_TRUE(stream.WasDropped());
    // Dropping also discards what was queued, including the first push that was accepted. This is
    // why the client must not see the run of a's below.
    EXPECT_EQ(stream.Queued(), 0u);
    EXPECT_TRUE(RunLoopUntil([&] { return m_closes == 1; }));
    // An empty text reads until the server closes the connection, which is the one sign of the
    // drop that the client gets.
    auto rest = std::async(std::launch::async, [&] { return client.ReadUntil("", 2000); });
    RunLoopUntil(
        [&] { return rest.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; });
    EXPECT_EQ(rest.get().find(std::string(600, 'a')), std::string::npos);
    EXPECT_TRUE(client.Closed());
}

TEST_F(HttpServerTest, StopEndsOpenStreamsAndTheSamePortCanBeTakenAgain) {
    Start();
    const uint16_t port = m_server->Port();
    Client client(port);
    client.Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 1; }));
    DrainLoop(30);  // suspended, waiting for a push
    // Stop does its work before it returns: the close callback has run and the count is 0 with no
    // further turn of the loop.
    m_server->Stop();
    EXPECT_EQ(m_closes, 1);
    EXPECT_EQ(m_server->OpenStreams(), 0u);
    // Can run on the test thread, since the server has already closed its side and the loop is not
    // needed.
    client.ReadUntil("", 2000);
    EXPECT_TRUE(client.Closed());

    // The stopped server object still exists at this point, so it is Stop, not the destructor,
    // that must have released the port.
    http::Server again(CEventLoop::Current(), {});
    again.Route("GET", "/",
                [](const http::Request&) { return http::Response::Text(200, "again"); });
    std::string error;
    // The first server closed its connection before the client did, so that connection may linger
    // in TIME_WAIT on this port. Start has to succeed in spite of it.
    ASSERT_TRUE(again.Start("127.0.0.1", port, error)) << error;
    const std::string reply = WhileLooping([&] { return Get(port, "/"); });
    EXPECT_NE(reply.find("again"), std::string::npos) << reply;
}

// An asynchronous route's request waits, suspended, while the loop serves others; its reply
// (the first only) goes out with the common headers, and the connection serves its next request.
TEST_F(HttpServerTest, AnAsynchronousRouteAnswersLaterWhileOtherRequestsAreServed) {
    Start();
    const uint16_t port = m_server->Port();
    Client waiting(port);
    waiting.Write("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    // The handler has stored the reply and returned, so from here on the request is waiting with
    // nothing running for it.
    ASSERT_TRUE(RunLoopUntil([&] { return m_replies.size() == 1; }));
    EXPECT_EQ(m_server->Awaiting(), 1u);
    for (int i = 0; i < 3; ++i) {
        const std::string other = WhileLooping([&] { return Get(port, "/exact?q=meanwhile"); });
        EXPECT_NE(other.find("exact q=meanwhile"), std::string::npos) << other;
    }
    // An empty result covers the whole time since the connection opened, because the client keeps
    // all it reads. No part of the response, not even the status line, was sent while the three
    // other requests were served.
    EXPECT_EQ(waiting.ReadUntil("HTTP/1.1", 100), "");

    m_replies[0](http::Response::Text(202, "later body"));
    // The first reply settled the request, so this one must be ignored. If it were written, it
    // would appear on the connection ahead of the answer to the next request.
    m_replies[0](http::Response::Text(500, "a second reply"));
    const std::string reply = WhileLooping([&] { return waiting.ReadUntil("later body"); });
    EXPECT_EQ(reply.compare(0, 12, "HTTP/1.1 202"), 0) << reply;
    EXPECT_NE(reply.find("Content-Security-Policy: default-src 'self'"), std::string::npos)
        << reply;
    EXPECT_EQ(m_server->Awaiting(), 0u);
    // The same connection is used again, which works only if the delayed response was properly
    // ended and the server went back to reading requests.
    waiting.Write("GET /exact?q=next HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string next = WhileLooping([&] { return waiting.ReadUntil("exact q=next"); });
    EXPECT_NE(next.find("exact q=next"), std::string::npos) << next;
    // The client's buffer holds both responses, so a stray second reply anywhere between them
    // would be found.
    EXPECT_EQ(next.find("a second reply"), std::string::npos) << next;

    // A reply given before the handler returns is the response at once.
    const std::string now = WhileLooping([&] { return Get(port, "/later?now=1"); });
    EXPECT_EQ(now.compare(0, 12, "HTTP/1.1 200"), 0) << now;
    EXPECT_NE(now.find("at once"), std::string::npos) << now;
    // The immediate answer did not go through m_replies, which still holds just the first
    // request's reply.
    EXPECT_EQ(m_replies.size(), 1u);
}

TEST_F(HttpServerTest, AReplyAfterTheClientLeftOrTheServerStoppedDoesNothing) {
    Start();
    const uint16_t port = m_server->Port();
    {
        Client gone(port);
        gone.Write("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
        // Waiting for the handler ensures that the reply exists before the client's destructor
        // closes the connection at the end of this block.
        ASSERT_TRUE(RunLoopUntil([&] { return m_replies.size() == 1; }));
    }
    // The loop has not run since the client left, so the server may not know of it yet, and the
    // response is made for a socket whose peer is gone.
    m_replies[0](http::Response::Text(200, "to nobody"));
    EXPECT_TRUE(RunLoopUntil([&] { return m_server->OpenConnections() == 0; }));
    // By now the connection has been removed, so the same reply is called once more with nothing
    // behind it. The request that follows shows that the server still works.
    m_replies[0](http::Response::Text(200, "again"));
    const std::string served = WhileLooping([&] { return Get(port, "/exact?q=still"); });
    EXPECT_NE(served.find("exact q=still"), std::string::npos) << served;

    // Stop ends the suspended request unanswered; replies after it, and after the server is
    // gone, do nothing.
    Client stopped(port);
    stopped.Write("GET /later HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(RunLoopUntil([&] { return m_replies.size() == 2; }));
    m_server->Stop();
    // No bytes at all: Stop closes the waiting connection without making up an answer for it.
    EXPECT_EQ(stopped.ReadUntil("", 2000), "");
    EXPECT_TRUE(stopped.Closed());
    m_replies[1](http::Response::Text(200, "after the stop"));
    m_server.reset();
    // The reply outlives the server it came from, so it must not reach for the server without
    // first finding out whether it still exists.
    m_replies[1](http::Response::Text(200, "after the server"));
    // Runs the loop once more, so that work the late replies might have left in it would come up
    // here and not in the next test.
    DrainLoop(30);
}

TEST_F(HttpServerTest, StreamsAreLimitedPerAddressAndTheReservedOnesAreOutsideTheCap) {
    http::Server::Limits limits;
    limits.maxStreams = 3;
    limits.maxStreamsPerAddress = 2;
    http::AddressSet reserved;
    ASSERT_TRUE(reserved.Add("127.0.5.0/24"));
    m_reservedForTest = std::move(reserved);
    Start(limits);
    const uint16_t port = m_server->Port();
    std::vector<std::unique_ptr<Client>> open;
    // Opens a stream and keeps its client in the vector, since a client that went out of scope
    // would give its place back at once. It does not wait, so each group is followed by a wait for
    // the expected count.
    auto stream = [&](const char* from) {
        open.push_back(std::make_unique<Client>(port, from));
        open.back()->Write("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
    };
    stream("127.0.0.2");
    stream("127.0.0.2");
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 2; }));
    // Two of the three places are taken, so one is still free. The refusal is therefore the
    // address's own limit of 2, answered with 429, where a full server answers 503.
    const std::string third = WhileLooping([&] { return Get(port, "/events", "", "127.0.0.2"); });
    EXPECT_EQ(third.compare(0, 12, "HTTP/1.1 429"), 0) << third;
    EXPECT_NE(third.find("Retry-After: 30"), std::string::npos) << third;
    stream("127.0.0.3");  // another address: the last place under the cap
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 3; }));
    // This address has no stream yet, so its own limit is not reached and the 503 comes from the
    // cap of 3.
    const std::string full = WhileLooping([&] { return Get(port, "/events", "", "127.0.0.4"); });
    EXPECT_EQ(full.compare(0, 12, "HTTP/1.1 503"), 0) << full;
    // A reserved address is not counted against the cap, but against its own limit.
    stream("127.0.5.9");
    stream("127.0.5.9");
    // Five streams are open under a cap of 3: the two reserved ones are added on top.
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 5; }));
    // Being reserved lifts the cap but not the limit of 2 per address.
    const std::string more = WhileLooping([&] { return Get(port, "/events", "", "127.0.5.9"); });
    EXPECT_EQ(more.compare(0, 12, "HTTP/1.1 429"), 0) << more;
    // A place given back is taken again.
    open.front().reset();
    // The loop has to notice the closed socket before the place is free, so the count must fall to
    // 4 before the next stream is asked for.
    ASSERT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 4; }));
    stream("127.0.0.4");
    EXPECT_TRUE(RunLoopUntil([&] { return m_server->OpenStreams() == 5; }));
}

TEST_F(HttpServerTest, ConnectionsArePerAddressAndTheReservedPlacesAreKept) {
    http::Server::Limits limits;
    // Of 6 connections 2 are kept for reserved addresses, which leaves 4 for all others together,
    // and at most 3 of those for a single address.
    limits.maxConnections = 6;
    limits.reservedConnections = 2;
    limits.maxConnectionsPerAddress = 3;
    http::AddressSet reserved;
    ASSERT_TRUE(reserved.Add("127.0.5.1"));
    m_reservedForTest = std::move(reserved);
    Start(limits);
    const uint16_t port = m_server->Port();
    std::vector<std::unique_ptr<Client>> idle;
    for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3",
                             "127.0.0.3", "127.0.0.4"}) {
        idle.push_back(std::make_unique<Client>(port, from));
        DrainLoop(20);
    }
    // Three from .2 (the fourth refused), one more from .3: four, the strangers' share.
    EXPECT_EQ(m_server->OpenConnections(), 4u);
    // This address is far from its own limit, but the share is full. It is cut off without a
    // response, hence the empty string.
    const std::string stranger = WhileLooping([&] { return Get(port, "/exact", "", "127.0.0.5"); });
    EXPECT_EQ(stranger, "");
    // The fifth connection in total, which fits because the reserved places were not given to the
    // strangers.
    const std::string screen = WhileLooping([&] { return Get(port, "/exact", "", "127.0.5.1"); });
    EXPECT_EQ(screen.compare(0, 12, "HTTP/1.1 200"), 0) << screen;
}

TEST_F(HttpServerTest, ARequestThatDoesNotArriveInTimeGets408AndTheConnectionCloses) {
    http::Server::Limits limits;
    limits.requestTimeoutSeconds = 1;
    Start(limits);
    const uint16_t port = m_server->Port();
    // One byte at a time never lets the connection idle, but the request is not whole in time.
    const auto slow = WhileLooping(
        [&] {
            // The whole client runs on the other thread, with 10 seconds allowed for the loop: 39
            // bytes at up to 100 ms each and then a read of up to 3 seconds could outlast the
            // default 5.
            Client client(port);
            const auto start = std::chrono::steady_clock::now();
            // The text has no blank line at its end, so the request would never be complete, even
            // if all of it were sent.
            for (char c : std::string("GET /exact HTTP/1.1\r\nHost: x\r\nX-Slow: 1")) {
                client.Write(std::string(1, c));
                // Does two jobs: it waits 100 ms between bytes, and it notices the response as
                // soon as it comes, so that no more is written to a connection being closed.
                if (!client.ReadUntil("HTTP/1.1", 100).empty()) {
                    break;
                }
            }
            const std::string reply = client.ReadUntil("", 3000);
            return std::make_pair(reply, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
        },
        10000);
    EXPECT_EQ(slow.first.compare(0, 12, "HTTP/1.1 408"), 0) << slow.first;
    EXPECT_NE(slow.first.find("Connection: close"), std::string::npos) << slow.first;
    // The limit is 1 second. The lower bound leaves a little for timer rounding, the upper one for
    // a coarse timer and the close that ends the read.
    EXPECT_GE(slow.second, 900);
    EXPECT_LE(slow.second, 3000);
    // Requests that arrive in time keep a connection as long as they come.
    const std::string kept = WhileLooping(
        [&] {
            Client client(port);
            std::string all;
            for (int i = 0; i < 3; ++i) {
                client.Write("GET /exact?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
                all = client.ReadUntil("q=" + std::to_string(i) + " ", 2000);
                // Three rounds of 600 ms come to 1.8 seconds on one connection, well over the
                // limit of 1 second. It passes because the time is counted for each request and
                // not for the connection as a whole.
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
            return all;
        },
        10000);
    // The space after the number comes from the route's text before "peer=", and ensures that the
    // value was received to its end.
    EXPECT_NE(kept.find("exact q=2 "), std::string::npos) << kept;
    EXPECT_EQ(kept.find("408"), std::string::npos) << kept;
}

TEST_F(HttpServerTest, FramingThatCouldSmuggleARequestIsRefusedAndClosed) {
    http::Server::Limits limits;
    limits.maxBodyBytes = 16;
    limits.maxQueryArguments = 4;
    Start(limits);
    const uint16_t port = m_server->Port();
    // A complete request, placed after the bad one in most cases. If the server misjudged where
    // the first request ends and read on, it would answer this one, and the word "smuggled" would
    // appear in the reply.
    const std::string next = "GET /exact?q=smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        std::string request;
        std::string status;
    };
    // The first four leave the body's length in doubt: two lengths, a length beside chunking,
    // chunking named twice, and a coding other than chunked. The twenty-digit length does not fit
    // in 64 bits and must count as too large, not wrap to a small number. The chunk size 11 is
    // hexadecimal, so 17 bytes against a bound of 16. The last two have five query arguments where
    // 4 are allowed, and a method with a character that no token may contain.
    const std::vector<Case> cases = {
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n" + next,
         "HTTP/1.1 400"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
         "0\r\n\r\n" +
             next,
         "HTTP/1.1 400"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
         "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
             next,
         "HTTP/1.1 400"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + next,
         "HTTP/1.1 400"},
        // Refused from the declared length, before the body arrives.
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 17\r\n\r\n", "HTTP/1.1 413"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
         "HTTP/1.1 413"},
        {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "11\r\n" +
             std::string(17, 'x') + "\r\n0\r\n\r\n" + next,
         "HTTP/1.1 413"},
        {"GET /exact?a=1&b=2&c=3&d=4&e=5 HTTP/1.1\r\nHost: x\r\n\r\n" + next, "HTTP/1.1 400"},
        {"GE<T /exact HTTP/1.1\r\nHost: x\r\n\r\n" + next, "HTTP/1.1 400"},
    };
    for (const Case& c : cases) {
        const std::string reply = WhileLooping([&] {
            Client client(port);
            client.Write(c.request);
            // Reads to the end of the connection, so that an answer to the second request would be
            // in the reply too.
            return client.ReadUntil("", 3000);
        });
        EXPECT_EQ(reply.compare(0, 12, c.status), 0) << c.request << "\n" << reply;
        // The server has to close after such a request, because it cannot know where the next one
        // on that connection would begin.
        EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.request;
        EXPECT_EQ(reply.find("smuggled"), std::string::npos) << c.request << "\n" << reply;
    }
    // Within the bounds, the same requests pass.
    const std::string fine = WhileLooping([&] { return Get(port, "/exact?a=1&b=2&c=3&d=4"); });
    EXPECT_EQ(fine.compare(0, 12, "HTTP/1.1 200"), 0) << fine;
    const std::string chunked = WhileLooping([&] {
        Client client(port);
        // One chunk of 4 bytes and the closing chunk of size 0. The handler gets the joined body,
        // without sizes or line breaks.
        client.Write(
            "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n4\r\nab=1\r\n0\r\n\r\n");
        return client.ReadUntil("", 3000);
    });
    EXPECT_NE(chunked.find("{\"got\":\"ab=1\"}"), std::string::npos) << chunked;
}

TEST(AddressSetTest, AddressesAndPrefixesOfBothFamilies) {
    http::AddressSet set;
    for (const char* entry : {"10.0.0.21", "10.0.20.0/24", "fd00:1::/64", "192.168.7.129/25"}) {
        EXPECT_TRUE(set.Add(entry)) << entry;
    }
    // An address with a part missing, prefixes longer than 32 and 128 bits, a prefix that is empty
    // or followed by other text, a host name, and nothing at all. None may be taken as some nearby
    // valid entry.
    for (const char* bad :
         {"10.0.0", "10.0.0.0/33", "fd00::/129", "10.0.0.0/", "10.0.0.0/8x", "tv.clinic.lan", ""}) {
        EXPECT_FALSE(set.Add(bad)) << bad;
    }
    // The /64 covers the first four groups, so fd00:1:0:1::1 differs in the fourth and is outside.
    // An IPv4 address written in its IPv6-mapped form matches the IPv4 entry, as a dual-stack
    // socket reports IPv4 peers that way. Text that is no address is simply not in the set.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"10.0.0.21", true},        {"10.0.0.22", false},        {"10.0.20.255", true},
        {"10.0.21.0", false},       {"fd00:1::5", true},         {"fd00:1:0:0:ffff::1", true},
        {"fd00:1:0:1::1", false},   {"192.168.7.200", true},     {"192.168.7.100", false},
        {"::ffff:10.0.0.21", true}, {"::ffff:10.0.0.22", false}, {"not an address", false},
    };
    for (const auto& [address, in] : cases) {
        EXPECT_EQ(set.Contains(address), in) << address;
    }
}

TEST_F(HttpServerTest, ABindAddressThatIsNoLiteralIsRefusedByName) {
    // A server of its own, without routes: the fixture's is never started here, and TearDown finds
    // a null pointer.
    http::Server server(CEventLoop::Current(), {});
    std::string error;
    EXPECT_FALSE(server.Start("hall.example", 0, error));
    EXPECT_NE(error.find("'hall.example' is not an IPv4 or IPv6 address"), std::string::npos)
        << error;
    // A server that failed to start has no port, and 0 says so.
    EXPECT_EQ(server.Port(), 0);
}

}  // namespace
