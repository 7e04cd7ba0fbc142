/*
 * Relays loopback connections between desks and a server, and delays, stalls or breaks them on
 * request. One worker thread runs the poll loop and owns the list of pairs; other threads only
 * store settings under the mutex and write to a pipe that wakes the poll. Bytes read from one side
 * are queued as chunks with a due time and sent to the other side once that time has come. The
 * bytes sent are also parsed as length-prefixed frames, so that a cut can be placed inside a
 * frame.
 */
#include "support/FaultProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace {

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps the flags already set. TCP_NODELAY stops the kernel from holding back small chunks, which
// would add to the chosen delay.
void NonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

sockaddr_in Loopback(unsigned port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

FaultProxy::FaultProxy(unsigned targetPort) : m_target(targetPort) {
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. If a step of the
    // setup fails, no worker is started.
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(m_listener, 64) != 0 ||
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        return;
    }
    // Accept calls accept4 until it fails, so a blocking listener would hang the worker there.
    NonBlocking(m_listener);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
}

FaultProxy::~FaultProxy() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    Wake();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // The worker has been joined, so the pairs can be used without a lock. The listener and the
    // pipe are closed last because the worker polls them.
    for (Pair& pair : m_pairs) {
        Close(pair, false);
    }
    for (int fd : {m_listener, m_wake[0], m_wake[1]}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

void FaultProxy::SetTarget(unsigned port) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_target = port;
}

void FaultProxy::DropAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_order = Order::Drop;
    ++m_ordersPending;
    Wake();
    // Waiting releases the mutex, which the worker needs to carry out the order. The count returns
    // to 0 only after the pairs are closed, so the caller finds the old connections gone.
    m_done.wait(lock, [this] { return m_ordersPending == 0 || m_stop; });
}

void FaultProxy::ResetAll() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_order = Order::Reset;
    ++m_ordersPending;
    Wake();
    m_done.wait(lock, [this] { return m_ordersPending == 0 || m_stop; });
}

void FaultProxy::Stall(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // While stalled, nothing is read or sent: queued chunks stay queued and new bytes wait in the
    // kernel's socket buffers.
    m_stalled = on;
    Wake();
}

void FaultProxy::SetDelayMs(int ms) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Applies to chunks read from now on; those already queued keep their due time.
    m_delayMs = std::max(ms, 0);
    Wake();
}

void FaultProxy::CutNextFrame() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays armed until a read from a server brings bytes, and then breaks that one pair.
    m_cut = true;
    Wake();
}

int FaultProxy::OpenConnections() {
    return m_open.load();
}

void FaultProxy::Wake() {
    const char byte = 1;
    // The pipe is non-blocking and a failed write is ignored: if it is full, the bytes in it
    // already wake the poll.
    if (m_wake[1] >= 0) {
        (void)!write(m_wake[1], &byte, 1);
    }
}

