// The framed string socket: texts cut anywhere on the stream arrive whole and in order, hostile
// lengths close the connection without allocating, the end of the stream or a reset inside a
// frame closes cleanly, OnProcess may destroy the socket, the send side writes one buffer per
// text and keeps a bounded queue, and under a hold it gathers texts into one write. Every case
// runs over plain TCP and over TLS (the peer then writes each cut as its own records).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <ostream>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "siblings/ferrule/StrSocket.h"
#include "support/LoopDriver.h"
#include "support/ScriptedPeer.h"
#include "support/TestPki.h"

// Allocations through operator new while a test watches them: a claimed length must never turn
// into memory, and received texts must cost no allocation once the buffers have grown.
namespace {
// The atomics start from constants, so they are ready even for allocations made while other
// globals are still being constructed.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_largestAllocation{0};

// Allocation and release stay out of line so that the compiler does not pair an inlined malloc
// with an inlined free across the replaced operators and take them for a mismatch.
__attribute__((noinline)) void Release(void* memory) noexcept {
    std::free(memory);
}

__attribute__((noinline)) void* Allocate(size_t size) noexcept {
    if (g_watching.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        size_t largest = g_largestAllocation.load(std::memory_order_relaxed);
        // A failed exchange reloads largest, so the loop ends either when this size is stored or
        // when another thread has stored one at least as large.
        while (size > largest && !g_largestAllocation.compare_exchange_weak(largest, size)) {
        }
    }
    // malloc(0) may return null, which operator new would take for a lack of memory, so an empty
    // request asks for one byte.
    return std::malloc(size == 0 ? 1 : size);
}

// Watches the allocations from construction until Stop.
class AllocationWatch {
public:
    // The counters are shared globals, so only one watch can be active at a time. They are cleared
    // before watching starts, or an allocation in between could be wiped out.
    AllocationWatch() {
        g_allocations = 0;
        g_largestAllocation = 0;
        g_watching = true;
    }
    // Stops the counting even when a failed ASSERT leaves the test before its own Stop. Stopping
    // twice does no harm, and the counts stay readable afterwards.
    ~AllocationWatch() { Stop(); }
    void Stop() { g_watching = false; }
    size_t count() const { return g_allocations; }
    size_t largest() const { return g_largestAllocation; }
};
}  // namespace

