// varnet_peer_bench: varnet-qserver beside the servers an engineer would pick for the same job,
// in one run on this machine: Redis (append-only file, appendfsync everysec and always) and a bare
// single-threaded epoll echo of our framing, the floor of any request and answer over a loopback
// connection.
//
// Every peer is started for each measurement with its own configuration in a temporary folder,
// listening on loopback, and stopped after it; the servers (and the echo thread) run pinned to
// one CPU, the clients to two others (VARNET_BENCH_CPUS="server,client,client", default "2,4,5").
// The variants alternate, in reverse order every other round, for --rounds rounds (at least 5);
// every figure is printed per round, then as the median with its range, and every ratio is taken
// within a round (the peer's figure of the same round) before its median.
//
// Two works, each from 100 clients with one request out at a time (closed loop), each client
// on a queue of its own:
// - the kiosk's: "/Cmd AddClient" (a ticket: the queue's counter, the ticket row and its
//   "arrived" event, three writes in one transaction), one answer text; against Redis's MULTI,
//   INCR, HSET, RPUSH, EXEC (three writes) pipelined in one round trip.
// - the desk's turn: on one connection the queue's kiosk and its desk, the ticket and the desk's
//   "/Cmd Call" (ending the service of the last one) pipelined, the queue watched by the desk and
//   by a hall display on a connection of its own: eight texts to the desk's connection (the
//   ticket's answer, the call's, and the counts after each) and nine to the display's; the turn
//   ends at the call's answer ("TransferItem"). Against
//   Redis: the ticket as above with a PUBLISH to the queue's channel in its MULTI/EXEC, and the
//   call as MULTI, LPOP, HSET, PUBLISH, EXEC, pipelined in one round trip, the channel subscribed
//   by two connections (the desk's and the display's).
//
// Needs redis-server (tools/install-deps bench); without it the program fails naming it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ProcessStats.h"
#include "auth/Passwords.h"
#include "config/Config.h"

namespace {

using Clock = std::chrono::steady_clock;

// Exit status 2 marks a run that could not be measured; main keeps 1 for a finished run that
// missed a target. It is called from the load threads too, so an error in one of them ends the
// whole program at once with its reason on stderr.
[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "varnet_peer_bench: %s\n", what.c_str());
    std::exit(2);
}

// A steady_clock duration as fractional seconds, for main's progress line after each variant.
double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// ---- Machine ----------------------------------------------------------------------------------

struct Cpus {
    // These defaults hold when VARNET_BENCH_CPUS is unset. The server number pins the child
    // process or the echo thread.
    int server = 2;
    // clients[t] is the CPU of RunLoad's thread t. The first also carries FanOutP50, the second
    // the Drain thread, which therefore shares its CPU with half of the desk load's clients.
    int clients[2] = {4, 5};
};

// All three numbers must be given, as sscanf has to convert three: "3,6,7" puts the server on CPU
// 3 and the clients on 6 and 7, while "3,6" converts two and ends the program. An unset variable
// leaves the defaults of Cpus as they are.
Cpus ReadCpus() {
    Cpus cpus;
    const char* text = std::getenv("VARNET_BENCH_CPUS");
    if (text &&
        std::sscanf(text, "%d,%d,%d", &cpus.server, &cpus.clients[0], &cpus.clients[1]) != 3) {
        Fail("VARNET_BENCH_CPUS wants three CPU numbers: server,client,client");
    }
    return cpus;
}

// Pins the calling thread alone, so each load thread calls it first thing in its own body. A CPU
// the kernel refuses ends the run, since figures taken with clients and server on the same CPU
// could not be compared with the others.
void PinThread(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) {
        Fail("cannot pin a thread to CPU " + std::to_string(cpu));
    }
}

// Owns one folder under /tmp for as long as it lives: made by the constructor, removed with all
// its contents by the destructor. PeerServer keeps a server's configuration, data and log in one.
class TempDir {
public:
    TempDir() {
        // A writable array and not a string literal, because mkdtemp replaces the six X's in place
        // with the name it made.
        char path[] = "/tmp/varnet-peers-XXXXXX";
        if (!mkdtemp(path)) {
            Fail("cannot make a temporary folder");
        }
        m_path = path;
    }
    ~TempDir() {
        const std::string command = "rm -rf '" + m_path + "'";
        // The status is taken and dropped: a folder that could not be removed does not spoil a
        // measurement already made.
        [[maybe_unused]] const int status = std::system(command.c_str());
    }
    // Not copyable: two objects with the same path would each remove the folder, the first while
    // the other still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // One check for opening as well: a stream whose file could not be opened is already in the
    // failed state, and the write above then does nothing.
    if (!out) {
        Fail("cannot write " + path);
    }
}

// Asks the kernel for a port: the address is zeroed, so bind sees port 0 and picks a free one,
// which getsockname reads back. The socket is closed before returning, so the caller gets a number
// to put in a server's configuration, not a port held for it.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        Fail("no free port");
    }
    close(fd);
    // getsockname gives the port in network byte order; the callers want the plain number, both
    // for Connect and for the servers' command lines and files.
    return ntohs(address.sin_port);
}

// A connected, blocking loopback TCP socket with TCP_NODELAY; -1 when refused.
int Connect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    // Without TCP_NODELAY a small request could be held back until earlier bytes are acknowledged,
    // and that wait would be counted as the server's latency.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Returns once every byte is handed to the kernel. write may take only part of a long text, so
// done moves on by what it took and the rest is offered again; an empty string writes nothing.
void WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote <= 0) {
            Fail(std::string("write: ") + std::strerror(errno));
        }
        done += static_cast<size_t>(wrote);
    }
}

