// Network efficiency: a real loopback TCP stream into the library's framed socket, against a bare
// length-prefix reassembler reading the same stream in the same run. Texts per second at one
// text per write is the writer thread's pace (a write per text costs more than reading it), so
// the receiving thread's own CPU time per text is the figure that compares the readers; reads
// per received text and writes per sent text.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

constexpr int kTextsPerRound = 16384;

void Check(bool ok) {
    if (!ok) {
        std::perror("network benchmark");
        std::abort();
    }
}

// A connected pair of TCP sockets over 127.0.0.1: first is the receiver, second the writer.
std::pair<int, int> LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    Check(::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0);
    Check(::listen(listener, 1) == 0);
    Check(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
    Check(::connect(writer, reinterpret_cast<sockaddr*>(&address), length) == 0);
    const int receiver = ::accept(listener, nullptr, nullptr);
    Check(receiver >= 0);
    ::close(listener);
    const int on = 1;
    ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {receiver, writer};
}

// The framed stream of a round: the common events, one after the other, routed to one caller.
std::string RoundStream() {
    std::vector<CString> texts;
    for (const CString& event : CommonEventMix()) {
        texts.push_back(LoggedInRoom::Routed(0, event));
    }
    std::string stream;
    for (int i = 0; i < kTextsPerRound; ++i) {
        const std::string& body = texts[static_cast<size_t>(i) % texts.size()].Str();
        const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
        stream.append(reinterpret_cast<const char*>(&length), 4);
        stream += body;
    }
    return stream;
}

// Writes the stream with one write per `batch` texts.
void WriteStream(int fd, const std::string& stream, int batch) {
    size_t offset = 0;
    int texts = 0;
    while (offset < stream.size()) {
        size_t end = offset;
        for (int i = 0; i < batch && end < stream.size(); ++i, ++texts) {
            uint32_t length;
            std::memcpy(&length, stream.data() + end, 4);
            end += 4 + ntohl(length);
        }
        while (offset < end) {
            const ssize_t written = ::write(fd, stream.data() + offset, end - offset);
            Check(written > 0);
            offset += static_cast<size_t>(written);
        }
    }
}

// The library's framed socket; counts the texts it is handed.
class CountingSocket : public CStrSocket {
public:
    DWORD OnProcess(const CString& text) override {
        ++texts;
        bytes += static_cast<size_t>(text.GetLength());
        return 0;
    }
    long texts = 0;
    size_t bytes = 0;
};

