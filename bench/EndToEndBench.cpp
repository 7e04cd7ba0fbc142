// A call's round trip through the real varnet-qserver process over loopback TCP: the Call command
// out, the server's "TransferItem" in, the announcement composed and handed to the host window
// (NotifyMedia). The baseline, in the same run, is a bare framed ping-pong over a loopback TCP
// connection to an echo peer: the least any request and answer over that connection costs.
// EndToEndCallOverTls is the same call with the desk's connection over TLS (a certificate of an
// authority made at start), against the plain call of the same run.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "ProcessStats.h"
#include "ServerProcess.h"
#include "support/PostgresInstance.h"
#include "support/TestPki.h"
#ifdef VARNET_QSERVER_PATH
#include "config/Config.h"
#endif

namespace {

// Tickets issued, outside the timed region, whenever the caller's queues ran empty.
constexpr long kTicketsPerRefill = 1000;

void Fail(const std::string& what) {
    std::fprintf(stderr, "end-to-end benchmark: %s\n", what.c_str());
    std::abort();
}

void RunLoopUntil(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            Fail(std::string("timed out waiting for ") + what);
        }
        CEventLoop::Current().RunOnce(100);
    }
}

// The host window of a desk: takes the announcements handed to it and counts them, and counts
// the server's answers to tickets.
class DeskWindow : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == NotifyMedia) {
            delete reinterpret_cast<CMediaMsg*>(lParam);
            ++announcements;
        } else if (message == NotifyRawText) {
            // A received event is shown as its payload: " /Data <kind>...".
            const std::string_view text(reinterpret_cast<const char*>(lParam), wParam);
            events += text.rfind(" /Data ", 0) == 0 ? 1 : 0;
            tickets += text.rfind(" /Data Ticket", 0) == 0 ? 1 : 0;
            kioskLogins += text.rfind(" /Data KioskLogin", 0) == 0 ? 1 : 0;
        } else if (message == NotifyCallerEvent) {
            logins += wParam == CALLER_EVENT_QUEUES ? 1 : 0;
        }
        return 0;
    }
    long announcements = 0;
    long events = 0;
    long tickets = 0;
    long kioskLogins = 0;
    long logins = 0;
};

