// The hall board's cost as its kiosk's tickets grow: one varnet-board process beside the server
// (the sample clinic, its kiosk's and queues' rates raised), N tickets taken through the board's
// kiosk as a kiosk device does (POST /kiosk/ticket with the device's token) into the three
// queues its display watches. Every ticket is followed by the board for its status page, so that
// each change of the lists is one pass over them: the board's CPU per ticket (from /proc) grows
// with the tickets waiting, at most linearly. The figure: CPU per ticket over 3,000 tickets
// against over 300 (at most 12; it was about 100 when each pass looked every record up in the
// lists again).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "ProcessStats.h"
#include "ServerProcess.h"
#include "config/Config.h"

#if defined(VARNET_QSERVER_PATH) && defined(VARNET_BOARD_PATH)
namespace {

using Clock = std::chrono::steady_clock;
const char kToken[] = "bench-kiosk-device-token";

void Fail(const std::string& what) {
    std::fprintf(stderr, "board tickets benchmark: %s\n", what.c_str());
    std::abort();
}

// One request on a connection of its own; what the board answered until it closed, or until
// the first event of a stream (until) arrived.
std::string Exchange(int port, const std::string& request, const std::string& until = "") {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
        Fail("cannot reach the board");
    }
    std::string reply;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline && (until.empty() || reply.find(until) == std::string::npos)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) {
            continue;
        }
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        reply.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// A press on the kiosk: the record id of the ticket.
std::string TakeTicket(int port, int queue) {
    const std::string reply =
        Exchange(port, "POST /kiosk/ticket?queue=0" + std::to_string(queue) +
                           " HTTP/1.1\r\nHost: bench\r\nX-Varnet-Kiosk: " + kToken +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const size_t record = reply.find("\"record\":\"");
    if (reply.compare(0, 12, "HTTP/1.1 200") != 0 || record == std::string::npos) {
        Fail("a ticket was refused: " + reply.substr(0, 300));
    }
    return reply.substr(record + 10, 32);
}

// Whether the ticket's status page says it waits (the server answered it).
bool Waiting(int port, const std::string& record) {
    const std::string reply =
        Exchange(port, "GET /events/ticket/" + record + " HTTP/1.1\r\nHost: bench\r\n\r\n", "\n\n");
    return reply.find("\"state\":\"waiting\"") != std::string::npos;
}

void BoardTickets(benchmark::State& state) {
    const int tickets = static_cast<int>(state.range(0));
    char dir[] = "/tmp/varnet-board-tickets-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        Fail("no temporary directory");
    }
    const std::string folder = dir;
    qserver::Config config = qserver::SampleClinic();
    config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
    config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
    std::ofstream(folder + "/server.json") << qserver::FormatConfig(config);
    std::ofstream(folder + "/hall.pw") << "demo9001\n";
    std::ofstream(folder + "/kiosk.secret") << "demoK01\n";
    std::ofstream(folder + "/entrance.token") << kToken << "\n";
    std::ofstream(folder + "/board.json")
        << R"({"chime": false, "displays": [{"id": "hall", "address": "0900", "workerId": "9001",)"
        << R"( "passwordFile": "hall.pw"}], "kiosk": {"id": "K01", "secretFile": "kiosk.secret",)"
        << R"( "ticketsPerMinute": 1000000,)"
        << R"( "devices": [{"name": "entrance", "tokenFile": "entrance.token"}]}})";

    CServerProcess server;
    CServerProcess board;
    // The sample clinic's workers, with its demo passwords.
    StartServerAndBoard("board tickets", server,
                        {"--config", folder + "/server.json", "--allow-demo-passwords"}, board,
                        folder + "/board.json");
    // The kiosk answers once the display is live and the kiosk logged in.
    const auto ready = Clock::now() + std::chrono::seconds(10);
    while (Exchange(board.Port(),
                    std::string("GET /events/kiosk?device=") + kToken +
                        " HTTP/1.1\r\nHost: bench\r\n\r\n",
                    "\n\n")
               .find("\"connected\":true") == std::string::npos) {
        if (Clock::now() > ready) {
            Fail("the board's kiosk did not come up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the kiosk's log-in

    double cpu = 0;
    for (auto _ : state) {
        const double before = ProcessCpuSeconds(board.Pid());
        std::string last;
        for (int i = 0; i < tickets; ++i) {
            last = TakeTicket(board.Port(), 1 + i % 3);
        }
        const auto answered = Clock::now() + std::chrono::seconds(30);
        while (!Waiting(board.Port(), last)) {
            if (Clock::now() > answered) {
                Fail("the last ticket was not answered");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        cpu = ProcessCpuSeconds(board.Pid()) - before;
    }
    state.counters["board_cpu_us_per_ticket"] = cpu * 1e6 / tickets;
    board.Stop(3000);
    server.Stop(3000);
    for (const char* file :
         {"/server.json", "/hall.pw", "/kiosk.secret", "/entrance.token", "/board.json"}) {
        unlink((folder + file).c_str());
    }
    rmdir(folder.c_str());
}

BENCHMARK(BoardTickets)
    ->Arg(300)
    ->Arg(3000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
#endif
