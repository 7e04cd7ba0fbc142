// Two callers on one real TCP connection log in and off against a server played by the test:
// the texts on the wire, in order, and the end of the connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/CallerHarness.h"
#include "support/LoopDriver.h"

namespace {

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener {
public:
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back. If any step fails the port stays 0, which the test checks before it connects.
    Listener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), length) == 0 &&
            ::listen(m_fd, 1) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
            m_port = ntohs(addr.sin_port);
        }
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    UINT port() const { return m_port; }
    // Blocks until a client is there. The test runs on one thread, so it starts the connection
    // first; the kernel completes it in the listen queue without the event loop.
    int Accept() { return ::accept(m_fd, nullptr, nullptr); }

private:
    int m_fd;
    UINT m_port = 0;
};

// Reports the outcome of the connection attempt and its own deletion.
class WatchedSocket : public CCallerSocket {
public:
    // Both pointers refer to variables of the test, which must outlive the socket: the destructor
    // still writes through one of them.
    WatchedSocket(CPtrList* callers, int* connectResult, bool* deleted)
        : CCallerSocket(callers), m_connectResult(connectResult), m_deleted(deleted) {}
    ~WatchedSocket() override { *m_deleted = true; }
    void OnConnect(int error) override {
        *m_connectResult = error;
        CCallerSocket::OnConnect(error);
    }

private:
    int* m_connectResult;
    bool* m_deleted;
};

// Runs the loop while the server reads, until it has count texts.
std::vector<CString> Receive(ScriptedPeer& server, size_t count) {
    // Reads with a timeout of 0, so that a missing text does not hold up the loop that the callers
    // need to send it. If the wait runs out, the texts received so far are returned and the
    // caller's comparison shows what is missing; surplus texts that have already arrived are
    // returned too.
    std::vector<CString> texts;
    RunLoopUntil([&] {
        CString text;
        while (server.ReadText(text, 0)) {
            texts.push_back(text);
        }
        return texts.size() >= count;
    });
    return texts;
}

TEST(LoginOverTcp, TwoCallersLogInAndOffOnOneConnection) {
    ScopedSleeper sleeper;
    Listener listener;
    ASSERT_NE(listener.port(), 0u);

    RecordingWindow roomWindow;
    RecordingWindow deskWindow;
    CPtrList callers;
    auto* room = new CCaller(&roomWindow, "0101");
    auto* desk = new CCaller(&deskWindow, "0102");
    // The flag shows twice below: this desk asks for its queues with "/State WithClient", and its
    // log-off leaves it in the list.
    desk->SetVirtual(TRUE);
    callers.AddTail(room);
    callers.AddTail(desk);
    // -1 stands for no outcome yet; OnConnect replaces it with 0 or an error code.
    int connectResult = -1;
    bool socketDeleted = false;
    auto* socket = new WatchedSocket(&callers, &connectResult, &socketDeleted);
    ASSERT_TRUE(socket->Create());
    ASSERT_TRUE(socket->Connect("127.0.0.1", listener.port()));
    // Accepting comes before running the loop, so the server's end is open by the time OnConnect
    // reports the result.
    ScriptedPeer server(listener.Accept());
    ASSERT_TRUE(RunLoopUntil([&] { return connectResult != -1; }));
    ASSERT_EQ(connectResult, 0);

    EXPECT_EQ(room->Login("1001", "pw1", "Doctor"), 0u);
    EXPECT_EQ(desk->Login("1002", "pw2", "Nurse"), 0u);
    EXPECT_EQ(
        Receive(server, 2),
        (std::vector<CString>{
            "/CallerAddr 0101 /Cmd Login /UserId 1001 /Password pw1/CallerStyle Doctor /end",
            "/CallerAddr 0102 /Cmd Login /UserId 1002 /Password pw2/CallerStyle Nurse /end"}));

    // Both answers travel on the same connection, and the address in front decides which caller
    // gets each one. The different names prove below that they were not mixed up.
    server.SendText("/CallerAddr 0101 " + LoginEvent("/Name Room 1", "/Id 1001/Name Li"));
    server.SendText("/CallerAddr 0102 " + LoginEvent("/Name Desk 2", "/Id 1002/Name Wang"));
    EXPECT_EQ(
        Receive(server, 4),
        (std::vector<CString>{"/CallerAddr 0101 /Cmd GetMessage /Style CallMsg",
                              "/CallerAddr 0101 /Cmd GetMessage /Style Queues",
                              "/CallerAddr 0102 /Cmd GetMessage /Style CallMsg",
                              "/CallerAddr 0102 /Cmd GetMessage /Style Queues /State WithClient"}));
    EXPECT_EQ(sleeper.pauses(), (std::vector<DWORD>{20, 20}));
    EXPECT_EQ(room->GetUserNameA(), "Li");
    EXPECT_EQ(desk->GetUserNameA(), "Wang");
    EXPECT_EQ(roomWindow.EventCodes(), std::vector<WPARAM>{CALLER_EVENT_LOGIN});
    EXPECT_EQ(deskWindow.EventCodes(), std::vector<WPARAM>{CALLER_EVENT_LOGIN});

    room->LogOff();  // released: it has no virtual flag
    desk->LogOff();
    EXPECT_EQ(Receive(server, 2),
              (std::vector<CString>{"/CallerAddr 0101 /Cmd LogOff /UserId 1001 /end",
                                    "/CallerAddr 0102 /Cmd LogOff /UserId 1002 /end"}));
    // The released room has also left the shared list, so its pointer must not be used from here
    // on.
    EXPECT_EQ(callers.GetCount(), 1);
    EXPECT_EQ(callers.GetHead(), desk);

    // Forgets the log-in event, so that the comparison below sees just what the closed connection
    // causes.
    deskWindow.Clear();
    server.Close();
    // The socket deletes itself once the loop notices the close, so the test does not delete it.
    // The desk survives with no socket and is released by hand.
    ASSERT_TRUE(RunLoopUntil([&] { return socketDeleted; }));
    EXPECT_EQ(deskWindow.Messages(), std::vector<UINT>{NotifyDisconnected});
    EXPECT_EQ(desk->GetSocket(), nullptr);
    desk->Release();
}

}  // namespace