// A server process pinned to one CPU, its output in a log file of its folder.
class Child {
public:
    // Forks, and in the child sets up CPU and output before execvp replaces the program. The
    // parent returns at once, before the server listens; AwaitPort is the step that waits for it.
    Child(const std::vector<std::string>& argv, int cpu, const std::string& log) {
        m_pid = fork();
        if (m_pid == 0) {
            // The mask is set between fork and exec: it survives execvp and is inherited by every
            // thread the server starts later, so the whole server stays on this CPU unless it
            // changes its own mask.
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            // Both streams go to the one log, so that AwaitPort can show whatever the server
            // printed if it ends at start.
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& arg : argv) {
                args.push_back(const_cast<char*>(arg.c_str()));
            }
            // execvp finds the end of the arguments by this null pointer. The pointers before it
            // point into argv's strings, which the forked child has in its own copy of the memory.
            args.push_back(nullptr);
            execvp(args[0], args.data());
            // Reached only when execvp failed. _exit and not exit, so that the child does not
            // flush the output buffers it copied from the parent or run the parent's exit
            // handlers; AwaitPort then finds the process ended.
            _exit(127);
        }
        if (m_pid < 0) {
            Fail("fork failed");
        }
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t Pid() const { return m_pid; }
    // Asks the server to end and waits until it has, so that its CPU and port are free before the
    // next variant starts. Setting m_pid to -1 makes a second call, such as the destructor's after
    // an explicit Stop, do nothing.
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    // Cumulative since the process started, so a load's cost is the difference of two readings, as
    // RunLoad takes it.
    double CpuSeconds() const { return ProcessCpuSeconds(m_pid); }
    // In bytes, since the figure made from it is bytes per connection: 8,000 KiB are 8,192,000
    // bytes.
    double ResidentBytes() const { return static_cast<double>(ResidentKiB(m_pid)) * 1024; }
    // Waits until the port accepts a connection.
    void AwaitPort(int port, const std::string& log) const {
        // Tries a connection about every 10 ms for at most 10 s. A connection that succeeds proves
        // that the server listens and is closed at once, unused.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < deadline) {
            const int fd = Connect(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            int status = 0;
            // WNOHANG only looks: it returns 0 while the server runs. A server that has ended, for
            // instance over its configuration, is reported at once with its log instead of after
            // the full 10 s.
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                std::ifstream in(log);
                Fail("the server ended at start: " +
                     std::string((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Fail("the server did not listen in time");
    }

private:
    pid_t m_pid = -1;
};

// ---- Wire formats -----------------------------------------------------------------------------

std::string Frame(const std::string& body) {
    // Four length bytes, highest first, then the body. The length does not count itself: a body of
    // 300 bytes gets the prefix 00 00 01 2C and makes a frame of 304 bytes.
    const uint32_t n = static_cast<uint32_t>(body.size());
    std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 8), static_cast<char>(n)};
    return frame + body;
}

// The length of the frame at the start of bytes; 0 while incomplete.
size_t FrameLength(const char* bytes, size_t size) {
    // The result counts the four prefix bytes as well, so callers can step over a frame by adding
    // it. With a body of 300 bytes it is 0 up to the 303rd byte received and 304 from then on; an
    // empty body gives 4, which is not mistaken for incomplete.
    if (size < 4) {
        return 0;
    }
    // Read as unsigned: where char is signed, a length byte of 200 would be taken as -56 and spoil
    // the sum.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const size_t length =
        4 + ((size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]));
    return size >= length ? length : 0;
}

// A command in Redis's protocol: an array of strings, each with its length in front.
// Resp({"PING"}) is *1, $4 and PING, each ended by CR LF, 14 bytes in all. The lengths make any
// byte allowed inside a word.
std::string Resp(const std::vector<std::string>& words) {
    std::string text = "*" + std::to_string(words.size()) + "\r\n";
    for (const std::string& word : words) {
        text += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
    }
    return text;
}

// The length of the RESP reply at the start of bytes; 0 while incomplete.
size_t RespLength(const char* bytes, size_t size) {
    // A reply starts with one line, a type byte followed by text or a number. Until its newline
    // has come nothing can be said about the length, so the answer is 0, as for no bytes at all.
    const char* end = static_cast<const char*>(std::memchr(bytes, '\n', size));
    if (size == 0 || !end) {
        return 0;
    }
    const size_t line = static_cast<size_t>(end - bytes) + 1;
    // The number after the type byte; strtol stops at the CR. For the types handled by default it
    // has no use.
    const long n = std::strtol(bytes + 1, nullptr, 10);
    switch (bytes[0]) {
        case '$':
            // A string reply: its line, n bytes and a closing CR LF. "$3", "abc" with their line
            // ends is 4 + 3 + 2 = 9 bytes. A negative n is Redis's null, which has no body, so the
            // line is all of it.
            return n < 0 ? line : size >= line + size_t(n) + 2 ? line + size_t(n) + 2 : 0;
        case '*': {
            // An array is its line and then n replies, measured one after another by recursion.
            // One unfinished item makes the whole array unfinished, and the next call measures it
            // again from its start. "*2" followed by ":1" and ":0" is 4 + 4 + 4 = 12 bytes.
            size_t at = line;
            for (long i = 0; i < n; ++i) {
                const size_t item = RespLength(bytes + at, size - at);
                if (item == 0) {
                    return 0;
                }
                at += item;
            }
            return at;
        }
        default:
            // Status, error and integer replies are a single line: "+QUEUED" with its line end is
            // 9 bytes.
            return line;
    }
}

// How one answer is recognized: its length at the start of the bytes received (0: not yet), and
// how many such units make one answer.
// ends: when set, the answer ends at the first unit holding it instead (units not counted).
struct Answer {
    // A function pointer, so that RunLoad and BytesPerIdleConnection read both protocols with one
    // loop: FrameLength for our frames, RespLength for Redis's replies.
    size_t (*length)(const char*, size_t);
    // Has to match the commands of the request exactly. Counted too low, the next request would go
    // out before the answer is complete; too high, the client would wait for a reply that never
    // comes.
    int units;
    const char* ends = nullptr;
};
// For a kiosk's ticket: one frame is the whole answer.
const Answer kFramed{FrameLength, 1};
// MULTI's +OK, three +QUEUED, EXEC's array.
const Answer kMultiExec{RespLength, 5};
// A desk's turn: the ticket's answer and the counts after it, then the call's answer (the
// counts after it, in the same write, are read with the next turn's).
const Answer kDeskTurn{FrameLength, 0, "/Data TransferItem"};
// A desk's turn on Redis: MULTI, four +QUEUED, EXEC; MULTI, three +QUEUED, EXEC.
const Answer kRedisDeskTurn{RespLength, 11};

// Reads and drops whatever comes to the watchers' connections (the displays', the subscribers'),
// on a thread of its own on cpu, until destroyed.
class Drain {
public:
    // The connections are only watched: the caller opened them and closes them. The thread starts
    // last, when every connection is registered, so it never sees a half-filled epoll set.
    Drain(const std::vector<int>& fds, int cpu) : m_epoll(epoll_create1(0)) {
        for (const int fd : fds) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
        }
        m_thread = std::thread([this, cpu] {
            PinThread(cpu);
            char buffer[65536];
            epoll_event events[256];
            // Nothing wakes the thread when it is told to stop; the 50 ms limit on the wait is
            // what lets it look at m_stop again when no text comes.
            while (!m_stop) {
                const int n = epoll_wait(m_epoll, events, 256, 50);
                for (int e = 0; e < n; ++e) {
                    // Only the reading matters. Left unread, the texts would fill the sockets'
                    // buffers, and the server would be measured against displays that have stopped
                    // listening. What one read leaves behind is reported again by the next
                    // epoll_wait.
                    [[maybe_unused]] const ssize_t got =
                        read(events[e].data.fd, buffer, sizeof buffer);
                }
            }
        });
    }
    // The order counts: the thread uses m_epoll until it is joined, so the descriptor is closed
    // last.
    ~Drain() {
        m_stop = true;
        m_thread.join();
        close(m_epoll);
    }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;

private:
    int m_epoll;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// ---- Closed-loop load -------------------------------------------------------------------------

struct Load {
    // Answers completed in the measured window per second of it; the warm-up is not in it.
    double commandsPerSecond = 0;
    // Over all connections of the load together, in microseconds from sending a request to the end
    // of its answer.
    double p50Us = 0, p99Us = 0, p999Us = 0;
    // Stays 0 when RunLoad was given no server process or no answer fell in the window.
    double serverCpuUsPerCommand = 0;
};

// The value at rank p, found without a full sort; the vector is reordered, which does no harm to
// further calls on it since only ranks matter. For 200 values and p = 0.5 it is index 100, the
// 101st smallest. The min keeps p = 1 at the last value, and an empty vector gives 0.
double Percentile(std::vector<float>& values, double p) {
    if (values.empty()) {
        return 0;
    }
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

// Each connection sends its request, waits for its answer, and sends again, for warm-up plus
// measured seconds, from two threads on the client CPUs; the latencies and the count are those of
// the measured window. server: the process whose CPU is counted (null: none). The connections
// are closed after it (requests may still be out).
Load RunLoad(const std::vector<int>& fds, const std::vector<std::string>& requests,
             const Answer& answer, const Cpus& cpus, double seconds, const Child* server) {
    // One connection needs one thread, on the first client CPU; more are shared by two, so that
    // the clients are less likely to be the limit of what is measured.
    const int threads = fds.size() > 1 ? 2 : 1;
    // A start 50 ms ahead gives both threads time to pin themselves and build their lists, so that
    // they begin together.
    const auto start = Clock::now() + std::chrono::milliseconds(50);
    // The first half second is warm-up: requests run as later but are not counted.
    const auto measureFrom = start + std::chrono::milliseconds(500);
    const auto measureTo = measureFrom + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    // Each thread writes its own element of these two vectors, so no lock is needed; they are read
    // after the threads are joined.
    std::vector<std::vector<float>> latencies(threads);
    std::vector<long> counts(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, because the loop changes it while the thread runs. The rest is
        // captured by reference, which holds because every worker is joined before RunLoad
        // returns.
        workers.emplace_back([&, t] {
            PinThread(cpus.clients[t]);
            const int epoll = epoll_create1(0);
            struct Conn {
                int fd;
                // Points into the caller's requests: requests[i] belongs to fds[i], so the two
                // vectors must have been filled in step.
                const std::string* request;
                // Bytes received and not yet consumed; an answer may come in several reads, and
                // one read may hold the end of one answer and the start of the next.
                std::string in;
                Clock::time_point sent;
                // Units of the current answer seen so far. It lives in the connection because
                // those units may be spread over several reads.
                int units = 0;
            };
            std::vector<Conn> conns;
            // Every second connection: with 100 of them thread 0 has 0, 2, 4 and so on and thread
            // 1 has 1, 3, 5, 50 each.
            for (size_t i = t; i < fds.size(); i += threads) {
                conns.push_back({fds[i], &requests[i], {}, {}, 0});
            }
            std::this_thread::sleep_until(start);
            for (size_t i = 0; i < conns.size(); ++i) {
                epoll_event event{};
                event.events = EPOLLIN;
                // The index in conns and not the descriptor, so that an event leads straight to
                // its connection. conns is complete before this and does not change size
                // afterwards.
                event.data.u64 = i;
                epoll_ctl(epoll, EPOLL_CTL_ADD, conns[i].fd, &event);
                // Stamped before the write, so that the time spent sending is part of the latency.
                conns[i].sent = Clock::now();
                WriteAll(conns[i].fd, *conns[i].request);
            }
            std::vector<float>& mine = latencies[t];
            // Room for 1,048,576 samples, 4 MiB of floats, taken before the window opens: growing
            // the vector while measuring would copy it and show up as a late answer.
            mine.reserve(1 << 20);
            char buffer[65536];
            epoll_event events[256];
            for (;;) {
                // The end is looked for between batches of events. With the 100 ms limit on the
                // wait below, a thread whose connections fall silent still ends soon after
                // measureTo.
                const auto now = Clock::now();
                if (now >= measureTo) {
                    break;
                }
                const int n = epoll_wait(epoll, events, 256, 100);
                for (int e = 0; e < n; ++e) {
                    Conn& conn = conns[events[e].data.u64];
                    // At most 64 KiB at a time; if more is waiting, the next epoll_wait reports
                    // the connection again.
                    const ssize_t got = read(conn.fd, buffer, sizeof buffer);
                    if (got <= 0) {
                        Fail("a connection closed under load");
                    }
                    conn.in.append(buffer, static_cast<size_t>(got));
                    // used moves over the complete units at the front of in. They are erased in
                    // one go after the loop, and not one by one, to avoid shifting the rest of the
                    // buffer for each unit.
                    size_t used = 0;
                    for (;;) {
                        const size_t unit =
                            answer.length(conn.in.data() + used, conn.in.size() - used);
                        if (unit == 0) {
                            break;
                        }
                        used += unit;
                        // Two ways to know the end. With ends set, the unit just stepped over is
                        // searched for that text, and earlier units, such as the ticket's answer
                        // in a desk's turn, are passed over. Without it units are counted: a Redis
                        // ticket is complete at the fifth, EXEC's array.
                        const bool ended =
                            answer.ends ? std::string_view(conn.in.data() + used - unit, unit)
                                                  .find(answer.ends) != std::string_view::npos
                                        : ++conn.units >= answer.units;
                        if (!ended) {
                            continue;
                        }
                        conn.units = 0;
                        const auto done = Clock::now();
                        // Only requests that lie wholly in the window count. One sent 10 us before
                        // measureFrom is left out although its answer comes inside, and so is one
                        // answered after measureTo.
                        if (conn.sent >= measureFrom && done <= measureTo) {
                            mine.push_back(static_cast<float>(
                                std::chrono::duration<double, std::micro>(done - conn.sent)
                                    .count()));
                            ++counts[t];
                        }
                        // The next request is timed from the moment the last answer was complete,
                        // so a connection's latencies follow each other without gaps. With 100
                        // clients and a mean of 1 ms, that makes about 100,000 commands per
                        // second.
                        conn.sent = done;
                        WriteAll(conn.fd, *conn.request);
                    }
                    conn.in.erase(0, used);
                }
            }
            close(epoll);
        });
    }
    // This thread only sleeps and reads the server's CPU clock at the two edges of the window,
    // while the load runs on. Reading it after the joins would add work done for requests that are
    // not counted.
    std::this_thread::sleep_until(measureFrom);
    const double cpuBefore = server ? server->CpuSeconds() : 0;
    std::this_thread::sleep_until(measureTo);
    const double cpuAfter = server ? server->CpuSeconds() : 0;
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The percentiles are taken over both threads' samples together; percentiles of each thread
    // could not be combined into one afterwards.
    std::vector<float> all;
    long total = 0;
    for (int t = 0; t < threads; ++t) {
        all.insert(all.end(), latencies[t].begin(), latencies[t].end());
        total += counts[t];
    }
    Load load;
    load.commandsPerSecond = static_cast<double>(total) / seconds;
    load.p50Us = Percentile(all, 0.50);
    load.p99Us = Percentile(all, 0.99);
    load.p999Us = Percentile(all, 0.999);
    // 0.9 CPU seconds over 60,000 commands are 15 us each. The test for total avoids dividing by
    // zero when nothing was answered in the window.
    load.serverCpuUsPerCommand = total > 0 ? (cpuAfter - cpuBefore) * 1e6 / double(total) : 0;
    return load;
}

// ---- The peers --------------------------------------------------------------------------------

constexpr int kClients = 100;
// Sets how many display workers OurServer configures as well as how many connections the fan-out
// opens on either server, so the two stay in step.
constexpr int kWatchers = 100;
// Must stay below the connection limits given to the servers, 4096 for ours and 10000 for Redis,
// and within this process's limit on open files, which main raises.
constexpr int kIdleConnections = 1000;
// Shared by the kiosks and workers that OurServer adds, so that one password hash serves them all.
const char kSecret[] = "bench-secret";

// A server of a peer in a temporary folder of its own, on a free loopback port, pinned.
class PeerServer {
public:
    int Port() const { return m_port; }
    // Valid once Launch has run, which the constructors of both derived classes see to.
    const Child& Process() const { return *m_child; }

protected:
    PeerServer() : m_port(FreePort()) {}
    const std::string& Folder() const { return m_dir.path(); }
    // Starts argv (its output in the folder's log) and waits until it listens.
    void Launch(const std::vector<std::string>& argv, int cpu) {
        // The same path goes to Child, which writes the log, and to AwaitPort, which shows it when
        // the server ends early.
        const std::string log = m_dir.path() + "/server.log";
        m_child = std::make_unique<Child>(argv, cpu, log);
        m_child->AwaitPort(m_port, log);
    }

private:
    // The order of the members matters: they are destroyed from the last to the first, so the
    // server is stopped before the folder with its files is removed.
    TempDir m_dir;
    int m_port;
    std::unique_ptr<Child> m_child;
};

// varnet-qserver with the sample clinic, a kiosk and a queue for each client, every watcher a
// display worker at a desk of its own on queue 01, loopback as a desk network (no per-peer cap).
class OurServer : public PeerServer {
public:
    OurServer(const std::string& binary, const Cpus& cpus, qserver::Durability durability) {
        // Hashed once per run and kept: a password hash is made to be slow, and a server is
        // started for each of our variants in every round.
        static const std::string hash = qserver::HashPassword(kSecret);
        qserver::Config config = qserver::SampleClinic();
        // The one setting in which the "ours-process" and "ours-power" variants differ.
        config.durability = durability;
        // The limits from here on are raised above what the loads open and issue. The kiosk load
        // in particular issues tickets for seconds on end with no desk calling any.
        config.limits.connections = 4096;
        config.limits.callers = 4096;
        config.limits.clients = 1000000;
        config.limits.ticketsPerQueuePerMinute = qserver::kMaxRate;
        config.network.deskNetworks = {"127.0.0.0/8"};
        config.network.loginTimeoutSeconds = 0;  // the idle connections stay
        // The sample's first kiosk gives the fan-out its events: Measure logs in as K01 with
        // kSecret, so its own secret is replaced here, and its rate is raised to let 200 tickets
        // through quickly.
        config.kiosks.at(0).ticketsPerMinute = qserver::kMaxRate;
        config.kiosks.at(0).secretHash = hash;
        for (int i = 0; i < kClients; ++i) {
            // Queues 100 to 199, each with the kiosk of the same number, K100 to K199, which may
            // issue into that queue alone.
            const std::string queue = std::to_string(100 + i);
            config.queues.push_back({queue, "Bench " + queue, "", ""});
            config.kiosks.push_back({KioskId(i), hash, {queue}, qserver::kMaxRate});
        }
        for (int i = 0; i < kWatchers; ++i) {
            // Workers 8000 to 8099, each at a desk with D in front of its number. Measure builds
            // the same names again when the watchers log in, so both places must change together.
            const std::string id = std::to_string(8000 + i);
            config.workers.push_back({id, "Display " + id, hash, {"01"}, {}});
            config.desks.push_back({"D" + id, "Hall " + id, "", "", "", {"01"}});
        }
        // The desk and the hall display of each client's queue.
        for (int i = 0; i < kClients; ++i) {
            // Queue 100 gets worker W100 at desk D100 and display V100 at desk H100. Desks() logs
            // in under these names.
            const std::string queue = std::to_string(100 + i);
            config.workers.push_back({"W" + queue, "Desk " + queue, hash, {queue}, {}});
            config.desks.push_back({"D" + queue, "Desk " + queue, "", "", "", {queue}});
            config.workers.push_back({"V" + queue, "Display " + queue, hash, {queue}, {}});
            config.desks.push_back({"H" + queue, "Hall " + queue, "", "", "", {queue}});
        }
        // FormatConfig leaves the network block out: it is added here.
        nlohmann::json json = nlohmann::json::parse(qserver::FormatConfig(config));
        // Without this block the server would not be told of the desk network or the login timeout
        // set above.
        json["network"] = {{"deskNetworks", config.network.deskNetworks},
                           {"loginTimeoutSeconds", config.network.loginTimeoutSeconds}};
        WriteFile(Folder() + "/config.json", json.dump(2));
        // The sample clinic's workers, with its demo passwords.
        Launch({binary, "--config", Folder() + "/config.json", "--allow-demo-passwords", "--db",
                Folder() + "/clinic.db", "--listen", "127.0.0.1:" + std::to_string(Port()),
                "--log-level", "warn"},
               cpus.server);
    }
    // K100 for client 0. The digits are those of the client's queue, on which the configuration
    // and the requests of Kiosks and Desks rely.
    static std::string KioskId(int i) { return "K" + std::to_string(100 + i); }

    // Connections of logged-in kiosks, and each one's ticket request.
    void Kiosks(int count, std::vector<int>& fds, std::vector<std::string>& requests) const {
        // Appends to fds and requests in step, as RunLoad needs them. The callers hand in empty
        // vectors, so a load that follows another has to clear both first.
        for (int i = 0; i < count; ++i) {
            const int fd = Connect(Port());
            // The login's answer is waited for here; left on the connection, it would be taken for
            // the answer to the first ticket of the load.
            Ask(fd,
                Frame("/CallerAddr " + KioskId(i) + " /Cmd KioskLogin /KioskId " + KioskId(i) +
                      " /Secret " + kSecret),
                "KioskLogin");
            fds.push_back(fd);
            requests.push_back(Frame("/CallerAddr " + KioskId(i) + " /Cmd AddClient /QueueId " +
                                     std::to_string(100 + i) + " /Name Visitor"));
        }
    }
    // Connections each of a queue's kiosk and desk, logged in, and each one's turn (the ticket
    // and the call); the connections of the queues' hall displays, logged in and watching.
    void Desks(int count, std::vector<int>& fds, std::vector<std::string>& requests,
               std::vector<int>& displays) const {
        // Each client makes two connections: one that plays kiosk and desk, for the load, and one
        // for the hall display, which only listens. With 100 clients that is 200.
        for (int i = 0; i < count; ++i) {
            const std::string queue = std::to_string(100 + i);
            const int fd = Connect(Port());
            Ask(fd,
                Frame("/CallerAddr " + KioskId(i) + " /Cmd KioskLogin /KioskId " + KioskId(i) +
                      " /Secret " + kSecret),
                "KioskLogin");
            // A second login on the same connection: the caller's address in each text, K100 or
            // D100, tells which of the two is speaking.
            Ask(fd,
                Frame("/CallerAddr D" + queue + " /Cmd Login /UserId W" + queue + " /Password " +
                      kSecret + "/CallerStyle Doctor /end"),
                "Login");
            fds.push_back(fd);
            // Two frames in one string, so that RunLoad sends them in one write. The ticket comes
            // first, so that the call behind it finds somebody waiting.
            requests.push_back(
                Frame("/CallerAddr " + KioskId(i) + " /Cmd AddClient /QueueId " + queue +
                      " /Name Visitor") +
                Frame("/CallerAddr D" + queue + " /Cmd Call /QClientId /QueueId /Done TRUE"));
            const int display = Connect(Port());
            Ask(display,
                Frame("/CallerAddr H" + queue + " /Cmd Login /UserId V" + queue + " /Password " +
                      kSecret + "/CallerStyle Doctor /end"),
                "Login");
            // Asks for the queue's state and waits for it, so that the display is watching before
            // the first turn is timed.
            Ask(display,
                Frame("/CallerAddr H" + queue + " /Cmd GetMessage /Style Queues /State WithClient"),
                "Queues");
            displays.push_back(display);
        }
    }
    // Sends request and reads frames until one holds "/Data " kind.
    static void Ask(int fd, const std::string& request, const std::string& kind) {
        // Used for the steps before a load, not for timed requests. It blocks until the wanted
        // kind of text comes, and passes over other texts that arrive before it.
        WriteAll(fd, request);
        std::string in;
        char buffer[65536];
        for (;;) {
            size_t length;
            while ((length = FrameLength(in.data(), in.size())) != 0) {
                // Without the four length bytes, so that only the text is searched and shown.
                const std::string text = in.substr(4, length - 4);
                in.erase(0, length);
                if (text.find("/Data " + kind) != std::string::npos) {
                    return;
                }
                // A refusal ends the run here with the request and the server's words. Otherwise
                // the loop would go on waiting for an answer that is not coming.
                if (text.find("/Data Error") != std::string::npos) {
                    Fail("the server refused " + request.substr(4) + ": " + text);
                }
            }
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                Fail("the server closed while answering " + request.substr(4));
            }
            in.append(buffer, static_cast<size_t>(got));
        }
    }
};

// redis-server with an append-only file synced every second or at every write, no snapshots.
class Redis : public PeerServer {
public:
    Redis(const Cpus& cpus, const char* fsync) {
        // The append-only file lies in the server's own folder and goes with it, so every
        // measurement starts with an empty Redis. fsync is the word for appendfsync, "everysec" or
        // "always", and is all that differs between the two variants.
        WriteFile(Folder() + "/redis.conf",
                  "bind 127.0.0.1\nport " + std::to_string(Port()) + "\ndir " + Folder() +
                      "\nappendonly yes\nappendfsync " + fsync +
                      "\nsave \"\"\nprotected-mode no\nmaxclients 10000\nlogfile \"\"\n");
        Launch({"redis-server", Folder() + "/redis.conf"}, cpus.server);
    }
    // The work of one ticket for client i, as one MULTI/EXEC pipelined.
    static std::string Ticket(int i) {
        // Answered by five replies: +OK, three +QUEUED and EXEC's array, which is the count in
        // kMultiExec. A command added here needs one more there. The keys carry the client's
        // number, so no two clients write the same one.
        const std::string k = std::to_string(i);
        return Resp({"MULTI"}) + Resp({"INCR", "counter:" + k}) +
               Resp({"HSET", "ticket:" + k, "name", "Visitor", "queue", k, "state", "0"}) +
               Resp({"RPUSH", "events:" + k, "arrived"}) + Resp({"EXEC"});
    }
    // A desk's turn for client i: the ticket, queued and published, then the call of the queue's
    // head, published, each a MULTI/EXEC, pipelined.
    static std::string DeskTurn(int i) {
        // Six commands for the ticket and five for the call give the eleven replies of
        // kRedisDeskTurn. Each turn pushes one ticket and pops one, so the list does not grow
        // during the load. The second HSET can name the ticket without LPOP's reply, because a
        // client has a single ticket key.
        const std::string k = std::to_string(i);
        return Resp({"MULTI"}) + Resp({"INCR", "counter:" + k}) +
               Resp({"HSET", "ticket:" + k, "name", "Visitor", "queue", k, "state", "0"}) +
               Resp({"RPUSH", "queue:" + k, "ticket:" + k}) +
               Resp({"PUBLISH", "watch:" + k, "Visitor arrived"}) + Resp({"EXEC"}) +
               Resp({"MULTI"}) + Resp({"LPOP", "queue:" + k}) +
               Resp({"HSET", "ticket:" + k, "state", "1", "desk", "D" + k}) +
               Resp({"PUBLISH", "watch:" + k, "Visitor called to D" + k}) + Resp({"EXEC"});
    }
    // Two connections subscribed to each of count queues' channels.
    std::vector<int> Subscribers(int count) const {
        // Connections 0 and 1 take watch:0, 2 and 3 take watch:1 and so on, so 100 queues give 200
        // connections, as many listeners per queue as a desk and its display.
        std::vector<int> fds;
        for (int i = 0; i < 2 * count; ++i) {
            const int fd = Connect(Port());
            const std::string channel = "watch:" + std::to_string(i / 2);
            WriteAll(fd, Resp({"SUBSCRIBE", channel}));
            std::string in;
            char buffer[4096];
            // The confirmation is waited for, so that every subscription stands before the first
            // PUBLISH of the load.
            while (RespLength(in.data(), in.size()) == 0) {
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    Fail("a subscription got no answer");
                }
                in.append(buffer, static_cast<size_t>(got));
            }
            fds.push_back(fd);
        }
        return fds;
    }
};