void FaultProxy::Run() {
    for (;;) {
        bool stalled = false;
        int delay = 0;
        {
            // Settings are copied under the lock and the poll runs without it, so the setters do
            // not have to wait for a poll to end.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
            if (m_order != Order::None) {
                for (Pair& pair : m_pairs) {
                    Close(pair, m_order == Order::Reset);
                    ++m_breaks;
                }
                m_pairs.clear();
                m_order = Order::None;
                m_ordersPending = 0;
                m_done.notify_all();
            }
            stalled = m_stalled;
            delay = m_delayMs;
        }
        const int64_t now = NowMs();
        std::vector<pollfd> watched;
        // Slot 0 is the listener, slot 1 the pipe, and pair i has its desk at 2 + 2i and its
        // server at 3 + 2i. The event handling below relies on this order.
        watched.push_back({m_listener, POLLIN, 0});
        watched.push_back({m_wake[0], POLLIN, 0});
        int64_t nextDue = -1;
        for (Pair& pair : m_pairs) {
            const short reading = stalled ? 0 : POLLIN;
            for (const Direction* direction : {&pair.toServer, &pair.toDesk}) {
                if (!stalled && !direction->pending.empty()) {
                    const int64_t due = direction->pending.front().dueMs;
                    nextDue = nextDue < 0 ? due : std::min(nextDue, due);
                }
            }
            // POLLOUT is requested only when the first chunk is due. An idle socket is nearly
            // always writable, so asking earlier would make the poll return at once, over and
            // over.
            const bool serverWrite = !stalled && !pair.toServer.pending.empty() &&
                                     pair.toServer.pending.front().dueMs <= now;
            const bool deskWrite = !stalled && !pair.toDesk.pending.empty() &&
                                   pair.toDesk.pending.front().dueMs <= now;
            watched.push_back(
                {pair.desk, static_cast<short>(reading | (deskWrite ? POLLOUT : 0)), 0});
            watched.push_back(
                {pair.server, static_cast<short>(reading | (serverWrite ? POLLOUT : 0)), 0});
        }
        int timeout = 200;
        if (nextDue >= 0) {
            // Sleeps until the earliest chunk is due, within 0 to 200 ms: with now at 1000, a due
            // time of 1050 gives 50, 900 gives 0 and 1500 gives 200.
            timeout = static_cast<int>(std::clamp<int64_t>(nextDue - now, 0, 200));
        }
        poll(watched.data(), watched.size(), timeout);
        if ((watched[1].revents & POLLIN) != 0) {
            char bytes[64];
            while (read(m_wake[0], bytes, sizeof bytes) > 0) {
            }
        }
        if ((watched[0].revents & POLLIN) != 0) {
            Accept();
        }
        bool cut = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            cut = m_cut;
        }
        const int64_t after = NowMs();
        for (size_t i = 0; i < m_pairs.size(); ++i) {
            Pair& pair = m_pairs[i];
            if (pair.desk < 0) {
                continue;
            }
            bool ok = true;
            // Indices shift when a pair was accepted this round: only pairs that were watched.
            const size_t slot = 2 + 2 * i;
            // With one pair watched there are 4 slots; a pair accepted this round has index 1 and
            // slot 4, so it gets no events until the next round.
            const short deskEvents = slot < watched.size() ? watched[slot].revents : 0;
            const short serverEvents = slot + 1 < watched.size() ? watched[slot + 1].revents : 0;
            if (!stalled) {
                // Hang-ups and errors also lead to a read, because recv is what reports the end of
                // the connection.
                if ((deskEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ok = ReadInto(pair.desk, pair.toServer, after + delay);
                }
                if (ok && (serverEvents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    ok = ReadInto(pair.server, pair.toDesk, after + delay);
                    if (ok && cut && !pair.toDesk.pending.empty()) {
                        // What comes before the cut goes out now, then both sides are reset.
                        std::string bytes;
                        for (const Chunk& chunk : pair.toDesk.pending) {
                            bytes += chunk.bytes;
                        }
                        const size_t count = CutPoint(pair.toDesk);
                        size_t written = 0;
                        while (written < count) {
                            const ssize_t n = send(pair.desk, bytes.data() + written,
                                                   count - written, MSG_NOSIGNAL);
                            if (n <= 0) {
                                break;
                            }
                            written += static_cast<size_t>(n);
                        }
                        Close(pair, true);
                        ++m_breaks;
                        std::lock_guard<std::mutex> lock(m_mutex);
                        // Both the shared flag and the local copy are cleared, so other pairs
                        // handled in this round are not cut as well.
                        m_cut = false;
                        cut = false;
                        continue;
                    }
                }
                if (ok) {
                    // With no delay a chunk read above is due at this same time and goes out in
                    // this round.
                    ok = Flush(pair.server, pair.toServer, after) &&
                         Flush(pair.desk, pair.toDesk, after);
                }
            }
            if (!ok) {
                // The end of either side closes both.
                Close(pair, false);
            }
        }
        // Removal waits until the loop is over, since erasing earlier would shift the indices away
        // from their poll slots.
        m_pairs.erase(std::remove_if(m_pairs.begin(), m_pairs.end(),
                                     [](const Pair& pair) { return pair.desk < 0; }),
                      m_pairs.end());
    }
}

void FaultProxy::Accept() {
    for (;;) {
        const int desk = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (desk < 0) {
            return;
        }
        ++m_accepted;
        unsigned target = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Read for each connection, so a new target affects later connections and leaves open
            // ones alone.
            target = m_target;
        }
        const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(target);
        if (server < 0 ||
            connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // No server behind the proxy: the desk's connection ends at once.
            if (server >= 0) {
                close(server);
            }
            close(desk);
            continue;
        }
        // Set only after connect: on a non-blocking socket connect would normally return before
        // the connection is made and count as a failure.
        NonBlocking(desk);
        NonBlocking(server);
        Pair pair;
        pair.desk = desk;
        pair.server = server;
        m_pairs.push_back(std::move(pair));
        ++m_open;
    }
}