// Replaces the allocator for the whole test program. The default array forms call these functions
// too, while over-aligned allocations take other operators and are not counted.
void* operator new(size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    Release(memory);
}
// The compiler may pick the sized form when it knows the type, so it has to lead to the same free
// as the plain one.
void operator delete(void* memory, size_t) noexcept {
    Release(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    Release(memory);
}

namespace {

// The 4-byte big-endian length that opens a frame.
std::string Prefix(uint32_t length) {
    // The highest byte goes first: 300 becomes 0, 0, 1, 44. The braces build the string from four
    // characters, so zero bytes are kept.
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
            static_cast<char>(length >> 8), static_cast<char>(length)};
}

// The length counts the body alone: "one" becomes 0, 0, 0, 3 and then its three bytes, 7 in all.
std::string Frame(const std::string& body) {
    return Prefix(static_cast<uint32_t>(body.size())) + body;
}

std::string EveryByteValue() {
    std::string text;
    for (int b = 0; b < 256; ++b) {
        text.push_back(static_cast<char>(b));
    }
    return text;
}

// Keeps a copy of each text and the error of each close, in order. The tests compare closes as a
// whole list, so a second close for one connection shows up as a failure.
class RecordingStrSocket : public CStrSocket {
public:
    DWORD OnProcess(const CString& text) override {
        texts.push_back(text.Str());
        return 0;
    }
    void OnClose(int error) override {
        closes.push_back(error);
        CStrSocket::OnClose(error);
    }
    std::vector<std::string> texts;
    std::vector<int> closes;
};

// A socket attached to one end of a socketpair whose other end the test writes raw bytes to,
// over the transport given.
struct Connection {
    // The socket is declared before the peer because members are built in that order and LinkPeer
    // needs a finished socket. The peer is therefore destroyed first.
    explicit Connection(Transport transport) : peer(LinkPeer(socket, transport)) {}
    RecordingStrSocket socket;
    std::unique_ptr<ScriptedPeer> peer;
};

// The suites whose every case runs over each transport.
class Transported : public ::testing::TestWithParam<Transport> {
protected:
    Transport transport() const { return GetParam(); }
};
class FramingReceive : public Transported {};
class FramingSend : public Transported {};
class FramingGather : public Transported {};

std::string TransportCase(const ::testing::TestParamInfo<Transport>& info) {
    return TransportName(info.param);
}
const auto kTransports = ::testing::Values(Transport::Plain, Transport::Tls);
INSTANTIATE_TEST_SUITE_P(Over, FramingReceive, kTransports, TransportCase);
INSTANTIATE_TEST_SUITE_P(Over, FramingSend, kTransports, TransportCase);
INSTANTIATE_TEST_SUITE_P(Over, FramingGather, kTransports, TransportCase);

TEST_P(FramingReceive, EveryCutOfTheStreamDeliversTheCompleteTextsOnly) {
    // The bodies are 0, 1, 256, 1 and 15 bytes long. With their prefixes the frames end at 4, 9,
    // 269, 274 and 293, so the cuts run from 1 to 292 and fall inside prefixes, inside bodies and
    // on boundaries.
    const std::vector<std::string> texts = {"", "a", EveryByteValue(), std::string(1, '\0'),
                                            "/Data Beep /end"};
    std::string stream;
    std::vector<size_t> frameEnds;
    for (const std::string& text : texts) {
        stream += Frame(text);
        frameEnds.push_back(stream.size());
    }
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        Connection c(transport());
        c.peer->SendBytes(stream.substr(0, cut));
        DrainLoop(0);
        size_t complete = 0;
        // Counts the frames that lie wholly before the cut. A cut at 8 completes one text and a
        // cut at 9 completes two, since the second frame ends there.
        while (complete < frameEnds.size() && frameEnds[complete] <= cut) {
            ++complete;
        }
        ASSERT_EQ(c.socket.texts, std::vector<std::string>(texts.begin(), texts.begin() + complete))
            << "cut at " << cut;
        // The remainder completes the cut frame. Comparing the full list again also catches a text
        // that was delivered twice.
        c.peer->SendBytes(stream.substr(cut));
        DrainLoop(0);
        ASSERT_EQ(c.socket.texts, texts) << "cut at " << cut;
        ASSERT_TRUE(c.socket.closes.empty());
    }
}

TEST_P(FramingReceive, ThousandsOfTextsInRandomChunksArriveWholeAndInOrder) {
    // The fixed seed repeats the same texts and chunks on every run of a build, so a failure can
    // be reproduced.
    std::mt19937 random(20240611);
    // 65535 and 65536 sit on either side of the step from two length bytes to three: the prefixes
    // are 0, 0, 255, 255 and 0, 1, 0, 0.
    std::vector<std::string> texts = {"", "x", EveryByteValue(), std::string(65535, 'm'),
                                      std::string(65536, 'M')};
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> kind(0, 99);
    while (texts.size() < 3000) {
        const int k = kind(random);
        // Of 100 equally likely values, 10 give an empty text, 10 a single byte, 60 up to 512
        // bytes, 15 up to 8192 and 5 up to 65536, so small texts dominate but long ones still
        // occur.
        const size_t length = k < 10   ? 0
                              : k < 20 ? 1
                              : k < 80 ? std::uniform_int_distribution<size_t>(2, 512)(random)
                              : k < 95 ? std::uniform_int_distribution<size_t>(513, 8192)(random)
                                       : std::uniform_int_distribution<size_t>(8193, 65536)(random);
        std::string text(length, '\0');
        for (char& ch : text) {
            ch = static_cast<char>(byte(random));
        }
        texts.push_back(std::move(text));
    }
    std::string stream;
    for (const std::string& text : texts) {
        stream += Frame(text);
    }

    Connection c(transport());
    // The longest frame is 65540 bytes, so a chunk of up to 70000 may carry many frames, one whole
    // frame or just a slice. Draining after each chunk keeps the peer's next write from blocking
    // on a full socket.
    std::uniform_int_distribution<size_t> chunk(1, 70000);
    for (size_t at = 0; at < stream.size();) {
        const size_t n = std::min(chunk(random), stream.size() - at);
        c.peer->SendBytes(stream.substr(at, n));
        at += n;
        DrainLoop(0);
    }
    // The sizes must match before the loop indexes both lists. Comparing text by text names the
    // first wrong one instead of printing megabytes.
    ASSERT_EQ(c.socket.texts.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(c.socket.texts[i], texts[i]) << "text " << i;
    }
    EXPECT_TRUE(c.socket.closes.empty());
}

