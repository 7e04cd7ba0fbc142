/*
 * Replaces the global operator new and delete to count heap allocations per thread, and builds
 * what the benchmarks run on. Canned event texts log a room of callers in over a socketpair, with
 * no server behind it, and then serve as the load to measure. The ids in those texts are shared
 * between the login, the queue lists and the event mix, so a change to one has to be carried
 * through the others. Other helpers read a thread's CPU time, pin threads to a core and start the
 * server before the board that connects to it.
 */
#include "BenchSupport.h"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <sstream>
#include <string>

namespace {

// One counter per thread needs no lock. Only requests are counted, so a measurement is the
// difference between two readings and frees do not lower it.
thread_local uint64_t t_allocations = 0;

// Allocation and release stay out of line so that the compiler does not pair an inlined malloc
// with an inlined free across the replaced operators.
__attribute__((noinline)) void* Allocate(size_t size) noexcept {
    ++t_allocations;
    // malloc(0) may return null, which operator new would report as bad_alloc; asking for one byte
    // avoids that.
    return std::malloc(size == 0 ? 1 : size);
}

__attribute__((noinline)) void Free(void* memory) noexcept {
    std::free(memory);
}

const char kDesk[] = "/Name \xD2\xBB\xD5\xEF\xCA\xD2/CallName Room One/LcdAddr 31/QueueIds A01|A02";

// A01 starts with clients 0007 and 0008, A02 with 0042, and A03 empty. A hex escape takes in every
// hex digit after it, so each name must be followed by a character such as a slash or backtick.
const char kQueues[] =
    "/Data Queues/`QueueData`/Id A01/Name \xC4\xDA\xBF\xC6`qClient`/Id 0007/Name \xC0\xEE\xCB\xC4"
    "`qClient`/Id 0008/Name \xCD\xF5\xCE\xE5`qData`/Id A02/Name \xCD\xE2\xBF\xC6`qClient`/Id 0042"
    "/Name \xD5\xC5\xC8\xFD`qData`/Id A03/Name \xD1\xDB\xBF\xC6";

}  // namespace

