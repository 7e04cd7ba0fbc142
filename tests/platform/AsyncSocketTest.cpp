// The asynchronous socket: connecting, listening and accepting over loopback TCP, a refused
// connection, adopting a socketpair, the end of the stream and the notification after EAGAIN.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "platform/Thread.h"
#include "support/LoopDriver.h"

namespace {

// Records every notification as a word, and everything it reads.
class RecordingSocket : public CAsyncSocket {
public:
    void OnConnect(int error) override { events.push_back("connect " + std::to_string(error)); }
    // Reads until nothing is left. Data is not recorded as an event, so the event lists do not
    // depend on how the stream was cut into pieces.
    void OnReceive(int) override {
        char buffer[4096];
        int got;
        while ((got = Receive(buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(got));
        }
    }
    void OnSend(int error) override { events.push_back("send " + std::to_string(error)); }
    void OnClose(int error) override { events.push_back("close " + std::to_string(error)); }
    // Accepts only when a target is set; otherwise the notification is just recorded.
    void OnAccept(int error) override {
        events.push_back("accept " + std::to_string(error));
        if (accepted != nullptr) {
            Accept(*accepted);
        }
    }

    std::vector<std::string> events;
    std::string received;
    // Not owned: the socket that takes over the incoming connection. It must outlive the
    // listener's notifications.
    CAsyncSocket* accepted = nullptr;
};

TEST(AsyncSocketTcp, ListenAcceptAndConnectOverLoopback) {
    RecordingSocket listener;
    RecordingSocket server;
    RecordingSocket client;
    listener.accepted = &server;
    // Port 0 lets the system choose a free port, which GetSockName reads back below, so parallel
    // test runs do not collide.
    ASSERT_TRUE(listener.Create(0, "127.0.0.1"));
    ASSERT_TRUE(listener.Listen());
    CString address;
    UINT port = 0;
    ASSERT_TRUE(listener.GetSockName(address, port));
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_NE(port, 0u);

    ASSERT_TRUE(client.Create());
    ASSERT_TRUE(client.Connect("localhost", port));
    // Which side is notified first is not fixed, so the wait is for both.
    ASSERT_TRUE(RunLoopUntil([&] { return !client.events.empty() && !server.events.empty(); }));
    EXPECT_EQ(client.events, std::vector<std::string>{"connect 0"});
    EXPECT_EQ(listener.events, std::vector<std::string>{"accept 0"});
    // The accepted socket never called Connect, yet it hears of its connection through OnConnect
    // like the client.
    EXPECT_EQ(server.events, std::vector<std::string>{"connect 0"});

    CString peerAddress;
    UINT peerPort = 0;
    ASSERT_TRUE(client.GetPeerName(peerAddress, peerPort));
    EXPECT_EQ(peerAddress, "127.0.0.1");
    EXPECT_EQ(peerPort, port);

    ASSERT_EQ(client.Send("hello", 5), 5);
    ASSERT_EQ(server.Send("world!", 6), 6);
    // Sizes are awaited rather than one notification, since a stream may deliver its bytes in
    // several pieces.
    ASSERT_TRUE(
        RunLoopUntil([&] { return server.received.size() == 5 && client.received.size() == 6; }));
    EXPECT_EQ(server.received, "hello");
    EXPECT_EQ(client.received, "world!");
}

// An IPv6 listener, and an unbound socket (made IPv4) that connects to an IPv6 address, written
// bare or in brackets: the socket takes the peer's family.
TEST(AsyncSocketTcp, ListenAndConnectOverIpv6Loopback) {
    for (const char* host : {"::1", "[::1]"}) {
        RecordingSocket listener;
        RecordingSocket server;
        RecordingSocket client;
        listener.accepted = &server;
        ASSERT_TRUE(listener.Create(0, host)) << host << ": " << GetLastError();
        ASSERT_TRUE(listener.Listen());
        CString address;
        UINT port = 0;
        ASSERT_TRUE(listener.GetSockName(address, port));
        // The brackets belong only to the written form: a listener created with "[::1]" also
        // reports "::1".
        EXPECT_EQ(address, "::1");

        ASSERT_TRUE(client.Create());
        ASSERT_TRUE(client.Connect(host, port)) << host << ": " << GetLastError();
        ASSERT_TRUE(RunLoopUntil([&] { return !client.events.empty() && !server.events.empty(); }));
        EXPECT_EQ(client.events, std::vector<std::string>{"connect 0"}) << host;
        CString peerAddress;
        UINT peerPort = 0;
        ASSERT_TRUE(client.GetPeerName(peerAddress, peerPort));
        EXPECT_EQ(peerAddress, "::1");
        EXPECT_EQ(peerPort, port);
        ASSERT_EQ(client.Send("v6", 2), 2);
        ASSERT_TRUE(RunLoopUntil([&] { return server.received.size() == 2; }));
        EXPECT_EQ(server.received, "v6");
    }
}

TEST(AsyncSocketTcp, RefusedConnectionIsReportedThroughOnConnect) {
    // A port that was just free and has no listener.
    RecordingSocket probe;
    // The probe is bound but never listens, so the system names a port; closing the probe frees it
    // again.
    ASSERT_TRUE(probe.Create(0, "127.0.0.1"));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(probe.GetSockName(address, port));
    probe.Close();

    RecordingSocket client;
    ASSERT_TRUE(client.Create());
    // Connect succeeds even though nobody listens: the refusal arrives later, as the error of
    // OnConnect.
    ASSERT_TRUE(client.Connect("127.0.0.1", port));
    ASSERT_TRUE(RunLoopUntil([&] { return !client.events.empty(); }));
    // The list must still hold a single word after the drain, so a close following the failed
    // connect would fail the test.
    DrainLoop();
    EXPECT_EQ(client.events, std::vector<std::string>{"connect " + std::to_string(ECONNREFUSED)});
}

TEST(AsyncSocketTcp, CreateBindsToTheGivenAddressAndPort) {
    // The port is one the system chose and gave back; another process of a parallel test run
    // may take it in between, so a port found taken is replaced by a new one a few times.
    CString address;
    UINT port = 0;
    RecordingSocket anyAddress;
    bool created = false;
    // Each attempt asks for a fresh port, up to 20 times. The probe must be closed before
    // anyAddress tries the port, or the test would collide with itself.
    for (int attempt = 0; attempt < 20 && !created; ++attempt) {
        RecordingSocket probe;
        ASSERT_TRUE(probe.Create(0, "127.0.0.1"));
        ASSERT_TRUE(probe.GetSockName(address, port));
        EXPECT_EQ(address, "127.0.0.1");
        probe.Close();
        created = anyAddress.Create(port);
        if (!created) {
            // Only a port taken in the meantime justifies another attempt; a different error ends
            // the test here.
            ASSERT_EQ(GetLastError(), static_cast<DWORD>(EADDRINUSE));
        }
    }
    ASSERT_TRUE(created);
    UINT bound = 0;
    ASSERT_TRUE(anyAddress.GetSockName(address, bound));
    // Create with a port alone binds to all IPv4 addresses, unlike the probe, which was bound to
    // loopback.
    EXPECT_EQ(address, "0.0.0.0");
    EXPECT_EQ(bound, port);

    RecordingSocket unknown;
    EXPECT_FALSE(unknown.Create(0, ""));  // no such address, found without asking a name server
    // A failed Create leaves no descriptor behind.
    EXPECT_EQ(unknown.GetSocketHandle(), -1);
}

// Goes through the states in order: first a socket without a descriptor, then one that is created
// but neither connected nor listening.
TEST(AsyncSocketTcp, OperationsOutOfStateAreRefused) {
    RecordingSocket socket;
    EXPECT_FALSE(socket.Connect("127.0.0.1", 1));
    EXPECT_EQ(socket.Send("x", 1), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTCONN));
    EXPECT_FALSE(socket.Attach(-1));
    ASSERT_TRUE(socket.Create());
    // A socket that has a descriptor takes no second one, by Create or by Attach. The 0 passed
    // below is a valid descriptor number, unlike the -1 above.
    EXPECT_FALSE(socket.Create());
    EXPECT_FALSE(socket.Attach(0));
    RecordingSocket peer;
    EXPECT_FALSE(socket.Accept(peer));  // not listening
    // Refusals show in the return value alone; no handler is called for them.
    EXPECT_TRUE(socket.events.empty());
}

TEST(AsyncSocketPair, AttachReportsTheConnectionAtOnceAndCarriesDataBothWays) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // Held by pointer so that the test can destroy it midway and watch the far end.
    auto socket = std::make_unique<RecordingSocket>();
    ASSERT_TRUE(socket->Attach(fds[0]));
    // Checked before the loop has run: Attach itself calls OnConnect, so a handler must be ready
    // for it by then.
    EXPECT_EQ(socket->events, std::vector<std::string>{"connect 0"});
    // socketpair made a blocking descriptor, so it is Attach that switched it to non-blocking.
    EXPECT_NE(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(socket->GetSocketHandle(), fds[0]);

    ASSERT_EQ(::write(fds[1], "ping", 4), 4);
    ASSERT_TRUE(RunLoopUntil([&] { return socket->received == "ping"; }));
    ASSERT_EQ(socket->Send("pong", 4), 4);
    char buffer[8] = {};
    // The far end is still a blocking descriptor, but Send has already reported all 4 bytes as
    // taken, so this read does not wait.
    ASSERT_EQ(::read(fds[1], buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "pong");

    // Destroying the socket closes the descriptor: the far end reads the end of the stream.
    socket.reset();
    EXPECT_EQ(::read(fds[1], buffer, sizeof buffer), 0);
    ::close(fds[1]);
}

TEST(AsyncSocketPair, EndOfStreamIsReportedOnceAfterTheData) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RecordingSocket socket;
    socket.Attach(fds[0]);
    // The data and the end of the stream are both waiting before the loop first runs, so the
    // socket must hand over all 10 bytes before it reports the close.
    ASSERT_EQ(::write(fds[1], "last words", 10), 10);
    ::close(fds[1]);
    // Two events are the "connect 0" from Attach and the close.
    ASSERT_TRUE(RunLoopUntil([&] { return socket.events.size() == 2; }));
    DrainLoop();
    EXPECT_EQ(socket.received, "last words");
    EXPECT_EQ(socket.events, (std::vector<std::string>{"connect 0", "close 0"}));
    // A descriptor at its end stays readable for good, so a socket still watched after the close
    // would be reported again in this round.
    EXPECT_EQ(CEventLoop::Current().RunOnce(20), 0);
}

// Deletes itself when the connection closes, as a caller socket does.
class ClosingSocket : public CAsyncSocket {
public:
    // The list belongs to the test, because the socket is gone by the time the result is read.
    explicit ClosingSocket(std::vector<int>* closes) : m_closes(closes) {}
    void OnReceive(int) override {
        char buffer[64];
        while (Receive(buffer, sizeof buffer) > 0) {
        }
    }
    // Must have been created with new. The error is stored first, as m_closes is a member and
    // cannot be used after the delete.
    void OnClose(int error) override {
        m_closes->push_back(error);
        delete this;
    }

private:
    std::vector<int>* m_closes;
};

TEST(AsyncSocketPair, SocketMayDeleteItselfInOnClose) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<int> closes;
    (new ClosingSocket(&closes))->Attach(fds[0]);
    ASSERT_EQ(::write(fds[1], "bye", 3), 3);
    ::close(fds[1]);
    ASSERT_TRUE(RunLoopUntil([&] { return !closes.empty(); }));
    // Gives the loop further turns after the socket is freed; a second OnClose would add another
    // entry to closes.
    DrainLoop();
    EXPECT_EQ(closes, std::vector<int>{0});
}

