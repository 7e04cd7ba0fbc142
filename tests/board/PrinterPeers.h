// The far ends of a kiosk's printer, played by the tests: a network printer that keeps what it
// reads, a port nobody listens on, and a pipe that takes no more (a printer out of paper).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace board {

// A network printer played by the test: accepts one connection and keeps what it reads until
// the board closes it.
class NetworkPrinter {
public:
    NetworkPrinter() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listen, 4), 0);
        socklen_t size = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listen, nullptr, nullptr);
            char buffer[4096];
            ssize_t n = 0;
            while (fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
                m_bytes.append(buffer, static_cast<size_t>(n));
            }
            if (fd >= 0) {
                ::close(fd);
            }
            m_closed = true;
        });
    }
    ~NetworkPrinter() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }
    // What arrived, once the connection closed (empty after the time-out).
    std::string Received(int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!m_closed && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_closed ? m_bytes : std::string();
    }

private:
    int m_listen = -1;
    uint16_t m_port = 0;
    std::string m_bytes;
    std::atomic<bool> m_closed{false};
    std::thread m_thread;
};

// A port of this machine nobody listens on.
inline uint16_t ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A FIFO at path whose reader reads nothing and whose buffer is full: a printer that takes no
// more (out of paper, its cover open).
class StuckPrinter {
public:
    explicit StuckPrinter(const std::string& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        m_reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        m_filler = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(m_reader, 0);
        EXPECT_GE(m_filler, 0);
        const std::string block(4096, 'x');
        while (::write(m_filler, block.data(), block.size()) > 0) {
        }
        while (::write(m_filler, "x", 1) > 0) {
        }
    }
    ~StuckPrinter() {
        ::close(m_filler);
        ::close(m_reader);
    }
    StuckPrinter(const StuckPrinter&) = delete;
    StuckPrinter& operator=(const StuckPrinter&) = delete;

private:
    int m_reader = -1;
    int m_filler = -1;
};

}  // namespace board
