// FaultProxy: a small TCP relay on 127.0.0.1 between desks and a server, on a thread of its own,
// that a test tells to break the connections it carries at chosen moments: drop them (an orderly
// close of both sides), reset them (RST), stall them (bytes are held, the connections stay open),
// delay every chunk, or cut the next text from the server in the middle of its frame. It knows
// the framing (a 4-byte big-endian length, then the text) of the server-to-desk direction, so
// that a cut always falls inside a frame.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FaultProxy {
public:
    // Relays every connection accepted on an ephemeral loopback port to 127.0.0.1:targetPort.
    explicit FaultProxy(unsigned targetPort);
    // Closes every connection and the listener, and ends the thread.
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    // The port desks connect to; 0 when the proxy could not listen.
    unsigned Port() const { return m_port; }
    // New connections go to this port from now on (a restarted server's).
    void SetTarget(unsigned port);

    // Closes both sides of every connection in an orderly way.
    void DropAll();
    // Resets both sides of every connection (SO_LINGER 0: the peers read ECONNRESET).
    void ResetAll();
    // While on, no byte is relayed in either direction; the connections stay open.
    void Stall(bool on);
    // Every chunk waits this long before it is relayed.
    void SetDelayMs(int ms);
    // The next bytes from the server end inside a frame: what comes before the cut is relayed,
    // then both sides are reset.
    void CutNextFrame();

    // Connections relayed now, and accepted since the proxy started.
    int OpenConnections();
    int AcceptedConnections() const { return m_accepted.load(); }
    // Connection breaks the proxy made (drops, resets, cuts).
    int Breaks() const { return m_breaks.load(); }

private:
    struct Chunk {
        int64_t dueMs;
        std::string bytes;
    };
    struct Direction {
        std::vector<Chunk> pending;
        // Frame tracking (server to desk only): prefix bytes still to read, body bytes left.
        int prefixLeft = 4;
        uint32_t prefix = 0;
        uint64_t bodyLeft = 0;
    };
    struct Pair {
        int desk = -1;
        int server = -1;
        Direction toServer;
        Direction toDesk;
    };
    enum class Order { None, Drop, Reset };

    void Run();
    void Accept();
    // Reads what fd has into direction; false when the peer closed or failed.
    bool ReadInto(int fd, Direction& direction, int64_t now);
    // Writes the due chunks; false when the peer failed.
    bool Flush(int fd, Direction& direction, int64_t now);
    // How many bytes of the pending data end strictly inside a frame (the cut); updates nothing.
    static size_t CutPoint(const Direction& direction);
    static void Advance(Direction& direction, const std::string& bytes, size_t count);
    void Close(Pair& pair, bool reset);
    void Wake();

    int m_listener = -1;
    unsigned m_port = 0;
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_done;
    unsigned m_target;
    Order m_order = Order::None;
    int m_ordersPending = 0;
    bool m_stalled = false;
    int m_delayMs = 0;
    bool m_cut = false;
    bool m_stop = false;
    std::vector<Pair> m_pairs;  // the proxy thread's
    std::atomic<int> m_open{0};
    std::atomic<int> m_accepted{0};
    std::atomic<int> m_breaks{0};
};