TEST(AsyncSocketPair, SendThatMetEagainIsFollowedByOneOnSendOnceWritable) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    RecordingSocket socket;
    socket.Attach(fds[0]);
    // Drops the "connect 0" from Attach, so that only what follows the sends is compared.
    socket.events.clear();
    const std::string block(65536, 'z');
    size_t sent = 0;
    int result;
    // Nobody reads the far end, so the buffers fill up. A send may take only part of the block, so
    // the bytes really taken are added up.
    while ((result = socket.Send(block.data(), static_cast<int>(block.size()))) > 0) {
        sent += static_cast<size_t>(result);
    }
    ASSERT_EQ(result, SOCKET_ERROR);
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(EAGAIN));
    // While the buffers are full, the loop has nothing to deliver.
    EXPECT_EQ(CEventLoop::Current().RunOnce(20), 0);
    EXPECT_TRUE(socket.events.empty());

    std::vector<char> sink(1 << 20);
    size_t drained = 0;
    // Reads exactly as much as was sent: the far end blocks, so one read more would hang the test.
    while (drained < sent) {
        ssize_t n = ::read(fds[1], sink.data(), sink.size());
        ASSERT_GT(n, 0);
        drained += static_cast<size_t>(n);
    }
    ASSERT_TRUE(RunLoopUntil([&] { return !socket.events.empty(); }));
    DrainLoop();
    // The socket stays writable from here on, yet OnSend comes once for the send that failed, not
    // in every round.
    EXPECT_EQ(socket.events, std::vector<std::string>{"send 0"});
    ::close(fds[1]);
}

}  // namespace
