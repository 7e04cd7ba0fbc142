// Faults of the connection seen through the whole caller stack (CCallerSocket and its callers):
// a stream that arrives a byte at a time, a reset or an end of stream inside a frame, system calls
// that are interrupted, cut short or fail (injected through the socket-call table), a hostile
// length prefix, a server that stops reading, and counts at the edge of their range. Every case
// ends with the texts handled so far delivered, the close reported once with its errno, every
// non-virtual caller released and the socket gone, or with the connection working on. Every case
// runs over plain TCP and over TLS, whose record bytes pass through the same socket-call table.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "faults/ScriptedSocketCalls.h"
#include "support/CallerHarness.h"
#include "support/LoopDriver.h"

namespace {

const char kDesk[] = "/Name Room 1/CallName Room One/LcdAddr 31/QueueIds 2";
const char kWorker[] = "/Id 1001/Name Dr Li/Password pw/QueueIds 3";

std::string Prefix(uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string Frame(const std::string& body) {
    return Prefix(static_cast<uint32_t>(body.size())) + body;
}

// Records how the connection ended, then lets the base notify the callers and delete it.
struct SocketRecord {
    std::vector<int> closes;
    uint64_t readsAtClose = 0;
    bool gone = false;
};

class WatchedCallerSocket : public CCallerSocket {
public:
    WatchedCallerSocket(CPtrList* callers, SocketRecord* record)
        : CCallerSocket(callers), m_record(record) {}
    ~WatchedCallerSocket() override { m_record->gone = true; }
    void OnClose(int error) override {
        m_record->closes.push_back(error);
        m_record->readsAtClose = GetReadCount();
        CCallerSocket::OnClose(error);
    }

private:
    SocketRecord* m_record;
};

// Two logged-in callers ("0101", "0102") on a watched caller socket whose far end the test
// writes raw bytes to.
class Desk {
public:
    explicit Desk(Transport transport, bool loopback = false) {
        for (const char* address : {"0101", "0102"}) {
            windows.push_back(std::make_unique<RecordingWindow>());
            m_callers.AddTail(new CCaller(windows.back().get(), address));
        }
        socket = new WatchedCallerSocket(&m_callers, &record);
        peer = LinkPeer(*socket, transport, loopback);
        for (const char* address : {"0101", "0102"}) {
            socket->OnProcess(CString("/CallerAddr ") + address + " " + LoginEvent(kDesk, kWorker));
        }
        peer->ReadAll(200);
        for (auto& window : windows) {
            window->Clear();
        }
    }
    ~Desk() {
        while (!m_callers.IsEmpty()) {
            static_cast<CCaller*>(m_callers.RemoveHead())->Release();
        }
        if (!record.gone) {
            delete socket;
        }
    }

    // The event texts that caller index was shown (received texts begin with "/Data" after the
    // routing field's space).
    std::vector<CString> Received(int index) const {
        std::vector<CString> texts;
        for (const CString& text : windows[static_cast<size_t>(index)]->RawTexts()) {
            if (text.Find(" /Data") == 0) {
                texts.push_back(text);
            }
        }
        return texts;
    }
    int CallerCount() const { return m_callers.GetCount(); }
    CCaller* First() { return static_cast<CCaller*>(m_callers.GetHead()); }

    std::vector<std::unique_ptr<RecordingWindow>> windows;
    SocketRecord record;
    WatchedCallerSocket* socket;
    std::unique_ptr<ScriptedPeer> peer;

private:
    CPtrList m_callers;
};

long ResidentKiB() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm != nullptr) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

const std::string kBeep = "/CallerAddr 0101 /Data Beep";
const std::string kCallMsg = "/CallerAddr 0102 /Data CallMsg/QClientsCount 6";

struct StreamFault {
    const char* name;
    // Sends the fault from the server's end of the connection.
    void (*inject)(ScriptedPeer& peer);
    bool loopback;
    std::vector<int> closes;  // empty: the connection stays up
};

// By name: the struct's raw bytes (padding included) are not for printing.
void PrintTo(const StreamFault& fault, std::ostream* out) {
    *out << fault.name;
}

class ConnectionFault : public ::testing::TestWithParam<std::tuple<StreamFault, Transport>> {};

TEST_P(ConnectionFault, TextsBeforeTheFaultArriveAndTheCloseReleasesTheCallers) {
    const StreamFault& fault = std::get<0>(GetParam());
    Desk desk(std::get<1>(GetParam()), fault.loopback);
    desk.peer->SendBytes(Frame(kBeep));
    fault.inject(*desk.peer);
    if (fault.closes.empty()) {
        ASSERT_TRUE(RunLoopUntil([&] { return desk.Received(1).size() == 1; }));
    } else {
        ASSERT_TRUE(RunLoopUntil([&] { return desk.record.gone; }));
    }
    DrainLoop();

    EXPECT_EQ(desk.record.closes, fault.closes);
    EXPECT_EQ(desk.Received(0), std::vector<CString>{" /Data Beep"});
    if (fault.closes.empty()) {
        EXPECT_EQ(desk.Received(1), std::vector<CString>{" /Data CallMsg/QClientsCount 6"});
        EXPECT_EQ(desk.CallerCount(), 2);
        EXPECT_TRUE(desk.socket->IsConnect());
        return;
    }
    // Every caller is told once and released: the list is empty and the socket gone.
    EXPECT_EQ(desk.CallerCount(), 0);
    EXPECT_EQ(desk.windows[0]->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_BEEP, CALLER_EVENT_RELEASED}));
    EXPECT_EQ(desk.windows[1]->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_RELEASED});
}