void NetLibrary(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    const std::string stream = RoundStream();
    auto [receiver, writer] = LoopbackPair();
    CountingSocket socket;
    socket.Attach(receiver);
    CEventLoop& loop = CEventLoop::Current();
    uint64_t reads = 0;
    uint64_t allocations = 0;
    double cpu = 0;
    // One round of the stream; adds its reads, this thread's allocations and CPU time to the
    // totals.
    const auto round = [&](uint64_t& roundReads, uint64_t& roundAllocations, double& roundCpu) {
        std::thread peer(WriteStream, writer, std::cref(stream), batch);
        const long target = socket.texts + kTextsPerRound;
        const uint64_t readsBefore = socket.GetReadCount();
        const uint64_t allocationsBefore = ThreadAllocations();
        const double cpuBefore = ThreadCpuSeconds();
        while (socket.texts < target) {
            loop.RunOnce(-1);
        }
        roundCpu += ThreadCpuSeconds() - cpuBefore;
        roundAllocations += ThreadAllocations() - allocationsBefore;
        roundReads += socket.GetReadCount() - readsBefore;
        peer.join();
    };
    // The first round grows the receive buffer to its working size; steady state comes after.
    uint64_t warmUpReads = 0;
    uint64_t warmUpAllocations = 0;
    double warmUpCpu = 0;
    round(warmUpReads, warmUpAllocations, warmUpCpu);
    for (auto _ : state) {
        round(reads, allocations, cpu);
    }
    const double texts = static_cast<double>(state.iterations()) * kTextsPerRound;
    state.counters["texts_per_s"] = benchmark::Counter(texts, benchmark::Counter::kIsRate);
    state.counters["reads_per_text"] = static_cast<double>(reads) / texts;
    state.counters["allocs_per_text"] = static_cast<double>(allocations) / texts;
    state.counters["receiver_cpu_ns_per_text"] = cpu * 1e9 / texts;
    ::close(writer);
}
BENCHMARK(NetLibrary)->Arg(1)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the stream with blocking reads into one buffer and cuts the frames out of it: the least
// any receiver must do.
void NetBareReassembler(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    const std::string stream = RoundStream();
    auto [receiver, writer] = LoopbackPair();
    std::vector<char> buffer(64 * 1024 + 4);
    size_t filled = 0;
    uint64_t reads = 0;
    size_t bytes = 0;
    double cpu = 0;
    for (auto _ : state) {
        std::thread peer(WriteStream, writer, std::cref(stream), batch);
        const double cpuBefore = ThreadCpuSeconds();
        long texts = 0;
        while (texts < kTextsPerRound) {
            const ssize_t got = ::read(receiver, buffer.data() + filled, buffer.size() - filled);
            Check(got > 0);
            ++reads;
            filled += static_cast<size_t>(got);
            size_t at = 0;
            while (filled - at >= 4) {
                uint32_t length;
                std::memcpy(&length, buffer.data() + at, 4);
                length = ntohl(length);
                if (filled - at - 4 < length) {
                    break;
                }
                bytes += length;
                benchmark::DoNotOptimize(buffer.data() + at + 4);
                at += 4 + length;
                ++texts;
            }
            std::memmove(buffer.data(), buffer.data() + at, filled - at);
            filled -= at;
        }
        cpu += ThreadCpuSeconds() - cpuBefore;
        peer.join();
    }
    benchmark::DoNotOptimize(bytes);
    const double texts = static_cast<double>(state.iterations()) * kTextsPerRound;
    state.counters["texts_per_s"] = benchmark::Counter(texts, benchmark::Counter::kIsRate);
    state.counters["reads_per_text"] = static_cast<double>(reads) / texts;
    state.counters["receiver_cpu_ns_per_text"] = cpu * 1e9 / texts;
    ::close(receiver);
    ::close(writer);
}
BENCHMARK(NetBareReassembler)->Arg(1)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// The whole stack: the same stream routed by a caller socket to a logged-in caller.
void NetCallerStack(benchmark::State& state) {
    const int batch = static_cast<int>(state.range(0));
    const std::string stream = RoundStream();
    auto [receiver, writer] = LoopbackPair();
    LoggedInRoom room(1);
    // The room's connection gives way to the loopback one.
    RoomSocket& socket = room.socket();
    ::close(socket.Detach());
    socket.Attach(receiver);
    SilentWindow& window = room.window();
    CEventLoop& loop = CEventLoop::Current();
    uint64_t reads = 0;
    for (auto _ : state) {
        std::thread peer(WriteStream, writer, std::cref(stream), batch);
        const long target = window.texts + kTextsPerRound;
        const uint64_t readsBefore = socket.GetReadCount();
        while (window.texts < target) {
            loop.RunOnce(-1);
        }
        reads += socket.GetReadCount() - readsBefore;
        peer.join();
    }
    const double texts = static_cast<double>(state.iterations()) * kTextsPerRound;
    state.counters["texts_per_s"] = benchmark::Counter(texts, benchmark::Counter::kIsRate);
    state.counters["reads_per_text"] = static_cast<double>(reads) / texts;
    ::close(writer);
}
BENCHMARK(NetCallerStack)->Arg(1)->Arg(256)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writes per text that the library sends, through the caller's single door.
void NetSend(benchmark::State& state) {
    auto [receiver, writer] = LoopbackPair();
    CPtrList callers;
    SilentWindow window;
    auto* caller = new CCaller(&window, RoomAddress(0));
    callers.AddTail(caller);
    auto* socket = new CCallerSocket(&callers);
    socket->Attach(writer);
    std::thread drain([fd = receiver] {
        std::vector<char> buffer(64 * 1024);
        while (::read(fd, buffer.data(), buffer.size()) > 0) {
        }
    });
    const uint64_t writesBefore = socket->GetWriteCount();
    long sent = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(caller->SendString("/Cmd GetMessage/Style LoginInfo"));
        ++sent;
    }
    state.counters["writes_per_text"] =
        static_cast<double>(socket->GetWriteCount() - writesBefore) / static_cast<double>(sent);
    caller->Release();
    delete socket;
    drain.join();
    ::close(receiver);
}
BENCHMARK(NetSend);

}  // namespace