// The floor: one thread on the server CPU, epoll, every complete frame written back as it came.
class EchoFloor {
public:
    explicit EchoFloor(const Cpus& cpus) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Bound and listening before the thread starts: the port is known when the constructor
        // returns, and a connection made at once waits in the backlog until Serve accepts it. That
        // is why no AwaitPort is needed here.
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listener, 64) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            Fail("the echo floor cannot listen");
        }
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this, cpu = cpus.server] { Serve(cpu); });
    }
    // Serve notices m_stop within its 50 ms wait. It uses the listener until it is joined, so the
    // listener is closed after that.
    ~EchoFloor() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    EchoFloor(const EchoFloor&) = delete;
    EchoFloor& operator=(const EchoFloor&) = delete;
    int Port() const { return m_port; }

private:
    void Serve(int cpu) {
        PinThread(cpu);
        const int epoll = epoll_create1(0);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_listener;
        epoll_ctl(epoll, EPOLL_CTL_ADD, m_listener, &event);
        // Per connection, the start of a frame whose rest has not come yet.
        std::map<int, std::string> pending;
        char buffer[65536];
        epoll_event events[64];
        while (!m_stop) {
            const int n = epoll_wait(epoll, events, 64, 50);
            for (int e = 0; e < n; ++e) {
                const int fd = events[e].data.fd;
                if (fd == m_listener) {
                    const int client = accept(m_listener, nullptr, nullptr);
                    const int on = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    // The same event structure is used again, with EPOLLIN still set; epoll_ctl
                    // copies it, so changing it does not affect the listener's entry.
                    event.data.fd = client;
                    epoll_ctl(epoll, EPOLL_CTL_ADD, client, &event);
                    continue;
                }
                const ssize_t got = read(fd, buffer, sizeof buffer);
                if (got <= 0) {
                    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
                    close(fd);
                    // The kernel gives a closed descriptor's number to a later connection, which
                    // must not start with the leftover bytes of this one.
                    pending.erase(fd);
                    continue;
                }
                std::string& in = pending[fd];
                in.append(buffer, static_cast<size_t>(got));
                // Counts the whole frames at the front, which then go back in a single write. Of a
                // 304-byte frame and 100 bytes of the next one, 304 are echoed and 100 stay in
                // pending.
                size_t complete = 0;
                size_t length;
                while ((length = FrameLength(in.data() + complete, in.size() - complete)) != 0) {
                    complete += length;
                }
                if (complete > 0) {
                    WriteAll(fd, in.substr(0, complete));
                    in.erase(0, complete);
                }
            }
        }
        // An entry left here is a connection still open, since those that ended were closed and
        // erased above.
        for (const auto& entry : pending) {
            close(entry.first);
        }
        close(epoll);
    }

    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

