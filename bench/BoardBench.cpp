// The hall board's fan-out: one varnet-board process with 200 open board pages (event stream
// clients over loopback), the time from a desk's call to the call event reaching every page, and
// as the baseline, in the same run, the time the same call takes to reach a plain library host
// (a virtual caller watching the same queues, in this process). Also the board's resident memory
// per open page. Calls are spaced by the board's hold time, so that each one is announced at
// once (what is measured is the path, not the queue of announcements).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "ProcessStats.h"
#include "ServerProcess.h"
#include "varnet.h"

#if defined(VARNET_QSERVER_PATH) && defined(VARNET_BOARD_PATH)
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPages = 200;
constexpr int kCalls = 25;
constexpr int kHoldMs = 1600;  // longer than the board's hold of a call (its minimum and audio)

void Fail(const std::string& what) {
    std::fprintf(stderr, "board benchmark: %s\n", what.c_str());
    std::abort();
}

bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        CEventLoop::Current().RunOnce(5);
    }
    return true;
}

// The host window of the plain library host and of the desk: the time of the last announcement.
class TimingWindow : public CWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        if (message == NotifyMedia) {
            delete reinterpret_cast<CMediaMsg*>(lParam);
            lastMedia = Clock::now();
            ++announcements;
        } else if (message == NotifyCallerEvent && wParam == CALLER_EVENT_QUEUES) {
            ++queueLists;
        } else if (message == NotifyRawText) {
            const std::string text(reinterpret_cast<const char*>(lParam), wParam);
            tickets += text.rfind(" /Data Ticket", 0) == 0 ? 1 : 0;
        }
        return 0;
    }
    Clock::time_point lastMedia;
    long announcements = 0;
    long queueLists = 0;
    long tickets = 0;
};

// One open board page: an event stream read as it arrives, on the loop.
struct Page {
    int fd = -1;
    UINT watch = 0;
    std::string seen;
    bool got = false;
    Clock::time_point at;
};

double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(rank, values.size() - 1)];
}