INSTANTIATE_TEST_SUITE_P(
    Stream, ConnectionFault,
    ::testing::Combine(::testing::Values(StreamFault{"OneByteAtATime",
                                                     [](ScriptedPeer& peer) {
                                                         for (char byte : Frame(kCallMsg)) {
                                                             peer.SendBytes(std::string(1, byte));
                                                         }
                                                     },
                                                     false,
                                                     {}},
                                         StreamFault{"EndOfStreamInsideALengthPrefix",
                                                     [](ScriptedPeer& peer) {
                                                         peer.SendBytes(Prefix(40).substr(0, 3));
                                                         peer.Close();
                                                     },
                                                     false,
                                                     {0}},
                                         StreamFault{"ResetInTheMiddleOfAFrame",
                                                     [](ScriptedPeer& peer) {
                                                         peer.SendBytes(
                                                             Frame(kCallMsg).substr(0, 20));
                                                         peer.Abort();
                                                     },
                                                     true,
                                                     {ECONNRESET}}),
                       ::testing::Values(Transport::Plain, Transport::Tls)),
    [](const ::testing::TestParamInfo<std::tuple<StreamFault, Transport>>& info) {
        return std::string(std::get<0>(info.param).name) + TransportName(std::get<1>(info.param));
    });

// System calls of the connection that fail as the kernel may fail them, while three commands go
// out and two events come in. EINTR is retried where it happens, unseen by the framing layer (one
// write per text); a short or refused write leaves the rest queued for the writable wakeup.
struct SyscallFault {
    const char* name;
    std::vector<CallStep> recv;
    std::vector<CallStep> send;
    std::vector<int> closes;  // empty: the connection stays up
    uint64_t writes;          // the framing layer's writes for the three commands, if it stays up
    Transport transport = Transport::Plain;
};

void PrintTo(const SyscallFault& fault, std::ostream* out) {
    *out << fault.name;
}

class SyscallFaultOnTheConnection : public ::testing::TestWithParam<SyscallFault> {};

TEST_P(SyscallFaultOnTheConnection, CommandsAndEventsArriveWholeOnceAndInOrder) {
    const SyscallFault& fault = GetParam();
    Desk desk(fault.transport);
    ScriptedSocketCalls calls;
    calls.Script(SocketCall::Recv, fault.recv);
    calls.Script(SocketCall::Send, fault.send);
    const uint64_t writesBefore = desk.socket->GetWriteCount();
    std::vector<CString> sent;
    for (int i = 1; i <= 3; ++i) {
        const CString command = FormatString("/Cmd Sound/Text %d", i);
        EXPECT_EQ(desk.First()->SendString(command), 0u);
        sent.push_back("/CallerAddr 0101 " + command);
    }
    // Two writes: under TLS two records, so that a fault can fall between the two events.
    desk.peer->SendBytes(Frame(kBeep));
    desk.peer->SendBytes(Frame(kCallMsg));

    std::vector<CString> arrived;
    ASSERT_TRUE(RunLoopReceiving(*desk.peer, arrived, sent.size(), [&] {
        return fault.closes.empty() ? desk.Received(1).size() == 1 : desk.record.gone;
    }));
    DrainLoop();

    EXPECT_EQ(calls.Pending(), 0u);
    EXPECT_EQ(arrived, sent);
    EXPECT_EQ(desk.record.closes, fault.closes);
    EXPECT_EQ(desk.Received(0), std::vector<CString>{" /Data Beep"});
    if (fault.closes.empty()) {
        EXPECT_EQ(desk.Received(1), std::vector<CString>{" /Data CallMsg/QClientsCount 6"});
        EXPECT_EQ(desk.socket->GetWriteCount() - writesBefore, fault.writes);
        EXPECT_EQ(desk.socket->GetSendQueueSize(), 0u);
        EXPECT_EQ(desk.CallerCount(), 2);
        EXPECT_TRUE(desk.socket->IsConnect());
        return;
    }
    // The event after the fault is never handled; every caller is told once and released.
    EXPECT_EQ(desk.Received(1), std::vector<CString>{});
    EXPECT_EQ(desk.CallerCount(), 0);
    EXPECT_EQ(desk.windows[0]->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_BEEP, CALLER_EVENT_RELEASED}));
    EXPECT_EQ(desk.windows[1]->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_RELEASED});
}