TEST_P(FramingReceive, ABurstOfTextsIsReadOnceAndDeliveredTogether) {
    Connection c(transport());
    std::vector<std::string> texts;
    std::string burst;
    for (int i = 0; i < 500; ++i) {
        texts.push_back("/Data Beep /Seq " + std::to_string(i));
        burst += Frame(texts.back());
    }
    // Only the difference is checked, so reads made while the connection was set up, as in a TLS
    // handshake, do not count.
    const uint64_t readsBefore = c.socket.GetReadCount();
    c.peer->SendBytes(burst);
    // A single pass of the loop has to deliver all 500 texts. Reading each prefix and body
    // separately would fail the read count below.
    EXPECT_EQ(CEventLoop::Current().RunOnce(500), 1);
    EXPECT_EQ(c.socket.texts, texts);
    EXPECT_EQ(c.socket.GetReadCount() - readsBefore, 1u);
}

// The receive buffer holds what waits to be delivered: an idle connection keeps at most the
// small room of its last texts, a long frame's room is let go once it is delivered, and a burst's
// after a run of small reads.
TEST_P(FramingReceive, TheReceiveBufferGrowsWithWhatIsReadAndShrinksBack) {
    Connection c(transport());
    EXPECT_EQ(c.socket.GetReceiveBufferSize(), 0u);
    const std::string command = "/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done TRUE";
    c.peer->SendBytes(Frame(command));
    DrainLoop(0);
    EXPECT_LE(c.socket.GetReceiveBufferSize(), CStrSocket::kReceiveMin);

    // Sent in parts, read between them (the peer's writes block on a full socket).
    const std::string large(300 * 1024, 'x');
    const std::string framed = Frame(large);
    // The prefix goes alone, so the socket learns the length of 307200 before a byte of the body
    // has come.
    c.peer->SendBytes(framed.substr(0, 4));
    DrainLoop(0);
    // The body takes ten parts of at most 32 KiB. The size check skips the last one, because by
    // then the frame has been delivered and its room released.
    for (size_t at = 4; at < framed.size(); at += 32 * 1024) {
        c.peer->SendBytes(framed.substr(at, 32 * 1024));
        DrainLoop(0);
        if (at + 32 * 1024 < framed.size()) {
            // Once its prefix is in, the frame has its whole room.
            ASSERT_GE(c.socket.GetReceiveBufferSize(), framed.size());
        }
    }
    ASSERT_EQ(c.socket.texts.size(), 2u);
    EXPECT_EQ(c.socket.texts[1], large);
    EXPECT_EQ(c.socket.GetReceiveBufferSize(), 0u);

    std::string burst;
    // At 61 bytes a frame the burst is 122000 bytes, all waiting before the socket reads.
    for (int i = 0; i < 2000; ++i) {
        burst += Frame(command);
    }
    c.peer->SendBytes(burst);
    DrainLoop(0);
    EXPECT_GT(c.socket.GetReceiveBufferSize(), CStrSocket::kReceiveMin);
    // Draining after each frame makes every one a small read of its own. Sent together they could
    // arrive in one read and would not count as a run.
    for (int i = 0; i < CStrSocket::kShrinkAfterReads; ++i) {
        c.peer->SendBytes(Frame(command));
        DrainLoop(0);
    }
    EXPECT_EQ(c.socket.texts.size(), 2u + 2000u + CStrSocket::kShrinkAfterReads);
    EXPECT_LE(c.socket.GetReceiveBufferSize(), CStrSocket::kReceiveMin);
    EXPECT_TRUE(c.socket.closes.empty());
}