void CloseAll(std::vector<int>& fds) {
    for (const int fd : fds) {
        close(fd);
    }
    // Emptied as well, so that the same vector can be filled for the next load and no closed
    // number is used again.
    fds.clear();
}

// ---- Memory and fan-out ------------------------------------------------------------------------

// The server's resident memory grown per connection while kIdleConnections connections each sent
// one text, had its answer, and stay open.
double BytesPerIdleConnection(const Child& server, int port, const std::string& text,
                              const Answer& answer) {
    // A pause before each of the two readings lets the server finish what it still has to do, at
    // first its start, later the answers just sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double before = server.ResidentBytes();
    std::vector<int> fds;
    for (int i = 0; i < kIdleConnections; ++i) {
        const int fd = Connect(port);
        if (fd < 0) {
            Fail("an idle connection was refused");
        }
        fds.push_back(fd);
        // Each connection calls itself by an address of its own, I0000 to I0999.
        char address[32];
        std::snprintf(address, sizeof address, "I%04d", i);
        std::string request = text;
        // A text with %s is one of ours and is framed only after the address is in, because the
        // frame's length counts it. Redis's PING has no mark and is already complete, so it goes
        // out as it is.
        const size_t mark = request.find("%s");
        if (mark != std::string::npos) {
            request = Frame(request.replace(mark, 2, address));
        }
        WriteAll(fd, request);
    }
    // All requests are sent before the first answer is read, so the connections are open together.
    // Waiting for each answer makes sure that the server has really served every one of them and
    // has set up what it keeps per connection.
    for (const int fd : fds) {
        std::string in;
        char buffer[4096];
        while (answer.length(in.data(), in.size()) == 0) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                Fail("an idle connection got no answer");
            }
            in.append(buffer, static_cast<size_t>(got));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Read while the connections are still open; after CloseAll the server may have let go of what
    // is to be measured.
    const double after = server.ResidentBytes();
    CloseAll(fds);
    // Growth and not size, so what the server needs without connections drops out: from 12,000 to
    // 20,000 KiB over 1000 connections is 8192 bytes each.
    return (after - before) / kIdleConnections;
}