INSTANTIATE_TEST_SUITE_P(
    Syscall, SyscallFaultOnTheConnection,
    ::testing::Values(
        SyscallFault{"EintrOnRecv", {Fail(EINTR)}, {}, {}, 3},
        SyscallFault{"EintrOnSend", {}, {Fail(EINTR)}, {}, 3},
        SyscallFault{"EintrAThousandTimesInARow",
                     Repeat(1000, Fail(EINTR)),
                     Repeat(1000, Fail(EINTR)),
                     {},
                     3},
        // One byte of the first command goes out; the rest of it and the two commands queued
        // behind it follow with one write when the socket is writable.
        SyscallFault{"OneByteWriteAfterEintr", {}, {Fail(EINTR), Short(1)}, {}, 2},
        // Refused twice: queued whole, then refused again on the first writable wakeup.
        SyscallFault{"EagainOnSendThenWritable", {}, {Fail(EAGAIN), Fail(EAGAIN)}, {}, 3},
        // The first read takes exactly the first frame; the next one meets the reset.
        SyscallFault{"ConnectionResetOnRecv",
                     {Short(Frame(kBeep).size()), Fail(ECONNRESET)},
                     {},
                     {ECONNRESET},
                     0}),
    [](const ::testing::TestParamInfo<SyscallFault>& info) { return info.param.name; });

// The same faults under TLS, where the calls carry records: OpenSSL reads a record's 5-byte header,
// then its body, and finishes a record cut short by the kernel before SSL_write returns.
INSTANTIATE_TEST_SUITE_P(
    SyscallOverTls, SyscallFaultOnTheConnection,
    ::testing::Values(
        SyscallFault{"EintrOnRecv", {Fail(EINTR)}, {}, {}, 3, Transport::Tls},
        SyscallFault{"EintrOnSend", {}, {Fail(EINTR)}, {}, 3, Transport::Tls},
        SyscallFault{"EintrAThousandTimesInARow",
                     Repeat(1000, Fail(EINTR)),
                     Repeat(1000, Fail(EINTR)),
                     {},
                     3,
                     Transport::Tls},
        // The record of the first command goes out one byte, then the rest: still one write.
        SyscallFault{"OneByteWriteAfterEintr", {}, {Fail(EINTR), Short(1)}, {}, 3, Transport::Tls},
        // Refused twice: the first command's record waits in OpenSSL, the two behind it in the
        // queue; the second writable wakeup writes them all.
        SyscallFault{
            "EagainOnSendThenWritable", {}, {Fail(EAGAIN), Fail(EAGAIN)}, {}, 3, Transport::Tls},
        // A read of the header, a read of the body (the first event), then the reset on the
        // header of the second record.
        SyscallFault{"ConnectionResetOnRecv",
                     {Short(SIZE_MAX), Short(SIZE_MAX), Fail(ECONNRESET)},
                     {},
                     {ECONNRESET},
                     0,
                     Transport::Tls}),
    [](const ::testing::TestParamInfo<SyscallFault>& info) { return info.param.name; });