TEST_P(FramingReceive, TextsCostNoAllocationOnceTheBuffersHaveGrown) {
    // Counts what it is given without keeping it.
    class CountingStrSocket : public CStrSocket {
    public:
        DWORD OnProcess(const CString& text) override {
            ++texts;
            bytes += text.Str().size();
            return 0;
        }
        size_t texts = 0;
        size_t bytes = 0;
    };
    CountingStrSocket socket;
    std::unique_ptr<ScriptedPeer> link = LinkPeer(socket, transport());
    ScriptedPeer& peer = *link;
    std::string burst;
    size_t bytes = 0;
    for (size_t i = 0; i < 300; ++i) {
        // Lengths step by 37 modulo 1000: 0, 37 and so on up to 999, then 36. The 300 lengths are
        // all different and include the empty text.
        const std::string text((i * 37) % 1000, static_cast<char>(i));
        bytes += text.size();
        burst += Frame(text);
    }
    // The first burst runs unwatched and lets the buffers grow. The same bytes sent again then
    // need no more room than is already there.
    peer.SendBytes(burst);
    DrainLoop(0);
    ASSERT_EQ(socket.texts, 300u);

    // Sent before the watch starts, since building and writing the burst may allocate on the
    // peer's side. The watch stops before the checks for the same reason.
    peer.SendBytes(burst);
    AllocationWatch watch;
    DrainLoop(0);
    watch.Stop();
    EXPECT_EQ(socket.texts, 600u);
    EXPECT_EQ(socket.bytes, 2 * bytes);
    EXPECT_EQ(watch.count(), 0u);
}

// The prefix carries the claimed length whether or not that many bytes follow. The maximum is the
// limit set on the receiving socket.
struct HostileCase {
    const char* name;
    size_t maxText;
    uint32_t claimed;
    bool accepted;
};

// Names the case in test output (the struct has padding that must not be printed as bytes).
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingHostileLength : public ::testing::TestWithParam<std::tuple<HostileCase, Transport>> {};

TEST_P(FramingHostileLength, OverTheMaximumClosesWithEmsgsizeWithoutAllocatingIt) {
    const HostileCase& hostile = std::get<0>(GetParam());
    Connection c(std::get<1>(GetParam()));
    c.socket.SetMaxTextLength(hostile.maxText);
    // A refused frame gets only 16 bytes of body, so the socket has to decide from the prefix
    // alone and cannot wait for the rest.
    const std::string body(hostile.accepted ? hostile.claimed : 16, 'b');
    c.peer->SendBytes(Frame("before") + Prefix(hostile.claimed) + body + Frame("after"));

    AllocationWatch watch;
    DrainLoop(0);
    watch.Stop();

    if (hostile.accepted) {
        EXPECT_EQ(c.socket.texts, (std::vector<std::string>{"before", body, "after"}));
        EXPECT_TRUE(c.socket.closes.empty());
        EXPECT_TRUE(c.socket.IsConnect());
        return;
    }
    // The text ahead of the bad prefix is still delivered, while "after" is not: once a length is
    // refused, the socket has no way to tell where the next frame starts.
    EXPECT_EQ(c.socket.texts, std::vector<std::string>{"before"});
    EXPECT_EQ(c.socket.closes, std::vector<int>{EMSGSIZE});
    EXPECT_FALSE(c.socket.IsConnect());
    EXPECT_TRUE(c.peer->SawEndOfStream());
    // The largest single allocation is checked, not the count, because recording texts and closing
    // may allocate a little. A buffer for a claim of 0x7FFFFFFF would be about 2 GiB, far over
    // this 1 MiB bound.
    EXPECT_LT(watch.largest(), size_t{1} << 20);
}