// One event to kWatchers connections: publish is written on its own connection, and the time
// until every watcher has received bytes after it is one sample (the last watcher's). 200
// events, spaced; the p50 in microseconds.
double FanOutP50(int publisher, const std::string& publish, std::vector<int>& watchers,
                 const Cpus& cpus) {
    // Pins the program's main thread, and it stays pinned after the return. The load threads
    // started later set their own CPU, and Child sets the server's.
    PinThread(cpus.clients[0]);
    const int epoll = epoll_create1(0);
    for (size_t i = 0; i < watchers.size(); ++i) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epoll, EPOLL_CTL_ADD, watchers[i], &event);
    }
    // Whatever waits on the watchers (their log-ins' answers) is read first.
    const auto drain = [&](int quietMs) {
        char buffer[65536];
        epoll_event events[256];
        int n;
        // Reads until no watcher has had anything to say for quietMs, so the argument is the
        // length of silence taken as the end.
        while ((n = epoll_wait(epoll, events, 256, quietMs)) > 0) {
            for (int e = 0; e < n; ++e) {
                [[maybe_unused]] ssize_t got =
                    read(watchers[events[e].data.u64], buffer, sizeof buffer);
            }
        }
    };
    drain(200);
    std::vector<float> samples;
    // One flag per watcher: an event may reach a watcher in several pieces and wake it more than
    // once, but it may be counted only the first time.
    std::vector<char> reached(watchers.size());
    char buffer[65536];
    epoll_event events[256];
    for (int round = 0; round < 200; ++round) {
        std::fill(reached.begin(), reached.end(), 0);
        size_t count = 0;
        // The clock starts before the write, so the sample covers the publisher's request, the
        // server's work and the delivery to all watchers.
        const auto sent = Clock::now();
        WriteAll(publisher, publish);
        while (count < watchers.size()) {
            // Two seconds in which no watcher hears anything mean that a text is missing, and the
            // run ends rather than waiting for ever.
            const int n = epoll_wait(epoll, events, 256, 2000);
            if (n <= 0) {
                Fail("a watcher was not told of the event");
            }
            for (int e = 0; e < n; ++e) {
                const size_t i = events[e].data.u64;
                [[maybe_unused]] ssize_t got = read(watchers[i], buffer, sizeof buffer);
                if (!reached[i]) {
                    reached[i] = 1;
                    ++count;
                }
            }
        }
        samples.push_back(static_cast<float>(
            std::chrono::duration<double, std::micro>(Clock::now() - sent).count()));
        drain(3);  // the rest of the event's texts, and the publisher's answer
        char answer[4096];
        // A receive timeout of 1 ms: the loop below takes the publisher's answer and ends at the
        // first read that finds nothing. Answers left unread would pile up over the 200 events.
        timeval wait{0, 1000};
        setsockopt(publisher, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        while (read(publisher, answer, sizeof answer) > 0) {
        }
    }
    close(epoll);
    return Percentile(samples, 0.5);
}