// A hostile length closes the connection with the read that brings it, before any memory is
// set aside for the claimed text.
class Transported : public ::testing::TestWithParam<Transport> {};
class HostilePeer : public Transported {};
class StalledServer : public Transported {};
const auto kTransports = ::testing::Values(Transport::Plain, Transport::Tls);
std::string TransportCase(const ::testing::TestParamInfo<Transport>& info) {
    return TransportName(info.param);
}
INSTANTIATE_TEST_SUITE_P(Over, HostilePeer, kTransports, TransportCase);
INSTANTIATE_TEST_SUITE_P(Over, StalledServer, kTransports, TransportCase);

TEST_P(HostilePeer, HugeLengthsCloseWithinOneReadWithoutGrowingMemory) {
    for (uint32_t claimed :
         {0xFFFFFFFFu, 1u << 30, uint32_t{CStrSocket::kDefaultMaxTextLength + 1}}) {
        SCOPED_TRACE(claimed);
        Desk desk(GetParam());
        const long residentBefore = ResidentKiB();
        desk.peer->SendBytes(Frame(kBeep) + Prefix(claimed) + std::string(64 * 1024, 'z'));
        ASSERT_TRUE(RunLoopUntil([&] { return desk.record.gone; }));
        EXPECT_LT(ResidentKiB() - residentBefore, 1024);
        EXPECT_EQ(desk.record.closes, std::vector<int>{EMSGSIZE});
        EXPECT_EQ(desk.record.readsAtClose, 1u);
        EXPECT_EQ(desk.Received(0), std::vector<CString>{" /Data Beep"});
        EXPECT_EQ(desk.CallerCount(), 0);
        EXPECT_TRUE(desk.peer->SawEndOfStream());
    }
}

// A server that stops reading: the caller's commands queue up to the bound, then are refused
// whole with ENOBUFS; once the server reads again every accepted command arrives, in order.
TEST_P(StalledServer, CommandsAreRefusedWholeWhenTheQueueIsFullAndTheRestArrivesInOrder) {
    Desk desk(GetParam());
    desk.socket->SetMaxSendQueue(64 * 1024);
    CCaller* caller = desk.First();
    const std::string padding(2000, 'p');
    std::vector<CString> accepted;
    DWORD result = 0;
    for (int i = 0; i < 2000 && result == 0; ++i) {
        const CString command = FormatString("/Cmd Sound/Text %d %s", i, padding.c_str());
        result = caller->SendString(command);
        if (result == 0) {
            accepted.push_back("/CallerAddr 0101 " + command);
        }
    }
    ASSERT_EQ(result, static_cast<DWORD>(ENOBUFS));
    EXPECT_TRUE(desk.socket->IsConnect());
    EXPECT_LE(desk.socket->GetSendQueueSize(), 64u * 1024);

    std::vector<CString> received;
    ASSERT_TRUE(RunLoopReceiving(*desk.peer, received, accepted.size()));
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(caller->SendString("/Cmd GetMessage/Style LoginInfo"), 0u);
}

// Counts and positions at the edge of their range are stored as they read and never size or
// index anything.
// (The texts are handed to the socket directly: the transport does not matter.)
TEST(HostileValues, EdgeCountsAreStoredNotUsed) {
    struct Case {
        const char* event;
        DWORD waiting;
    };
    const Case cases[] = {
        {"/Data CallMsg/QClientsCount 4294967295", 0x7FFFFFFF},
        {"/Data CallMsg/QClientsCount -2147483648", 0x80000000},
        {"/Data CallMsg/QClientsCount 99999999999999999999", 0x7FFFFFFF},
        {"/Data TransferItem/OldQueueId 3/NewQueueId 1001/NewPos 4294967295/QClientsCount -5"
         "`QClientData`/Id 77/Name Far",
         static_cast<DWORD>(-5)},
        {"/Data TransferItem/OldQueueId 3/NewQueueId 1001/NewPos -2147483648/QClientsCount 1"
         "`QClientData`/Id 78/Name Near",
         1},
    };
    Desk desk(Transport::Plain);
    CCaller* caller = desk.First();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        desk.socket->OnProcess(CString("/CallerAddr 0101 ") + c.event);
        EXPECT_EQ(caller->GetWaitingCount(), c.waiting);
    }
    ASSERT_EQ(caller->GetClientCount(), 2u);
    desk.socket->OnProcess(
        "/CallerAddr 0101 /Data MoveQClient/QueueId 1001/QClientId 77/NewPos 2147483647");
    desk.socket->OnProcess("/CallerAddr 0101 /Data WaitCount/AllQueue 3,4294967296`|`3,-1");
    EXPECT_EQ(caller->GetClientCount(), 2u);
}

}  // namespace