// Four lengths over two transports make eight cases. The maximum itself is accepted and one more
// is refused. 0xFFFFFFFF also tests the arithmetic: adding the 4 prefix bytes in 32 bits would
// wrap round to 3 and look small.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FramingHostileLength,
    ::testing::Combine(::testing::Values(HostileCase{"AtTheMaximum", 1000, 1000, true},
                                         HostileCase{"OneOverTheMaximum", 1000, 1001, false},
                                         HostileCase{"Huge", CStrSocket::kDefaultMaxTextLength,
                                                     0x7FFFFFFF, false},
                                         HostileCase{"Largest", CStrSocket::kDefaultMaxTextLength,
                                                     0xFFFFFFFF, false}),
                       kTransports),
    [](const ::testing::TestParamInfo<std::tuple<HostileCase, Transport>>& info) {
        // gtest needs a distinct name for each combination, so the length's name and the
        // transport's are joined.
        return std::string(std::get<0>(info.param).name) + TransportName(std::get<1>(info.param));
    });

struct CutCase {
    const char* name;
    std::string tail;  // sent after the frame "one", just before the stream ends
    std::vector<std::string> texts;
};

// Names the case in test output (the struct has padding that must not be printed as bytes).
void PrintTo(const CutCase& c, std::ostream* out) {
    *out << c.name;
}

class FramingEndOfStream : public ::testing::TestWithParam<std::tuple<CutCase, Transport>> {};

TEST_P(FramingEndOfStream, ClosesCleanlyWithTheCompleteTextsDelivered) {
    const CutCase& cut = std::get<0>(GetParam());
    Connection c(std::get<1>(GetParam()));
    c.peer->SendBytes(Frame("one") + cut.tail);
    c.peer->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return !c.socket.closes.empty(); }));
    // One more drain gives a wrongly repeated OnClose the chance to appear before the list is
    // compared.
    DrainLoop(0);
    EXPECT_EQ(c.socket.texts, cut.texts);
    // The end of the stream is reported as 0 even inside a frame. The unfinished text is dropped,
    // not delivered short.
    EXPECT_EQ(c.socket.closes, std::vector<int>{0});
    EXPECT_FALSE(c.socket.IsConnect());
}

// The tails stop after two of the four prefix bytes, after three of ten promised body bytes, and
// exactly at the end of a second frame, which must then be delivered.
INSTANTIATE_TEST_SUITE_P(
    Cuts, FramingEndOfStream,
    ::testing::Combine(
        ::testing::Values(CutCase{"InsideTheLengthPrefix", std::string(2, '\0'), {"one"}},
                          CutCase{"InsideTheBody", Prefix(10) + "abc", {"one"}},
                          CutCase{"AtAFrameBoundary", Frame("two"), {"one", "two"}}),
        kTransports),
    [](const ::testing::TestParamInfo<std::tuple<CutCase, Transport>>& info) {
        return std::string(std::get<0>(info.param).name) + TransportName(std::get<1>(info.param));
    });

TEST_P(FramingReceive, ResetInTheMiddleOfAFrameReportsEconnreset) {
    RecordingStrSocket socket;
    // A reset belongs to TCP, so this case asks for a loopback connection in place of the
    // socketpair.
    std::unique_ptr<ScriptedPeer> peer = LinkPeer(socket, transport(), /*loopback=*/true);
    peer->SendBytes(Prefix(100) + "partial");
    peer->Abort();
    ASSERT_TRUE(RunLoopUntil([&] { return !socket.closes.empty(); }));
    DrainLoop(0);
    EXPECT_TRUE(socket.texts.empty());
    EXPECT_EQ(socket.closes, std::vector<int>{ECONNRESET});
}

// Destroys itself on its second text while more texts wait in its buffer.
class SelfDeletingStrSocket : public CStrSocket {
public:
    // The list belongs to the test, not the socket, so it can still be read once the socket is
    // gone.
    explicit SelfDeletingStrSocket(std::vector<std::string>* texts) : m_texts(texts) {}
    DWORD OnProcess(const CString& text) override {
        m_texts->push_back(text.Str());
        if (m_texts->size() == 2) {
            // From here on no member may be touched. Returning a constant is fine, but the caller
            // in the base class must also notice that the object no longer exists.
            delete this;
        }
        return 0;
    }

private:
    std::vector<std::string>* m_texts;
};

