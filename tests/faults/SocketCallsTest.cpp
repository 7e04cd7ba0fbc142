// The socket-call table: tables installed for a scope pass calls on to the one before them and
// are taken out again in reverse order, and CAsyncSocket::Accept makes its call through the table
// in use, retrying EINTR and reporting any other failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "faults/ScriptedSocketCalls.h"
#include "platform/AsyncSocket.h"
#include "platform/Thread.h"
#include "support/ScriptedPeer.h"

namespace {

TEST(SocketCallsScope, NestedTablesPassCallsOnAndAreRestoredInReverseOrder) {
    CSocketCalls* const real = &CSocketCalls::Current();
    auto [mine, theirs] = MakeSocketPair();
    ASSERT_EQ(::write(theirs, "xyz", 3), 3);
    char buffer[8] = {};
    {
        ScriptedSocketCalls outer;
        outer.Script(SocketCall::Recv, {Fail(ECONNRESET)});
        {
            ScriptedSocketCalls inner;
            inner.Script(SocketCall::Recv, {Short(1)});
            ASSERT_EQ(&CSocketCalls::Current(), &inner);
            // The inner table's short read goes on to the outer one, which fails it.
            EXPECT_EQ(CSocketCalls::Current().Recv(mine, buffer, sizeof buffer, 0), -1);
            EXPECT_EQ(errno, ECONNRESET);
            EXPECT_EQ(CSocketCalls::Current().Recv(mine, buffer, 2, 0), 2);
            EXPECT_EQ(std::string(buffer, 2), "xy");
        }
        EXPECT_EQ(&CSocketCalls::Current(), &outer);
    }
    EXPECT_EQ(&CSocketCalls::Current(), real);
    EXPECT_EQ(CSocketCalls::Current().Recv(mine, buffer, sizeof buffer, 0), 1);
    ::close(mine);
    ::close(theirs);
}

// A listener on loopback with one client connected and waiting to be accepted.
class PendingConnection : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(listener.Create(0, "127.0.0.1"));
        ASSERT_TRUE(listener.Listen());
        CString address;
        UINT port = 0;
        ASSERT_TRUE(listener.GetSockName(address, port));
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&remote), sizeof remote), 0);
    }
    void TearDown() override { ::close(client); }

    // The local port of the client: the accepted connection's peer port.
    UINT ClientPort() const {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
        return ntohs(local.sin_port);
    }

    CAsyncSocket listener;
    int client = -1;
};

TEST_F(PendingConnection, AcceptRetriesEintrAndAttachesTheWaitingClient) {
    ScriptedSocketCalls calls;
    calls.Script(SocketCall::Accept, Repeat(3, Fail(EINTR)));
    CAsyncSocket peer;
    ASSERT_TRUE(listener.Accept(peer));
    EXPECT_EQ(calls.Pending(), 0u);
    CString address;
    UINT port = 0;
    ASSERT_TRUE(peer.GetPeerName(address, port));
    EXPECT_EQ(port, ClientPort());
}

TEST_F(PendingConnection, AFailedAcceptLeavesThePeerUnattachedAndTheClientWaiting) {
    ScriptedSocketCalls calls;
    calls.Script(SocketCall::Accept, {Fail(ECONNABORTED)});
    CAsyncSocket peer;
    EXPECT_FALSE(listener.Accept(peer));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ECONNABORTED));
    EXPECT_EQ(peer.GetSocketHandle(), -1);
    ASSERT_TRUE(listener.Accept(peer));
    CString address;
    UINT port = 0;
    ASSERT_TRUE(peer.GetPeerName(address, port));
    EXPECT_EQ(port, ClientPort());
}

}  // namespace