// ---- The run -----------------------------------------------------------------------------------

struct Figures {
    // main's table looks the names up with at(), which throws for a missing one, so each name
    // written in Measure must match the table to the letter.
    std::map<std::string, double> values;  // by name
};

// One variant from start to stop: its server lives in the branch's scope, so it has ended before
// the next variant starts and never shares the server CPU with it. A name that matches no branch
// measures nothing and leaves figures as they were.
void Measure(const std::string& variant, const std::string& binary, const Cpus& cpus,
             double seconds, Figures& figures) {
    auto& v = figures.values;
    if (variant == "ours-process" || variant == "ours-power") {
        const bool power = variant == "ours-power";
        OurServer server(binary, cpus,
                         power ? qserver::Durability::Power : qserver::Durability::Process);
        // Has to come before the loads: memory they had made the server take could be used again
        // for the idle connections, and the growth would look too small. It does not depend on
        // durability, so one of the two variants is enough.
        if (!power) {
            // On the fresh server, as for Redis.
            v["ours idle bytes/conn"] =
                BytesPerIdleConnection(server.Process(), server.Port(),
                                       "/CallerAddr %s /Cmd GetMessage /Style CallMsg", kFramed);
        }
        // fds and requests serve three loads in turn, and both are cleared between them to keep
        // them in step.
        std::vector<int> fds;
        std::vector<std::string> requests;
        server.Kiosks(kClients, fds, requests);
        const Load load = RunLoad(fds, requests, kFramed, cpus, seconds, &server.Process());
        v[variant + " 100 cmd/s"] = load.commandsPerSecond;
        v[variant + " 100 p99 us"] = load.p99Us;
        v[variant + " 100 cpu us/cmd"] = load.serverCpuUsPerCommand;
        CloseAll(fds);
        requests.clear();
        {
            std::vector<int> displays;
            server.Desks(kClients, fds, requests, displays);
            // Reads the displays' texts while the load runs. It is made before RunLoad, so that no
            // display is left unread during the warm-up either.
            const Drain drain(displays, cpus.clients[1]);
            const Load turns = RunLoad(fds, requests, kDeskTurn, cpus, seconds, &server.Process());
            v[variant + " desk turns/s"] = turns.commandsPerSecond;
            v[variant + " desk p99 us"] = turns.p99Us;
            v[variant + " desk cpu us/turn"] = turns.serverCpuUsPerCommand;
            CloseAll(fds);
            CloseAll(displays);
            requests.clear();
        }
        // One client alone: nothing waits behind another request, so these figures show the path
        // of a single command, to be set against the echo floor.
        server.Kiosks(1, fds, requests);
        const Load one = RunLoad(fds, requests, kFramed, cpus, seconds, &server.Process());
        v[variant + " 1 p50 us"] = one.p50Us;
        v[variant + " 1 p999 us"] = one.p999Us;
        v[variant + " 1 cpu us/cmd"] = one.serverCpuUsPerCommand;
        CloseAll(fds);
        {
            // The watchers log in and ask for their queues with the clients; a kiosk of queue 01
            // issues the events (each a ticket committed before the watchers hear of it).
            std::vector<int> watchers;
            for (int i = 0; i < kWatchers; ++i) {
                const std::string id = std::to_string(8000 + i);
                const int fd = Connect(server.Port());
                OurServer::Ask(fd,
                               Frame("/CallerAddr D" + id + " /Cmd Login /UserId " + id +
                                     " /Password " + kSecret + "/CallerStyle Doctor /end"),
                               "Login");
                OurServer::Ask(fd,
                               Frame("/CallerAddr D" + id +
                                     " /Cmd GetMessage /Style Queues /State WithClient"),
                               "Queues");
                watchers.push_back(fd);
            }
            // On a connection apart from the watchers', so that its own answer is not counted as
            // one of theirs.
            const int kiosk = Connect(server.Port());
            OurServer::Ask(
                kiosk,
                Frame(std::string("/CallerAddr K01 /Cmd KioskLogin /KioskId K01 /Secret ") +
                      kSecret),
                "KioskLogin");
            v[variant + " fan-out p50 us"] =
                FanOutP50(kiosk, Frame("/CallerAddr K01 /Cmd AddClient /QueueId 01 /Name Visitor"),
                          watchers, cpus);
            close(kiosk);
            CloseAll(watchers);
        }
    } else if (variant == "redis-everysec" || variant == "redis-always") {
        const bool always = variant == "redis-always";
        Redis redis(cpus, always ? "always" : "everysec");
        // The idle memory, the desk turns, the single client and the fan-out are measured with
        // everysec alone, hence their names begin with plain "redis". With always, only the 100
        // clients' tickets are run.
        if (!always) {
            v["redis idle bytes/conn"] = BytesPerIdleConnection(
                redis.Process(), redis.Port(), Resp({"PING"}), Answer{RespLength, 1});
        }
        std::vector<int> fds;
        std::vector<std::string> requests;
        for (int i = 0; i < kClients; ++i) {
            fds.push_back(Connect(redis.Port()));
            requests.push_back(Redis::Ticket(i));
        }
        const Load load = RunLoad(fds, requests, kMultiExec, cpus, seconds, &redis.Process());
        v[variant + " 100 cmd/s"] = load.commandsPerSecond;
        v[variant + " 100 p99 us"] = load.p99Us;
        v[variant + " 100 cpu us/cmd"] = load.serverCpuUsPerCommand;
        CloseAll(fds);
        if (!always) {
            requests.clear();
            // All subscriptions are confirmed before the load's connections are opened.
            std::vector<int> subscribers = redis.Subscribers(kClients);
            for (int i = 0; i < kClients; ++i) {
                fds.push_back(Connect(redis.Port()));
                requests.push_back(Redis::DeskTurn(i));
            }
            {
                const Drain drain(subscribers, cpus.clients[1]);
                const Load turns =
                    RunLoad(fds, requests, kRedisDeskTurn, cpus, seconds, &redis.Process());
                v["redis desk turns/s"] = turns.commandsPerSecond;
                v["redis desk p99 us"] = turns.p99Us;
                v["redis desk cpu us/turn"] = turns.serverCpuUsPerCommand;
            }
            CloseAll(fds);
            CloseAll(subscribers);
            fds.push_back(Connect(redis.Port()));
            requests = {Redis::Ticket(0)};
            const Load one = RunLoad(fds, requests, kMultiExec, cpus, seconds, &redis.Process());
            v["redis 1 p50 us"] = one.p50Us;
            v["redis 1 p999 us"] = one.p999Us;
            v["redis 1 cpu us/cmd"] = one.serverCpuUsPerCommand;
            CloseAll(fds);
            std::vector<int> watchers;
            for (int i = 0; i < kWatchers; ++i) {
                const int fd = Connect(redis.Port());
                // The confirmation is not read here; FanOutP50 reads whatever waits on the
                // watchers before its first event.
                WriteAll(fd, Resp({"SUBSCRIBE", "queue:01"}));
                watchers.push_back(fd);
            }
            const int publisher = Connect(redis.Port());
            v["redis fan-out p50 us"] = FanOutP50(
                publisher, Resp({"PUBLISH", "queue:01", "Visitor A001 arrived"}), watchers, cpus);
            close(publisher);
            CloseAll(watchers);
        }
    } else if (variant == "echo") {
        // Runs as a thread of this program, not as a child, so there is no process whose CPU could
        // be counted: RunLoad gets a null server and no CPU figure is stored.
        EchoFloor echo(cpus);
        std::vector<int> fds = {Connect(echo.Port())};
        std::vector<std::string> requests = {
            Frame("/CallerAddr K100 /Cmd AddClient /QueueId 100 /Name Visitor")};
        const Load one = RunLoad(fds, requests, kFramed, cpus, seconds, nullptr);
        v["echo 1 p50 us"] = one.p50Us;
        v["echo 1 p999 us"] = one.p999Us;
        CloseAll(fds);
    }
}