TEST_P(FramingReceive, OnProcessMayDestroyTheSocketWhileTextsAreBuffered) {
    std::vector<std::string> texts;
    // The socket is made with new because it deletes itself, and nothing else owns it.
    std::unique_ptr<ScriptedPeer> peer = LinkPeer(*new SelfDeletingStrSocket(&texts), transport());
    peer->SendBytes(Frame("1") + Frame("2") + Frame("3") + Frame("4"));
    DrainLoop(0);
    // Texts 3 and 4 were sent along with the others but go with the socket. The peer seeing the
    // end of the stream shows that destroying the socket also closes the connection.
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "2"}));
    EXPECT_TRUE(peer->SawEndOfStream());
}

TEST_P(FramingSend, EveryTextGoesOutWithOneWriteWhileNothingWaits) {
    Connection c(transport());
    std::vector<CString> texts;
    for (int i = 0; i < 50; ++i) {
        // Lengths run from 0 to 980 in steps of 20. Fifty texts with fifty writes mean that prefix
        // and body leave together, even for the empty text.
        texts.emplace_back(
            std::string(static_cast<size_t>(i * 20), static_cast<char>('a' + i % 26)));
        ASSERT_EQ(c.socket.SendString(texts.back()), 0u);
    }
    EXPECT_EQ(c.socket.GetWriteCount(), texts.size());
    EXPECT_EQ(c.socket.GetSendQueueSize(), 0u);
    EXPECT_EQ(c.peer->ReadAll(1000), texts);
}

TEST_P(FramingSend, RefusesTextsItCannotSend) {
    RecordingStrSocket unconnected;
    EXPECT_EQ(unconnected.SendString("hello"), static_cast<DWORD>(ENOTCONN));

    Connection c(transport());
    // The limit applies to the text without its prefix: 8 bytes pass and 9 are refused. The write
    // count of 1 shows that the refused text put nothing on the stream, not even a prefix.
    c.socket.SetMaxTextLength(8);
    EXPECT_EQ(c.socket.SendString("123456789"), static_cast<DWORD>(EMSGSIZE));
    EXPECT_EQ(c.socket.SendString("12345678"), 0u);
    EXPECT_EQ(c.socket.GetWriteCount(), 1u);
    EXPECT_EQ(c.peer->ReadAll(1000), std::vector<CString>{"12345678"});

    c.peer->Close();
    ASSERT_TRUE(RunLoopUntil([&] { return !c.socket.closes.empty(); }));
    EXPECT_EQ(c.socket.SendString("late"), static_cast<DWORD>(ENOTCONN));
}

TEST_P(FramingSend, FailedWriteClosesTheConnectionWithItsErrno) {
    Connection c(transport());
    // The loop does not run between this close and the send, so the socket still believes it is
    // connected and learns otherwise from its own write.
    c.peer->Close();
    EXPECT_EQ(c.socket.SendString("into the void"), static_cast<DWORD>(EPIPE));
    EXPECT_FALSE(c.socket.IsConnect());
    ASSERT_TRUE(RunLoopUntil([&] { return !c.socket.closes.empty(); }));
    DrainLoop(0);
    // Exactly one close is expected, carrying the write's error. The end of the stream, which the
    // loop might also notice, must not add a second one with 0.
    EXPECT_EQ(c.socket.closes, std::vector<int>{EPIPE});
}