#ifdef VARNET_QSERVER_PATH
// The call's round trip, over TLS when tls is set; database: the server's --db (empty: a file
// of its own).
void RunEndToEndCall(benchmark::State& state, bool tls, const std::string& database = "") {
    // The desk, the server (a child inherits the pin) and the answer share one core.
    const ScopedPin pin;
    // The sample clinic, with its kiosk's and queues' ticket rates raised: the refills issue a
    // thousand tickets at a time.
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    char configPath[] = "/tmp/varnet-bench-XXXXXX";
    const int configFd = mkstemp(configPath);
    const std::string json = qserver::FormatConfig(config);
    if (configFd < 0 ||
        write(configFd, json.data(), json.size()) != static_cast<ssize_t>(json.size())) {
        Fail("cannot write the configuration");
    }
    close(configFd);
    // A database file, as a clinic runs it (WAL; docs/performance.md), unless one is given.
    std::string databasePath = database;
    if (databasePath.empty()) {
        char pattern[] = "/tmp/varnet-bench-db-XXXXXX";
        const int databaseFd = mkstemp(pattern);
        if (databaseFd < 0) {
            Fail("cannot make the database file");
        }
        close(databaseFd);
        unlink(pattern);  // the server makes it
        databasePath = pattern;
    }
    // The sample clinic's workers, with its demo passwords.
    std::vector<std::string> args = {
        "--listen",   "127.0.0.1:0",           "--config", configPath, "--db",
        databasePath, "--allow-demo-passwords"};
    if (tls) {
        const TlsServerOptions& files = TestPki::Shared().SharedServer();
        args.insert(args.end(),
                    {"--tls-cert", files.certFile, "--tls-key", files.keyFile, "--tls-only"});
    }
    CServerProcess server;
    std::string error;
    const bool started = server.Start(VARNET_QSERVER_PATH, args, 10000, error);
    unlink(configPath);
    if (!started) {
        Fail(error);
    }
    DeskWindow window;
    CPtrList callers;
    auto* caller = new CCaller(&window, "0101");
    callers.AddTail(caller);
    auto* socket = new CCallerSocket(&callers);
    if (tls && !socket->SetTls(TestPki::Shared().ClientOptions("127.0.0.1"))) {
        Fail(socket->GetTlsError());
    }
    if (!socket->Create() || !socket->Connect("127.0.0.1", static_cast<UINT>(server.Port()))) {
        Fail("cannot connect to the server");
    }
    RunLoopUntil([&] { return socket->IsConnect() != 0; }, "the connection");
    if (tls != (socket->IsTls() != 0)) {
        Fail("the connection is not what was asked for");
    }
    caller->Login("1001", "demo1001", "Doctor");
    RunLoopUntil([&] { return window.logins > 0; }, "the log-in");
    caller->SendString("/Cmd KioskLogin /KioskId K01 /Secret demoK01");  // the tickets' rights
    // Its secret is checked off the server's loop; the caller's texts meanwhile would wait (64 at
    // most, the rest refused), so the tickets go out once it is answered.
    RunLoopUntil([&] { return window.kioskLogins > 0; }, "the kiosk's log-in");

    const pid_t serverPid = server.Pid();
    long waiting = 0;
    // The server's CPU time spent on tickets, left out of its time per call.
    double refillCpu = 0;
    long refillEvents = 0;
    auto refill = [&] {
        const double cpuBefore = ProcessCpuSeconds(serverPid);
        const long eventsBefore = window.events;
        const long answered = window.tickets + kTicketsPerRefill;
        for (long i = 0; i < kTicketsPerRefill; ++i) {
            caller->SendString("/Cmd AddClient /QueueId 01 /Name Visitor");
        }
        RunLoopUntil([&] { return window.tickets >= answered; }, "the tickets");
        // The counts that follow every ticket, so that they do not fall into the timed region.
        while (CEventLoop::Current().RunOnce(20) > 0) {
        }
        waiting += kTicketsPerRefill;
        refillCpu += ProcessCpuSeconds(serverPid) - cpuBefore;
        refillEvents += window.events - eventsBefore;
    };
    refill();
    refillCpu = 0;
    refillEvents = 0;
    const double cpuBefore = ProcessCpuSeconds(serverPid);
    const long eventsBefore = window.events;
    for (auto _ : state) {
        if (waiting == 0) {
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
        // The current client, never begun, is finished; the next waiting one is called.
        const long announced = window.announcements + 1;
        caller->Call("", "", TRUE);
        RunLoopUntil([&] { return window.announcements >= announced; }, "the announcement");
        --waiting;
    }
    const double calls = static_cast<double>(state.iterations());
    state.counters["calls_per_s"] = benchmark::Counter(calls, benchmark::Counter::kIsRate);
    state.counters["events_per_call"] =
        static_cast<double>(window.events - eventsBefore - refillEvents) / calls;
    state.counters["server_cpu_us_per_call"] =
        (ProcessCpuSeconds(serverPid) - cpuBefore - refillCpu) * 1e6 / calls;
    state.counters["pinned"] = pin.Pinned() ? 1 : 0;
    caller->LogOff();
    delete socket;
    server.Stop(3000);
    for (const std::string suffix : {"", "-wal", "-shm", ".lock"}) {
        if (database.empty()) {  // the file made here
            unlink((databasePath + suffix).c_str());
        }
    }
}

void EndToEndCall(benchmark::State& state) {
    RunEndToEndCall(state, false);
}
BENCHMARK(EndToEndCall)->UseRealTime()->Unit(benchmark::kMicrosecond);

void EndToEndCallOverTls(benchmark::State& state) {
    RunEndToEndCall(state, true);
}
BENCHMARK(EndToEndCallOverTls)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same call with the server on PostgreSQL over a Unix socket (a server of the benchmark's
// own), against EndToEndCall on SQLite in memory: the cost of the store that can fail over.
void EndToEndCallOnPostgres(benchmark::State& state) {
    const std::string database = PostgresInstance::Shared().NewDatabase();
    if (database.empty()) {
        Fail(PostgresInstance::Shared().Error());
    }
    RunEndToEndCall(state, false, database);
}
BENCHMARK(EndToEndCallOnPostgres)->UseRealTime()->Unit(benchmark::kMicrosecond);
#endif

void Check(bool ok, const char* what) {
    if (!ok) {
        std::perror(what);
        std::abort();
    }
}

bool ReadFully(int fd, char* data, size_t size) {
    while (size > 0) {
        const ssize_t got = ::read(fd, data, size);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFully(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Reads one length-prefixed frame into frame (prefix included); false at the end of the stream.
bool ReadFrame(int fd, std::vector<char>& frame) {
    frame.resize(4);
    if (!ReadFully(fd, frame.data(), 4)) {
        return false;
    }
    uint32_t length;
    std::memcpy(&length, frame.data(), 4);
    frame.resize(4 + ntohl(length));
    return ReadFully(fd, frame.data() + 4, frame.size() - 4);
}

// A peer thread on a listening loopback port that sends every frame of its one connection back,
// `copies` times, each copy with a write of its own.
class EchoPeer {
public:
    explicit EchoPeer(int copies) : m_copies(copies) {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        Check(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) == 0, "bind");
        Check(::listen(m_listener, 1) == 0, "listen");
        Check(::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) == 0,
              "getsockname");
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Echo(); });
    }
    ~EchoPeer() {
        m_thread.join();
        ::close(m_listener);
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

    uint16_t port() const { return m_port; }

private:
    void Echo() {
        const int connection = ::accept(m_listener, nullptr, nullptr);
        Check(connection >= 0, "accept");
        const int on = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::vector<char> frame;
        bool open = true;
        while (open && ReadFrame(connection, frame)) {
            for (int i = 0; i < m_copies && open; ++i) {
                open = WriteFully(connection, frame.data(), frame.size());
            }
        }
        ::close(connection);
    }

    const int m_copies;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// Every iteration writes the framed Call command and reads its echoes, with blocking calls. One
// echo is the baseline; four, as many frames as the server answers a call with, shows what they
// would cost written one by one (the server writes them together).
void BareFramedPingPong(benchmark::State& state) {
    // Both ends on one core, as the call's round trip runs: the echo thread inherits the pin.
    const ScopedPin pin;
    const int copies = static_cast<int>(state.range(0));
    EchoPeer peer(copies);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(peer.port());
    Check(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "connect");
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::string body = "/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done TRUE";
    std::vector<char> request(4);
    const uint32_t length = htonl(static_cast<uint32_t>(body.size()));
    std::memcpy(request.data(), &length, 4);
    request.insert(request.end(), body.begin(), body.end());
    std::vector<char> answer;
    for (auto _ : state) {
        Check(WriteFully(fd, request.data(), request.size()), "write");
        for (int i = 0; i < copies; ++i) {
            Check(ReadFrame(fd, answer), "read");
        }
        benchmark::DoNotOptimize(answer.data());
    }
    state.counters["pinned"] = pin.Pinned() ? 1 : 0;
    ::close(fd);
}
BENCHMARK(BareFramedPingPong)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