// Reads until the socket is empty, giving every chunk the same due time. False means the stream
// ended or failed.
bool FaultProxy::ReadInto(int fd, Direction& direction, int64_t dueMs) {
    char buffer[16384];
    for (;;) {
        const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count > 0) {
            direction.pending.push_back({dueMs, std::string(buffer, static_cast<size_t>(count))});
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

bool FaultProxy::Flush(int fd, Direction& direction, int64_t now) {
    // Only the front chunk is considered, so bytes keep their order even if a later chunk has an
    // earlier due time after the delay was lowered.
    while (!direction.pending.empty() && direction.pending.front().dueMs <= now) {
        Chunk& chunk = direction.pending.front();
        const ssize_t count = send(fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL);
        if (count < 0) {
            // A full send buffer or an interrupted call is no failure; the chunk stays queued for
            // a later round.
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        }
        // Must run before the erase, since it reads the bytes just sent.
        Advance(direction, chunk.bytes, static_cast<size_t>(count));
        chunk.bytes.erase(0, static_cast<size_t>(count));
        if (!chunk.bytes.empty()) {
            return true;
        }
        direction.pending.erase(direction.pending.begin());
    }
    return true;
}

// Tracks where the sent stream stands in its frames, each a 4-byte big-endian length and a body.
// After 00 00 00 05, bodyLeft is 5 and prefixLeft is back at 4; the next five bytes bring bodyLeft
// to 0. The state survives between calls, so a prefix may be split over several sends.
void FaultProxy::Advance(Direction& direction, const std::string& bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (direction.bodyLeft > 0) {
            const size_t take = static_cast<size_t>(
                std::min<uint64_t>(direction.bodyLeft, static_cast<uint64_t>(count - i)));
            direction.bodyLeft -= take;
            // The loop's own increment adds the last byte: for 5 bytes taken, i grows by 4 here
            // and by 1 there.
            i += take - 1;
            continue;
        }
        direction.prefix = (direction.prefix << 8) | static_cast<unsigned char>(bytes[i]);
        if (--direction.prefixLeft == 0) {
            direction.bodyLeft = direction.prefix;
            direction.prefix = 0;
            direction.prefixLeft = 4;
        }
    }
}

// At a frame boundary: the prefix and one byte of a body of two or more bytes (or the prefix of a
// shorter one), or what there is when that is less. Inside a frame already: nothing more.
size_t FaultProxy::CutPoint(const Direction& direction) {
    // This state covers only bytes already sent; the pending ones have not been counted yet.
    if (direction.bodyLeft > 0 || direction.prefixLeft != 4) {
        return 0;
    }
    std::string bytes;
    for (const Chunk& chunk : direction.pending) {
        bytes += chunk.bytes;
    }
    if (bytes.size() < 4) {
        return bytes.size();
    }
    const uint32_t length = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
                            (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
                            static_cast<uint32_t>(static_cast<unsigned char>(bytes[3]));
    // A length of 10 with 14 bytes pending gives 5, the prefix and one body byte. A length of 1
    // gives 4, as a fifth byte would complete the frame.
    return std::min(bytes.size(), static_cast<size_t>(length >= 2 ? 5 : 4));
}

// Must run once per open pair, because each call lowers the count of open connections. The
// descriptors become -1, which marks the pair for removal.
void FaultProxy::Close(Pair& pair, bool reset) {
    for (int* fd : {&pair.desk, &pair.server}) {
        if (*fd < 0) {
            continue;
        }
        if (reset) {
            // Lingering for zero seconds makes close send a reset instead of an orderly end and
            // discard unsent data.
            const linger abort{1, 0};
            setsockopt(*fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close(*fd);
        *fd = -1;
    }
    --m_open;
}