TEST_P(FramingSend, FullQueueRefusesWholeTextsAndEverythingQueuedArrivesInOrder) {
    Connection c(transport());
    constexpr size_t kQueue = 256 * 1024;
    c.socket.SetMaxSendQueue(kQueue);
    std::vector<CString> accepted;
    size_t writesWhenQueueing = 0;
    DWORD result = 0;
    // A thousand texts of 16 KiB come to about 16 MB, meant to outrun the kernel's buffers and the
    // 256 KiB queue, as the peer reads nothing yet. The loop ends at the first refusal.
    for (int i = 0; i < 1000 && result == 0; ++i) {
        const CString text(std::to_string(i) + std::string(16 * 1024, '.'));
        const size_t queuedBefore = c.socket.GetSendQueueSize();
        const uint64_t writesBefore = c.socket.GetWriteCount();
        result = c.socket.SendString(text);
        if (result == 0) {
            accepted.push_back(text);
            if (queuedBefore > 0) {
                // Behind a waiting text nothing is written: the text only joins the queue.
                EXPECT_EQ(c.socket.GetWriteCount(), writesBefore);
                ++writesWhenQueueing;
            }
        } else {
            // A refused text leaves the queue as it was, since half a frame would spoil everything
            // behind it. The bound counts the 4 prefix bytes: with 250000 bytes queued, a text of
            // 16386 would make 266390, over 262144.
            EXPECT_EQ(c.socket.GetSendQueueSize(), queuedBefore);
            EXPECT_GT(queuedBefore + text.Str().size() + 4, kQueue);
        }
    }
    ASSERT_EQ(result, static_cast<DWORD>(ENOBUFS));
    EXPECT_GT(writesWhenQueueing, 0u);
    EXPECT_LE(c.socket.GetSendQueueSize(), kQueue);

    std::vector<CString> received;
    // Only now does the peer read, which makes room in the kernel and lets the loop write out the
    // queue while it runs.
    ASSERT_TRUE(RunLoopReceiving(*c.peer, received, accepted.size()));
    EXPECT_EQ(received, accepted);
    DrainLoop(0);
    EXPECT_EQ(c.socket.GetSendQueueSize(), 0u);
    // A refusal is not final: with the queue empty, the same connection takes texts again.
    EXPECT_EQ(c.socket.SendString("again"), 0u);
    EXPECT_EQ(c.peer->ReadAll(1000), std::vector<CString>{"again"});
}

// Holds its writes while it handles a read and answers every text with two, as the server does.
class GatheringStrSocket : public RecordingStrSocket {
public:
    // The base class calls OnProcess for each text of the read, so their answers all fall inside
    // the hold. Members are used after it returns, so this socket must not be destroyed from
    // OnProcess.
    void OnReceive(int error) override {
        HoldWrites();
        CStrSocket::OnReceive(error);
        releases.push_back(ReleaseWrites());
    }
    DWORD OnProcess(const CString& text) override {
        RecordingStrSocket::OnProcess(text);
        for (const char* answer : {"/first ", "/second "}) {
            SendString(CString(answer + text.Str()));
        }
        return 0;
    }
    std::vector<DWORD> releases;
};

TEST_P(FramingGather, HeldTextsWaitAndLeaveTogetherInOrder) {
    Connection c(transport());
    const std::vector<CString> texts = {"one", "", std::string(3000, 't'), "four"};
    c.socket.HoldWrites();
    size_t framed = 0;
    for (const CString& text : texts) {
        ASSERT_EQ(c.socket.SendString(text), 0u);
        // The queue size includes the prefixes: 3007 bytes of text and four times 4 make 3023.
        framed += 4 + text.Str().size();
    }
    EXPECT_EQ(c.socket.GetWriteCount(), 0u);
    EXPECT_EQ(c.socket.GetSendQueueSize(), framed);
    EXPECT_TRUE(c.peer->ReadAll(50).empty());

    EXPECT_EQ(c.socket.ReleaseWrites(), 0u);
    EXPECT_EQ(c.socket.GetWriteCount(), 1u);
    EXPECT_EQ(c.socket.GetSendQueueSize(), 0u);
    EXPECT_EQ(c.peer->ReadAll(1000), texts);
    // The hold is over: every text goes out with its own write again.
    ASSERT_EQ(c.socket.SendString("five"), 0u);
    EXPECT_EQ(c.socket.GetWriteCount(), 2u);
    EXPECT_EQ(c.peer->ReadAll(1000), std::vector<CString>{"five"});
    // Releasing with nothing gathered writes nothing.
    c.socket.HoldWrites();
    EXPECT_EQ(c.socket.ReleaseWrites(), 0u);
    EXPECT_EQ(c.socket.GetWriteCount(), 2u);
}