void* operator new(size_t size) {
    void* memory = Allocate(size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}
void* operator new[](size_t size) {
    // Goes through the scalar form, so an array counts as one allocation.
    return operator new(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return Allocate(size);
}
void operator delete(void* memory) noexcept {
    Free(memory);
}
void operator delete[](void* memory) noexcept {
    Free(memory);
}
void operator delete(void* memory, size_t) noexcept {
    Free(memory);
}
void operator delete[](void* memory, size_t) noexcept {
    Free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    Free(memory);
}

uint64_t ThreadAllocations() {
    return t_allocations;
}

const char kWorkerId[] = "1001";

CString RoomAddress(int index) {
    return FormatString("%04d", index + 1);
}

CString TransferItemEvent() {
    return "/Data TransferItem/OldQueueId A01/NewQueueId A02/NewPos -1/QClientsCount 12"
           "/QClientId 0042/OldQueueName \xC4\xDA\xBF\xC6\xD2\xBB\xD5\xEF\xCA\xD2"
           "/NewQueueName \xCD\xE2\xBF\xC6\xB6\xFE\xD5\xEF\xCA\xD2`QClientData`/Id 0042"
           "/Name \xD5\xC5\xC8\xFD\xB7\xE1/State 0/NextQueueId A03/NextQueues A03,A04"
           "/LastQueueId A01";
}

// Client 0900 is in the worker's own list because LoggedInRoom puts it there, and 0042 already
// stands in A02, where the transfer sends it.
std::vector<CString> CommonEventMix() {
    return {
        "/Data WaitCount/AllQueue A01,12`|`A02,7`|`A03,30",
        TransferItemEvent(),
        "/Data QClientState/QueueId A01/QClientId 0008/State 2",
        "/Data CallMsg/QClientsCount 12",
        FormatString("/Data MoveQClient/QueueId %s/QClientId 0900/NewPos 0", kWorkerId),
    };
}

LoggedInRoom::LoggedInRoom(int count) {
    SetSleeper([](DWORD) {});
    for (int i = 0; i < count; ++i) {
        m_callers.AddTail(new CCaller(&m_window, RoomAddress(i)));
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
        std::abort();
    }
    // Room enough for every command the log-ins send, which nobody reads.
    const int buffer = 4 << 20;
    ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    // The far end stays open for the room's life, since sending to a closed peer would fail.
    m_peer = pair[1];
    m_socket = new RoomSocket(&m_callers);
    m_socket->Attach(pair[0]);
    const CString worker = FormatString(
        "/Id %s/Name \xC0\xEE\xD2\xBD\xC9\xFA/Password pw/QueueIds A01,A02", kWorkerId);
    for (int i = 0; i < count; ++i) {
        // The CString around kDesk makes the sum a string operation; two character arrays cannot
        // be added.
        m_socket->OnProcess(Routed(i, "/Data Login/`login`" + CString(kDesk) + "`login`" + worker));
        m_socket->OnProcess(Routed(i, kQueues));
        // Naming the worker's id as the new queue puts client 0900 in the worker's own list.
        m_socket->OnProcess(
            Routed(i, FormatString("/Data TransferItem/OldQueueId A01/NewQueueId %s/NewPos -1"
                                   "/QClientsCount 12/QClientId 0900`QClientData`/Id 0900"
                                   "/Name \xD5\xD4\xC1\xF9/LastQueueId A01",
                                   kWorkerId)));
    }
    SetSleeper(nullptr);
}

LoggedInRoom::~LoggedInRoom() {
    // Each caller leaves the list before its release, so the socket, which was given this list,
    // finds it empty when deleted.
    while (!m_callers.IsEmpty()) {
        static_cast<CCaller*>(m_callers.RemoveHead())->Release();
    }
    delete m_socket;
    ::close(m_peer);
}

CCaller& LoggedInRoom::caller(int index) {
    return *static_cast<CCaller*>(m_callers.GetAt(m_callers.FindIndex(index)));
}

CString LoggedInRoom::Routed(int index, const CString& event) {
    // Index 0 with "/Data CallMsg" gives "/CallerAddr 0001 /Data CallMsg".
    return "/CallerAddr " + RoomAddress(index) + " " + event;
}

void BenchFailed(const char* benchmark, const std::string& what) {
    std::fprintf(stderr, "%s benchmark: %s\n", benchmark, what.c_str());
    std::abort();
}

double ThreadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

ScopedPin::ScopedPin() {
    cpu_set_t saved;
    m_cpu = sched_getcpu();
    // On an early return m_pinned stays false, so the destructor leaves the affinity alone, though
    // m_cpu may already hold a valid CPU.
    if (m_cpu < 0 || sched_getaffinity(0, sizeof saved, &saved) != 0) {
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(m_cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        return;
    }
    m_saved.resize(sizeof saved);
    std::memcpy(m_saved.data(), &saved, sizeof saved);
    m_pinned = true;
}

ScopedPin::~ScopedPin() {
    if (m_pinned) {
        cpu_set_t saved;
        std::memcpy(&saved, m_saved.data(), sizeof saved);
        // Pid 0 means the calling thread, so the object must be destroyed on the thread that made
        // it.
        sched_setaffinity(0, sizeof saved, &saved);
    }
}

bool PinProcess(pid_t pid, int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    std::error_code error;
    bool any = false;
    // Threads it starts later inherit the pin of the thread that starts them.
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (sched_setaffinity(tid, sizeof one, &one) != 0) {
            // Threads pinned before the failure stay pinned.
            return false;
        }
        any = true;
    }
    // Still false if the task directory could not be opened, as for a process that is gone.
    return any;
}

void StartServerAndBoard(const char* benchmark, CServerProcess& server,
                         const std::vector<std::string>& serverArgs, CServerProcess& board,
                         const std::string& boardConfig) {
#if defined(VARNET_QSERVER_PATH) && defined(VARNET_BOARD_PATH)
    // Port 0 lets the system choose a free port, which the board is then given through
    // server.Port().
    std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
    args.insert(args.end(), serverArgs.begin(), serverArgs.end());
    std::string error;
    if (!server.Start(VARNET_QSERVER_PATH, args, 10000, error)) {
        BenchFailed(benchmark, error);
    }
    if (!board.Start(VARNET_BOARD_PATH,
                     {"--config", boardConfig, "--server",
                      "127.0.0.1:" + std::to_string(server.Port()), "--bind", "127.0.0.1:0"},
                     10000, error)) {
        BenchFailed(benchmark, error);
    }
#else
    (void)server, (void)serverArgs, (void)board, (void)boardConfig;
    BenchFailed(benchmark, "the server and the board are not built");
#endif
}