// Takes a copy, so that sorting leaves the caller's rounds in order. Of five values it is the
// third, of six the mean of the third and fourth.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Row {
    const char* figure;
    // Worked out for one round at a time; main calls it once per round and takes the median of the
    // results.
    std::function<double(const Figures&)> value;
    const char* target;  // "" for information
    // Empty, from nullptr, for a row without a target; main must test it before calling it.
    std::function<bool(double)> met;
};

}  // namespace

// Checks everything the run needs first, then measures, then prints the table. The exit status is
// 0 when every target is met, 1 when one is missed and 2, from Fail, when the run could not be
// made; with --only nothing is judged and it is 0.
int main(int argc, char** argv) {
    std::string binary;
    int rounds = 5;
    double seconds = 2;
    std::string only;  // one variant, for a profile: no table
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option needs its value behind it: given last, without one, it falls through to the
        // usage text.
        if (arg == "--rounds" && i + 1 < argc) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--server" && i + 1 < argc) {
            binary = argv[++i];
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else {
            Fail(
                "usage: varnet_peer_bench [--server varnet-qserver] [--rounds N>=5] "
                "[--seconds S] [--only ours-process|ours-power|redis-everysec|redis-always|echo]");
        }
    }
#ifdef VARNET_QSERVER_PATH
    // The path built in serves as the default; --server goes before it.
    if (binary.empty()) {
        binary = VARNET_QSERVER_PATH;
    }