TEST_P(FramingGather, TheAnswersToTheTextsOfOneReadLeaveWithOneWrite) {
    GatheringStrSocket socket;
    std::unique_ptr<ScriptedPeer> link = LinkPeer(socket, transport());
    ScriptedPeer& peer = *link;
    peer.SendBytes(Frame("a") + Frame("b") + Frame("c"));
    ASSERT_TRUE(RunLoopUntil([&] { return socket.texts.size() == 3; }));
    // Six answers to three texts leave in a single write, and the single entry in releases shows
    // that one OnReceive handled all three.
    EXPECT_EQ(socket.GetWriteCount(), 1u);
    EXPECT_EQ(socket.releases, std::vector<DWORD>{0});
    EXPECT_EQ(peer.ReadAll(1000), (std::vector<CString>{"/first a", "/second a", "/first b",
                                                        "/second b", "/first c", "/second c"}));
}

TEST_P(FramingGather, AnswersGatheredBeforeAHostileFrameStillGoOut) {
    GatheringStrSocket socket;
    socket.SetMaxTextLength(100);
    std::unique_ptr<ScriptedPeer> link = LinkPeer(socket, transport());
    ScriptedPeer& peer = *link;
    // The third frame claims 101 bytes, one over the limit, and really sends them, so it is
    // refused for its length and not for being incomplete.
    peer.SendBytes(Frame("a") + Frame("b") + Prefix(101) + std::string(101, 'x'));
    ASSERT_TRUE(RunLoopUntil([&] { return !socket.closes.empty(); }));
    EXPECT_EQ(socket.closes, std::vector<int>{EMSGSIZE});
    // The socket closes because of the bad frame while four answers are still held. They must be
    // written before the connection ends, or the peer would miss replies to texts that were
    // accepted.
    EXPECT_EQ(peer.ReadAll(1000),
              (std::vector<CString>{"/first a", "/second a", "/first b", "/second b"}));
    EXPECT_TRUE(peer.SawEndOfStream());
}

TEST_P(FramingGather, TheBoundRefusesOnlyWhatTheSocketCannotTake) {
    Connection c(transport());
    constexpr size_t kQueue = 8 * 1024;
    c.socket.SetMaxSendQueue(kQueue);
    c.socket.HoldWrites();
    // Five times the bound, which the socket takes: gathered texts go out when the bound is met.
    std::vector<CString> accepted;
    // A frame takes 1005 or 1006 bytes, so eight of them, about 8048, fit into 8192 and a ninth
    // does not. The gathered texts therefore go out in a few writes, far fewer than 40, and none
    // is refused.
    for (int i = 0; i < 40; ++i) {
        accepted.emplace_back(std::to_string(i) + std::string(1000, '.'));
        ASSERT_EQ(c.socket.SendString(accepted.back()), 0u) << "text " << i;
        ASSERT_LE(c.socket.GetSendQueueSize(), kQueue);
    }
    EXPECT_GT(c.socket.GetWriteCount(), 0u);
    EXPECT_LT(c.socket.GetWriteCount(), 8u);
    // A peer that does not read: the socket fills, then the queue, then a text is refused whole.
    DWORD result = 0;
    for (int i = 0; i < 10000 && result == 0; ++i) {
        const CString text(std::string(2 * 1024, static_cast<char>('a' + i % 26)));
        const size_t queuedBefore = c.socket.GetSendQueueSize();
        result = c.socket.SendString(text);
        if (result == 0) {
            accepted.push_back(text);
        } else {
            // Even under a hold, a refused text must not change what is already queued.
            EXPECT_EQ(c.socket.GetSendQueueSize(), queuedBefore);
        }
    }
    ASSERT_EQ(result, static_cast<DWORD>(ENOBUFS));
    EXPECT_LE(c.socket.GetSendQueueSize(), kQueue);
    // Releasing gives 0 although the peer has read nothing and texts still wait. A full socket is
    // no error, and the loop sends the rest once the peer reads.
    EXPECT_EQ(c.socket.ReleaseWrites(), 0u);

    std::vector<CString> received;
    ASSERT_TRUE(RunLoopReceiving(*c.peer, received, accepted.size()));
    EXPECT_EQ(received, accepted);
    EXPECT_EQ(c.socket.GetSendQueueSize(), 0u);
}

}  // namespace