void BoardFanOut(benchmark::State& state) {
    char dir[] = "/tmp/varnet-board-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        Fail("no temporary directory");
    }
    const std::string folder = dir;
    std::ofstream(folder + "/board.pw") << "demo9002\n";
    std::ofstream(folder + "/board.json")
        << R"({"minDisplaySeconds": 0.5, "chime": false, "sentence": "{ticket}", "maxPages": 400,)"
        << R"( "displays": [{"id": "hall", "address": "0901", "workerId": "9002",)"
        << R"( "passwordFile": "board.pw"}]})";

    CServerProcess server;
    CServerProcess board;
    StartServerAndBoard("board", server, {}, board, folder + "/board.json");

    // The plain library host watching the queues, and the desk that calls, on connections of
    // their own.
    TimingWindow hallWindow;
    TimingWindow deskWindow;
    CPtrList hallCallers;
    CPtrList deskCallers;
    auto* hall = new CCaller(&hallWindow, "0900");
    hall->SetVirtual(TRUE);
    hallCallers.AddTail(hall);
    auto* desk = new CCaller(&deskWindow, "0101");
    deskCallers.AddTail(desk);
    auto* hallSocket = new CCallerSocket(&hallCallers);
    auto* deskSocket = new CCallerSocket(&deskCallers);
    for (CCallerSocket* socket : {hallSocket, deskSocket}) {
        if (!socket->Create() || !socket->Connect("127.0.0.1", static_cast<UINT>(server.Port()))) {
            Fail("cannot connect to the server");
        }
    }
    if (!RunUntil([&] { return hallSocket->IsConnect() && deskSocket->IsConnect(); }, 5000)) {
        Fail("no connection to the server");
    }
    hall->Login("9001", "demo9001", "Display");
    desk->Login("1001", "demo1001", "Doctor");
    if (!RunUntil([&] { return hallWindow.queueLists > 0 && deskWindow.queueLists > 0; }, 5000)) {
        Fail("the log-ins");
    }
    // Tickets come only from a kiosk that logged in (docs/protocol.md): the desk logs in as the
    // hall's kiosk too; its secret is checked off the loop before the first ticket is asked.
    desk->SendString("/Cmd KioskLogin /KioskId K01 /Secret demoK01");
    RunUntil([] { return false; }, 500);  // the board logs in too, the kiosk's check ends
    const long before = ResidentKiB(board.Pid());

    std::vector<Page> pages(kPages);
    for (Page& page : pages) {
        page.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // 200 pages are 200 screens and phones: from 40 loopback addresses, five each (the board
        // keeps at most 8 pages per address).
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 0x0400 + 1 + (&page - pages.data()) / 5);
        if (::bind(page.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            Fail("a page cannot take its address");
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(board.Port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(page.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            Fail("a page cannot connect to the board");
        }
        const std::string request = "GET /events/board/hall HTTP/1.1\r\nHost: bench\r\n\r\n";
        if (::send(page.fd, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
            Fail("a page cannot ask for its stream");
        }
        ::fcntl(page.fd, F_SETFL, O_NONBLOCK);
        Page* self = &page;
        page.watch = CEventLoop::Current().WatchDescriptor(page.fd, [self] {
            char buffer[16384];
            ssize_t n;
            while ((n = ::recv(self->fd, buffer, sizeof buffer, 0)) > 0) {
                self->seen.append(buffer, static_cast<size_t>(n));
            }
        });
    }
    if (!RunUntil(
            [&] {
                return std::all_of(pages.begin(), pages.end(), [](const Page& p) {
                    return p.seen.find("event: state") != std::string::npos;
                });
            },
            10000)) {
        Fail("not every page got its first state");
    }
    RunUntil([] { return false; }, 300);
    const long after = ResidentKiB(board.Pid());

    std::vector<double> libraryMs;
    std::vector<double> everyPageMs;
    std::vector<double> pageMs;
    for (auto _ : state) {
        for (int call = 0; call < kCalls; ++call) {
            const long tickets = deskWindow.tickets;
            desk->SendString("/Cmd AddClient /QueueId 01 /Name Visitor");
            if (!RunUntil([&] { return deskWindow.tickets > tickets; }, 5000)) {
                Fail("a ticket was not given");
            }
            RunUntil([] { return false; }, 50);  // the counts that follow the ticket
            for (Page& page : pages) {
                page.seen.clear();
                page.got = false;
            }
            const long heard = hallWindow.announcements;
            const auto start = Clock::now();
            desk->Call("", "", TRUE);
            const bool done = RunUntil(
                [&] {
                    bool all = true;
                    for (Page& page : pages) {
                        if (!page.got && page.seen.find("event: call") != std::string::npos) {
                            page.got = true;
                            page.at = Clock::now();
                        }
                        all = all && page.got;
                    }
                    return all && hallWindow.announcements > heard;
                },
                5000);
            if (!done) {
                Fail("a call did not reach every page and the library host");
            }
            auto ms = [&](Clock::time_point t) {
                return std::chrono::duration<double, std::milli>(t - start).count();
            };
            libraryMs.push_back(ms(hallWindow.lastMedia));
            double last = 0;
            for (const Page& page : pages) {
                pageMs.push_back(ms(page.at));
                last = std::max(last, ms(page.at));
            }
            everyPageMs.push_back(last);
            RunUntil([] { return false; }, kHoldMs);
        }
    }
    state.counters["every_page_p50_ms"] = Percentile(everyPageMs, 0.5);
    state.counters["every_page_p99_ms"] = Percentile(everyPageMs, 0.99);
    state.counters["page_p50_ms"] = Percentile(pageMs, 0.5);
    state.counters["page_p99_ms"] = Percentile(pageMs, 0.99);
    state.counters["library_p50_ms"] = Percentile(libraryMs, 0.5);
    state.counters["library_p99_ms"] = Percentile(libraryMs, 0.99);
    state.counters["ratio_p50"] = Percentile(everyPageMs, 0.5) / Percentile(libraryMs, 0.5);
    state.counters["ratio_p99"] = Percentile(everyPageMs, 0.99) / Percentile(libraryMs, 0.99);
    state.counters["kib_per_page"] = static_cast<double>(after - before) / kPages;

    for (Page& page : pages) {
        CEventLoop::Current().UnwatchDescriptor(page.watch);
        ::close(page.fd);
    }
    board.Stop(3000);
    delete hallSocket;
    delete deskSocket;
    hall->Release();
    desk->Release();
    server.Stop(3000);
    unlink((folder + "/board.json").c_str());
    unlink((folder + "/board.pw").c_str());
    rmdir(folder.c_str());
}

BENCHMARK(BoardFanOut)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
#endif