#endif
    if (binary.empty() || access(binary.c_str(), X_OK) != 0) {
        Fail("no varnet-qserver to run (--server PATH)");
    }
    // Also stops a value that is not a number, which atoi turns into 0.
    if (rounds < 5) {
        Fail("--rounds: at least 5, so that a median and a spread mean something");
    }
    // Looked for before the first measurement, so that a missing program is not found out only
    // when the second variant starts.
    if (std::system("command -v redis-server >/dev/null") != 0) {
        Fail("redis-server is not installed: run tools/install-deps bench");
    }
    // Raises the soft limit on open files to the hard one, since a thousand idle connections come
    // close to a common default of 1024. The servers started later inherit it, and they need as
    // many descriptors on their side.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    // Writing to a connection the server has closed then returns an error, which WriteAll reports,
    // instead of ending the program without a word.
    signal(SIGPIPE, SIG_IGN);
    const Cpus cpus = ReadCpus();
    std::printf("server CPU %d, client CPUs %d and %d; %d rounds of %.1f s per load\n", cpus.server,
                cpus.clients[0], cpus.clients[1], rounds, seconds);

    // Ours and Redis's alternate, so that the figures compared with each other are taken close
    // together in time.
    const std::vector<std::string> variants = {"ours-process", "redis-everysec", "ours-power",
                                               "redis-always", "echo"};
    if (!only.empty()) {
        Figures figures;
        Measure(only, binary, cpus, seconds, figures);
        for (const auto& [name, value] : figures.values) {
            std::printf("%-40s %.4g\n", name.c_str(), value);
        }
        return 0;
    }
    // The rounds are kept apart, so that a ratio divides two figures of the same round, taken
    // under much the same conditions of the machine.
    std::vector<Figures> perRound(static_cast<size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::string> order = variants;
        // Rounds 1, 3 and 5 run in the listed order, 2 and 4 backwards. If the machine slows down
        // steadily, no variant is always the later one.
        if (round % 2 == 1) {
            std::reverse(order.begin(), order.end());
        }
        for (const std::string& variant : order) {
            const auto began = Clock::now();
            Measure(variant, binary, cpus, seconds, perRound[static_cast<size_t>(round)]);
            std::printf("round %d: %-15s %.1f s\n", round + 1, variant.c_str(),
                        Seconds(Clock::now() - began));
            // A run takes a while, and output to a pipe or file would otherwise be held in the
            // buffer until much later.
            std::fflush(stdout);
        }
    }

    // Makes a row's function for one figure. The pointer itself is captured, not the text, so the
    // name must be a string literal or live as long as the rows.
    const auto get = [](const char* name) {
        return [name](const Figures& f) { return f.values.at(name); };
    };
    // The quotient within one round. The median of these is not the quotient of the two medians: a
    // round in which both sides were slow hardly moves it.
    const auto ratio = [](const char* a, const char* b) {
        return [a, b](const Figures& f) { return f.values.at(a) / f.values.at(b); };
    };
    // The limit itself still passes: exactly 0.8 meets ">= 0.8".
    const auto atLeast = [](double limit) { return [limit](double v) { return v >= limit; }; };
    const auto atMost = [](double limit) { return [limit](double v) { return v <= limit; }; };
    // The target's text is only printed and the function beside it decides, so a changed limit has
    // to be changed in both.
    const Row rows[] = {
        {"100 desks, ticket-and-call watched, turns/s / Redis MULTI/EXEC everysec (process)",
         ratio("ours-process desk turns/s", "redis desk turns/s"), ">= 0.8", atLeast(0.8)},
        {"100 desks, ticket-and-call watched, turns/s / Redis MULTI/EXEC everysec (power)",
         ratio("ours-power desk turns/s", "redis desk turns/s"), "", nullptr},
        {"100 desks, ticket-and-call watched, power / process",
         ratio("ours-power desk turns/s", "ours-process desk turns/s"), ">= 0.95", atLeast(0.95)},
        {"100 desks, ticket-and-call watched, p99 / Redis MULTI/EXEC everysec (process)",
         ratio("ours-process desk p99 us", "redis desk p99 us"), "<= 1.3", atMost(1.3)},
        {"100 desks, ticket-and-call watched, server CPU per turn / Redis's (process)",
         ratio("ours-process desk cpu us/turn", "redis desk cpu us/turn"), "<= 1.3", atMost(1.3)},
        {"100 clients, cmd/s / Redis MULTI/EXEC everysec (process)",
         ratio("ours-process 100 cmd/s", "redis-everysec 100 cmd/s"), ">= 0.8", atLeast(0.8)},
        {"100 clients, power / process", ratio("ours-power 100 cmd/s", "ours-process 100 cmd/s"),
         ">= 0.95", atLeast(0.95)},
        {"100 clients, cmd/s / Redis MULTI/EXEC everysec (power)",
         ratio("ours-power 100 cmd/s", "redis-everysec 100 cmd/s"), "", nullptr},
        {"100 clients, p99 / Redis MULTI/EXEC everysec (process)",
         ratio("ours-process 100 p99 us", "redis-everysec 100 p99 us"), "<= 1.3", atMost(1.3)},
        {"power-loss safe, 100 clients, cmd/s / Redis always",
         ratio("ours-power 100 cmd/s", "redis-always 100 cmd/s"), ">= 0.6", atLeast(0.6)},
        {"one client, p50 / echo floor (process)", ratio("ours-process 1 p50 us", "echo 1 p50 us"),
         "<= 1.3", atMost(1.3)},
        {"one client, p999 / its own p50 (process)",
         ratio("ours-process 1 p999 us", "ours-process 1 p50 us"), "<= 4", atMost(4)},
        {"one client, p50 / echo floor (power)", ratio("ours-power 1 p50 us", "echo 1 p50 us"), "",
         nullptr},
        {"one client, p999 / its own p50 (power)",
         ratio("ours-power 1 p999 us", "ours-power 1 p50 us"), "", nullptr},
        {"server CPU per command, 100 clients / Redis's (process)",
         ratio("ours-process 100 cpu us/cmd", "redis-everysec 100 cpu us/cmd"), "<= 1.3",
         atMost(1.3)},
        {"memory per idle connection / Redis's",
         ratio("ours idle bytes/conn", "redis idle bytes/conn"), "<= 5", atMost(5)},
        {"fan-out to 100 watchers, p50 / Redis pub/sub (process)",
         ratio("ours-process fan-out p50 us", "redis fan-out p50 us"), "<= 1.0", atMost(1.0)},
        {"fan-out to 100 watchers, p50 / Redis pub/sub (power)",
         ratio("ours-power fan-out p50 us", "redis fan-out p50 us"), "", nullptr},
        {"ours process, 100 desks, turns/s", get("ours-process desk turns/s"), "", nullptr},
        {"ours power, 100 desks, turns/s", get("ours-power desk turns/s"), "", nullptr},
        {"Redis everysec, 100 desks, turns/s", get("redis desk turns/s"), "", nullptr},
        {"ours process, 100 desks, p99 (us)", get("ours-process desk p99 us"), "", nullptr},
        {"Redis everysec, 100 desks, p99 (us)", get("redis desk p99 us"), "", nullptr},
        {"ours process, 100 desks, CPU per turn (us)", get("ours-process desk cpu us/turn"), "",
         nullptr},
        {"Redis everysec, 100 desks, CPU per turn (us)", get("redis desk cpu us/turn"), "",
         nullptr},
        {"ours process, 100 clients, cmd/s", get("ours-process 100 cmd/s"), "", nullptr},
        {"ours power, 100 clients, cmd/s", get("ours-power 100 cmd/s"), "", nullptr},
        {"Redis everysec, 100 clients, cmd/s", get("redis-everysec 100 cmd/s"), "", nullptr},
        {"Redis always, 100 clients, cmd/s", get("redis-always 100 cmd/s"), "", nullptr},
        {"ours process, 100 clients, p99 (us)", get("ours-process 100 p99 us"), "", nullptr},
        {"ours power, 100 clients, p99 (us)", get("ours-power 100 p99 us"), "", nullptr},
        {"Redis everysec, 100 clients, p99 (us)", get("redis-everysec 100 p99 us"), "", nullptr},
        {"Redis always, 100 clients, p99 (us)", get("redis-always 100 p99 us"), "", nullptr},
        {"ours process, CPU per command (us)", get("ours-process 100 cpu us/cmd"), "", nullptr},
        {"ours power, CPU per command (us)", get("ours-power 100 cpu us/cmd"), "", nullptr},
        {"Redis everysec, CPU per command (us)", get("redis-everysec 100 cpu us/cmd"), "", nullptr},
        {"ours process, one client, CPU per command (us)", get("ours-process 1 cpu us/cmd"), "",
         nullptr},
        {"ours power, one client, CPU per command (us)", get("ours-power 1 cpu us/cmd"), "",
         nullptr},
        {"Redis, one client, CPU per command (us)", get("redis 1 cpu us/cmd"), "", nullptr},
        {"ours process, one client, p50 (us)", get("ours-process 1 p50 us"), "", nullptr},
        {"ours process, one client, p999 (us)", get("ours-process 1 p999 us"), "", nullptr},
        {"ours power, one client, p50 (us)", get("ours-power 1 p50 us"), "", nullptr},
        {"ours power, one client, p999 (us)", get("ours-power 1 p999 us"), "", nullptr},
        {"Redis MULTI/EXEC, one client, p999 (us)", get("redis 1 p999 us"), "", nullptr},
        {"Redis MULTI/EXEC, one client, p50 (us)", get("redis 1 p50 us"), "", nullptr},
        {"Redis MULTI/EXEC, one client, p50 / echo floor", ratio("redis 1 p50 us", "echo 1 p50 us"),
         "", nullptr},
        {"echo floor, one client, p50 (us)", get("echo 1 p50 us"), "", nullptr},
        {"ours, memory per idle connection (bytes)", get("ours idle bytes/conn"), "", nullptr},
        {"Redis, memory per idle connection (bytes)", get("redis idle bytes/conn"), "", nullptr},
        {"ours process, fan-out to 100, p50 (us)", get("ours-process fan-out p50 us"), "", nullptr},
        {"ours power, fan-out to 100, p50 (us)", get("ours-power fan-out p50 us"), "", nullptr},
        {"Redis pub/sub, fan-out to 100, p50 (us)", get("redis fan-out p50 us"), "", nullptr},
    };
    std::printf("\n%-58s %11s %23s %9s\n", "figure", "median", "range (rounds)", "target");
    bool allMet = true;
    for (const Row& row : rows) {
        std::vector<double> values;
        for (const Figures& figures : perRound) {
            values.push_back(row.value(figures));
        }
        const double median = Median(values);
        // Iterators into values, which holds one entry per round and so is never empty here.
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        char range[64];
        std::snprintf(range, sizeof range, "%.3g to %.3g (%zu)", *low, *high, values.size());
        // For information only: a dash in place of the target, and no say in the exit status.
        if (!row.met) {
            std::printf("%-58s %11.4g %23s %9s\n", row.figure, median, range, "-");
            continue;
        }
        // Met only when every round meets it.
        const bool met = std::all_of(values.begin(), values.end(), row.met);
        // The ratios 0.82, 0.85, 0.79, 0.90 and 0.88 miss ">= 0.8" because of the 0.79, although
        // their median is 0.85. The remaining rows are still judged and printed after a miss.
        allMet = allMet && met;
        std::printf("%-58s %11.4g %23s %9s  %s\n", row.figure, median, range, row.target,
                    met ? "met" : "MISSED");
    }
    return allMet ? 0 : 1;
}
