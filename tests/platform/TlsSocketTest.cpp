// TLS in CAsyncSocket, both ends the library's own sockets on one loop: OnConnect only after the
// handshake, with the documented error when the certificate is not accepted (another authority,
// another name) and OpenSSL's reason for a host to show; a server that requires TLS refuses a
// plain peer and one that does not serves it in plain text; a peer that never finishes the
// handshake is refused at the timeout; close_notify is the end of the stream, an end without it
// is a reset; a CA file that cannot be loaded is refused with its reason, and such a socket never
// falls back to plain text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/Thread.h"
#include "support/LoopDriver.h"
#include "support/TestPki.h"

namespace {

// Records what it is told and keeps what it reads.
class RecordingSocket : public CAsyncSocket {
public:
    void OnConnect(int error) override { connects.push_back(error); }
    // Receive is called until it returns 0 or an error, so one notification empties whatever has
    // arrived, however many 4096-byte pieces that takes. The bytes pile up in received, which lets
    // a test compare the whole stream whatever the pieces were.
    void OnReceive(int) override {
        char buffer[4096];
        int got;
        while ((got = Receive(buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(got));
        }
    }
    void OnClose(int error) override { closes.push_back(error); }
    // One entry for each call of OnConnect. A comparison with a one-element vector therefore
    // checks the error and also that the outcome was reported exactly once; closes works the same
    // way.
    std::vector<int> connects;
    std::vector<int> closes;
    std::string received;
};

// A listener whose accepted connections are the server end of TLS.
class TlsListener : public CAsyncSocket {
public:
    TlsListener(std::shared_ptr<CTlsServerContext> context, bool required, UINT timeoutMs)
        : m_context(std::move(context)), m_required(required), m_timeoutMs(timeoutMs) {
        // Port 0 lets the system choose a free port, so tests running side by side do not collide.
        // Port() reads the chosen one back for the client.
        EXPECT_TRUE(Create(0, "127.0.0.1"));
        EXPECT_TRUE(Listen());
    }
    void OnAccept(int) override {
        auto peer = std::make_unique<RecordingSocket>();
        // The TLS settings are put on the peer before Accept hands it a connection, so no accepted
        // connection runs without them. When Accept fails the peer is not stored and is destroyed
        // on return.
        EXPECT_TRUE(peer->SetTlsServer(m_context, m_required, m_timeoutMs));
        if (Accept(*peer)) {
            accepted.push_back(std::move(peer));
        }
    }
    UINT Port() const {
        CString address;
        UINT port = 0;
        GetSockName(address, port);
        return port;
    }
    // Held by pointer so that a socket keeps its address when a further connection makes the
    // vector grow.
    std::vector<std::unique_ptr<RecordingSocket>> accepted;

private:
    std::shared_ptr<CTlsServerContext> m_context;
    bool m_required;
    UINT m_timeoutMs;
};

// An empty part is found in every text, so a caller must pass a non-empty part for the check to
// prove anything.
bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A client connecting to a server of the shared test authority.
struct Link {
    explicit Link(bool required = true, UINT timeoutMs = 0)
        : server(TestPki::Shared().ServerContext(), required, timeoutMs) {}
    // Connects the client (with TLS when options is given) to host and waits for its outcome.
    void Connect(const TlsClientOptions* options, const char* host = "127.0.0.1") {
        // SetTls comes before Create and Connect, so the connection is a TLS one from its start.
        // The ASSERT macros leave only this function, not the calling test, which is why the tests
        // still check client.connects afterwards.
        if (options != nullptr) {
            ASSERT_TRUE(client.SetTls(*options)) << client.GetTlsError();
        }
        ASSERT_TRUE(client.Create());
        ASSERT_TRUE(client.Connect(host, server.Port()));
        // Either outcome ends the wait, so a refused connection does not run into the driver's
        // limit. Only the client is waited for: the server end may not have accepted or finished
        // its handshake yet, and tests that look at it wait once more.
        ASSERT_TRUE(
            RunLoopUntil([&] { return !client.connects.empty() || !client.closes.empty(); }));
    }
    // at(0) throws while nothing has been accepted, so the wait conditions test accepted.empty()
    // first. It keeps meaning the first connection even when the listener has taken more.
    RecordingSocket& Accepted() { return *server.accepted.at(0); }
    // Declared before the client, so the listener exists first and is destroyed last, together
    // with the peers it accepted.
    TlsListener server;
    RecordingSocket client;
};

TEST(TlsHandshake, OnConnectComesAfterTheHandshakeAndDataFlowsBothWays) {
    Link link;
    const TlsClientOptions options = TestPki::Shared().ClientOptions();
    link.Connect(&options);
    ASSERT_EQ(link.client.connects, std::vector<int>{0}) << link.client.GetTlsError();
    EXPECT_TRUE(link.client.IsTls());
    // The two ends finish the handshake separately, and the client's OnConnect says nothing about
    // the server's. The peer has to report its own outcome before it can be checked.
    ASSERT_TRUE(RunLoopUntil(
        [&] { return !link.server.accepted.empty() && !link.Accepted().connects.empty(); }));
    EXPECT_EQ(link.Accepted().connects, std::vector<int>{0});
    EXPECT_TRUE(link.Accepted().IsTls());

    // Far more than one 4096-byte read, so the text has to survive being split and put together
    // again.
    const std::string big(100000, 'b');
    size_t sent = 0;
    // Both ends share one thread, so sending has to take turns with the loop that lets the peer
    // read. Each pass offers the rest from sent onwards; a call may take only a part of it, or
    // fail because there is no room just now, and a later pass goes on from the same place.
    ASSERT_TRUE(RunLoopUntil([&] {
        if (sent < big.size()) {
            const int n = link.client.Send(big.data() + sent, static_cast<int>(big.size() - sent));
            // An error is negative and must not be added: cast to size_t it would become a huge
            // number and spoil the offset.
            if (n > 0) {
                sent += static_cast<size_t>(n);
            }
        }
        return link.Accepted().received.size() == big.size();
    }));
    EXPECT_EQ(link.Accepted().received, big);
    ASSERT_EQ(link.Accepted().Send("pong", 4), 4);
    ASSERT_TRUE(RunLoopUntil([&] { return link.client.received == "pong"; }));
}

TEST(TlsHandshake, TheHostNameGivenToConnectIsCheckedWhenNoNameIsGiven) {
    Link link;
    // The second field, the server name, is left empty, so the host passed to Connect is the name
    // the certificate has to carry. That is why localhost is given here and not the default
    // address.
    const TlsClientOptions options{TestPki::Shared().CaFile(), ""};
    link.Connect(&options, "localhost");
    EXPECT_EQ(link.client.connects, std::vector<int>{0}) << link.client.GetTlsError();
}

// One way for the client to refuse the server's certificate. Each case spoils either the authority
// or the name and leaves the other right, so the reason can only come from that one.
struct RefusedCase {
    const char* name;
    bool otherAuthority;
    const char* serverName;
    const char* reason;  // part of GetTlsError()
};

// GoogleTest finds this function by the type of its argument when it prints a parameter. Without
// it the struct would be shown as raw bytes, pointers included.
void PrintTo(const RefusedCase& c, std::ostream* out) {
    *out << c.name;
}

class TlsRefusedCertificate : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(TlsRefusedCertificate, OnConnectReportsEkeyrejectedWithTheReason) {
    const RefusedCase& c = GetParam();
    TestPki other("Some Other CA");
    Link link;
    // The server presents the shared authority's certificate in every case; only what the client
    // trusts and expects changes. With the other CA file the chain cannot be built, and with the
    // shared one the chain holds but the name does not match.
    const TlsClientOptions options{c.otherAuthority ? other.CaFile() : TestPki::Shared().CaFile(),
                                   c.serverName};
    link.Connect(&options);
    EXPECT_EQ(link.client.connects, std::vector<int>{EKEYREJECTED});
    // Only a part of OpenSSL's sentence is compared, so text around it may differ. The full reason
    // is printed when the check fails.
    EXPECT_TRUE(Contains(link.client.GetTlsError(), c.reason)) << link.client.GetTlsError();
    EXPECT_FALSE(link.client.IsTls());
    // The refused socket must not carry data afterwards, in plain text or otherwise.
    EXPECT_EQ(link.client.Send("x", 1), SOCKET_ERROR);
    // The server end sees the client's alert: its handshake fails too, and nothing was read.
    ASSERT_TRUE(RunLoopUntil(
        [&] { return !link.server.accepted.empty() && !link.Accepted().connects.empty(); }));
    // Any non-zero error will do here: the test fixes the code the client reports, not the one the
    // server end gets from the alert.
    EXPECT_NE(link.Accepted().connects.at(0), 0);
    EXPECT_TRUE(link.Accepted().received.empty());
}

// The name of each case becomes part of the test's name, so it may hold only letters, digits and
// underscores. A numeric address is matched against the addresses in the certificate and not its
// host names, hence the separate case and its different reason.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefusedCertificate,
    ::testing::Values(RefusedCase{"AnotherAuthority", true, TestPki::kServerName,
                                  "unable to get local issuer"},
                      RefusedCase{"AnotherName", false, "desk-server.example", "hostname mismatch"},
                      RefusedCase{"AnotherAddress", false, "127.0.0.2", "IP address mismatch"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST(TlsServer, ARequiredServerRefusesAPlainPeerWithEproto) {
    Link link(/*required=*/true);
    link.Connect(nullptr);
    // A client without TLS is connected as soon as TCP is, so it reports 0 although the server
    // refuses it later.
    ASSERT_EQ(link.client.connects, std::vector<int>{0});
    // The length is given as 9 (four bytes holding the number 5, then the five letters) because
    // the text starts with zero bytes and strlen would yield 0. A TLS handshake record begins with
    // 0x16, so these bytes cannot be taken for one.
    ASSERT_EQ(link.client.Send("\0\0\0\5hello", 9), 9);
    ASSERT_TRUE(RunLoopUntil(
        [&] { return !link.server.accepted.empty() && !link.Accepted().connects.empty(); }));
    EXPECT_EQ(link.Accepted().connects, std::vector<int>{EPROTO});
    EXPECT_TRUE(Contains(link.Accepted().GetTlsError(), "plain text"))
        << link.Accepted().GetTlsError();
    EXPECT_TRUE(link.Accepted().received.empty());
}

TEST(TlsServer, AServerThatDoesNotRequireTlsServesAPlainPeerInPlainText) {
    Link link(/*required=*/false);
    link.Connect(nullptr);
    ASSERT_EQ(link.client.Send("\0\0\0\5hello", 9), 9);
    ASSERT_TRUE(RunLoopUntil(
        [&] { return !link.server.accepted.empty() && link.Accepted().received.size() == 9; }));
    EXPECT_EQ(link.Accepted().connects, std::vector<int>{0});
    EXPECT_FALSE(link.Accepted().IsTls());
    // The length has to be passed here as well: built from the pointer alone, the string would end
    // at the first zero byte and be empty.
    EXPECT_EQ(link.Accepted().received, std::string("\0\0\0\5hello", 9));
    ASSERT_EQ(link.Accepted().Send("back", 4), 4);
    ASSERT_TRUE(RunLoopUntil([&] { return link.client.received == "back"; }));

    // The same server still takes TLS.
    RecordingSocket secure;
    // This is a second connection to the listener that has just served plain text, so the choice
    // is made for each connection and not once for the server.
    ASSERT_TRUE(secure.SetTls(TestPki::Shared().ClientOptions()));
    ASSERT_TRUE(secure.Create());
    ASSERT_TRUE(secure.Connect("127.0.0.1", link.server.Port()));
    ASSERT_TRUE(RunLoopUntil([&] { return !secure.connects.empty(); }));
    EXPECT_EQ(secure.connects, std::vector<int>{0});
    EXPECT_TRUE(secure.IsTls());
}

TEST(TlsServer, APeerThatNeverFinishesTheHandshakeIsRefusedAtTheTimeout) {
    // Two ways to stall: a peer that sends nothing at all, and one that starts a record and stops.
    // Both must end in the same timeout.
    for (const bool sendsNothing : {true, false}) {
        SCOPED_TRACE(sendsNothing ? "silent" : "half a hello");
        Link link(/*required=*/true, /*timeoutMs=*/150);
        link.Connect(nullptr);
        if (!sendsNothing) {
            // These five bytes are a complete TLS record header. Its last two, 0x00 0x80, announce
            // 128 bytes of handshake, and none of them follow, so the server is left waiting in
            // the middle of a message.
            ASSERT_EQ(link.client.Send("\x16\x03\x01\x00\x80", 5), 5);
        }
        ASSERT_TRUE(RunLoopUntil(
            [&] { return !link.server.accepted.empty() && !link.Accepted().connects.empty(); }));
        EXPECT_EQ(link.Accepted().connects, std::vector<int>{ETIMEDOUT});
        EXPECT_TRUE(Contains(link.Accepted().GetTlsError(), "150 ms"));
    }
}

TEST(TlsStream, CloseNotifyIsTheEndOfTheStreamAndAnEndWithoutItIsAReset) {
    for (const bool notify : {true, false}) {
        SCOPED_TRACE(notify ? "close_notify" : "no close_notify");
        Link link;
        const TlsClientOptions options = TestPki::Shared().ClientOptions();
        link.Connect(&options);
        // The server end can still be in its handshake when the client is done, and it has to be
        // connected before it can send.
        ASSERT_TRUE(RunLoopUntil(
            [&] { return !link.server.accepted.empty() && !link.Accepted().connects.empty(); }));
        ASSERT_EQ(link.Accepted().Send("last", 4), 4);
        // Calling shutdown on the raw handle goes past the socket class, so TCP ends in order but
        // no close_notify is sent. Data already queued is still delivered before that end, so
        // "last" has to arrive both ways.
        if (notify) {
            link.Accepted().Close();  // sends close_notify
        } else {
            ::shutdown(link.Accepted().GetSocketHandle(), SHUT_RDWR);
        }
        ASSERT_TRUE(RunLoopUntil([&] { return !link.client.closes.empty(); }));
        EXPECT_EQ(link.client.received, "last");
        // Without close_notify the receiver cannot tell a finished stream from one cut short, so
        // it reports ECONNRESET even though TCP itself ended normally.
        EXPECT_EQ(link.client.closes, std::vector<int>{notify ? 0 : ECONNRESET});
    }
}

TEST(TlsSetUp, ACaFileThatCannotBeLoadedIsRefusedWithItsReason) {
    TestPki pki;
    const std::string empty = pki.Folder() + "/empty.pem";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before SetTls reads it.
    std::ofstream(empty) << "not a certificate\n";
    struct Case {
        std::string file;
        DWORD error;
        const char* reason;
    };
    // A file that is missing keeps the system's error, ENOENT; one that exists but holds no
    // certificate, and an empty file name, both give EINVAL.
    for (const Case& c :
         {Case{pki.Folder() + "/missing.pem", ENOENT, "No such file"},
          Case{empty, EINVAL, "holds no usable certificate"}, Case{"", EINVAL, "no CA file"}}) {
        SCOPED_TRACE(c.file);
        CAsyncSocket socket;
        EXPECT_FALSE(socket.SetTls({c.file, "varnet.test"}));
        // Read directly after SetTls, before another call can replace the last error.
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_TRUE(Contains(socket.GetTlsError(), c.reason)) << socket.GetTlsError();
        // The message has to name the file as well. The case without a file name is left out
        // because an empty text is found in every message.
        if (!c.file.empty()) {
            EXPECT_TRUE(Contains(socket.GetTlsError(), c.file));
        }
    }
}

TEST(TlsSetUp, ASocketWhoseSetTlsFailedNeverConnectsInPlainText) {
    Link link(/*required=*/false);  // a server that would serve plain text
    const TlsClientOptions missing{TestPki::Shared().Folder() + "/missing.pem", "varnet.test"};
    EXPECT_FALSE(link.client.SetTls(missing));
    ASSERT_TRUE(link.client.Create());
    // Connect itself succeeds; the failed set-up is reported through OnConnect as EINVAL. A host
    // that ignores the result of SetTls thus still learns of it, with the file named in
    // GetTlsError().
    ASSERT_TRUE(link.client.Connect("127.0.0.1", link.server.Port()));
    ASSERT_TRUE(RunLoopUntil([&] { return !link.client.connects.empty(); }));
    EXPECT_EQ(link.client.connects, std::vector<int>{EINVAL});
    EXPECT_TRUE(Contains(link.client.GetTlsError(), "missing.pem")) << link.client.GetTlsError();
    EXPECT_EQ(link.client.Send("plain", 5), SOCKET_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOTCONN));
}

TEST(TlsSetUp, AServerKeyThatIsMissingOrOfAnotherCertificateIsRefused) {
    TestPki pki;
    const TlsServerOptions one = pki.Issue("one", {"one.test"});
    const TlsServerOptions two = pki.Issue("two", {"two.test"});
    std::string error;
    EXPECT_NE(CTlsServerContext::Load(one, error), nullptr) << error;
    // Both pairs come from the same authority and each is good by itself, so the mismatch between
    // certificate and key is the only thing wrong.
    EXPECT_EQ(CTlsServerContext::Load({one.certFile, two.keyFile}, error), nullptr);
    EXPECT_TRUE(Contains(error, "key values mismatch")) << error;
    EXPECT_EQ(CTlsServerContext::Load({one.certFile, pki.Folder() + "/none.key"}, error), nullptr);
    EXPECT_TRUE(Contains(error, "none.key")) << error;
}

TEST(TlsSetUp, AttachWithoutAServerNameIsRefused) {
    CAsyncSocket socket;
    // An empty server name is accepted at this point, because Connect could still supply the host.
    // Attach has no host to offer, so the refusal comes there.
    ASSERT_TRUE(socket.SetTls({TestPki::Shared().CaFile(), ""}));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_FALSE(socket.Attach(fds[0]));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    // The refused descriptor is not taken over: the socket holds no handle, and the test closes
    // both ends itself.
    EXPECT_EQ(socket.GetSocketHandle(), -1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
