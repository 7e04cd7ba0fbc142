/*
 * Hands tickets from the loop's thread to a worker thread and their results back. Print queues a
 * job and wakes Run, which sends it without holding the mutex, files the result in m_done and
 * signals m_wake; the loop then calls Deliver, which runs the callbacks. The mutex guards both
 * queues and the stop flag, while m_stop interrupts the worker's polls.
 */
#include "TicketPrinter.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/EventLoop.h"

namespace board {

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { Ready, TimedOut, Stopped };

// Waits until fd is ready for events, the deadline passes, or stop is signalled.
Wait WaitFor(int fd, short events, int stop, Clock::time_point deadline) {
    while (true) {
        // The time left is worked out anew on each pass, so an interrupted poll does not extend
        // the deadline. Less than a whole millisecond truncates to 0 and counts as timed out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return Wait::TimedOut;
        }
        pollfd fds[2] = {{fd, events, 0}, {stop, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno != EINTR) {
            return Wait::TimedOut;
        }
        // Stop is tested first, so it wins when the descriptor is ready as well.
        if (n > 0 && (fds[1].revents & POLLIN) != 0) {
            return Wait::Stopped;
        }
        // Any event counts, including POLLERR and POLLHUP, which poll reports unasked; the
        // caller's next getsockopt or write then finds the error.
        if (n > 0 && fds[0].revents != 0) {
            return Wait::Ready;
        }
    }
}

void Signal(int fd) {
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
}

}  // namespace

TicketPrinter::TicketPrinter(CEventLoop& loop, PrinterSettings settings)
    : m_loop(loop), m_settings(std::move(settings)) {
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0 || m_stop < 0) {
        throw std::runtime_error("the ticket printer cannot get an eventfd");
    }
    m_watch = m_loop.WatchDescriptor(m_wake, [this] { Deliver(); });
    if (m_watch == 0) {
        throw std::runtime_error("the ticket printer cannot watch its eventfd");
    }
    // The thread starts last because Run uses both eventfds as soon as a job arrives.
    m_thread = std::thread([this] { Run(); });
}

// The worker can be waiting in two places: the notify ends a wait for jobs, the m_stop signal a
// poll. Nothing reads m_stop, so it stays readable and each later WaitFor stops too. The
// descriptors are closed only after the join, when the worker can no longer use them.
TicketPrinter::~TicketPrinter() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    Signal(m_stop);
    m_ready.notify_one();
    m_thread.join();
    m_loop.UnwatchDescriptor(m_watch);
    ::close(m_wake);
    ::close(m_stop);
}

std::string TicketPrinter::Target() const {
    return !m_settings.device.empty() ? m_settings.device
                                      : m_settings.host + ":" + std::to_string(m_settings.port);
}

void TicketPrinter::Print(std::string bytes, Done done) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_waiting.size() >= kMaxWaiting) {
        // A refused ticket also goes through m_done, so its callback never runs inside Print. It
        // may be told before tickets queued earlier. The ticket being sent has already left
        // m_waiting, so one in progress and eight waiting are accepted.
        m_done.push_back({std::string(), std::move(done),
                          "the printer " + Target() + " has " + std::to_string(kMaxWaiting) +
                              " tickets waiting already; this one is not printed"});
        Signal(m_wake);
        return;
    }
    m_waiting.push_back({std::move(bytes), std::move(done), std::string()});
    m_ready.notify_one();
}

void TicketPrinter::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_ready.wait(lock, [this] { return m_stopping || !m_waiting.empty(); });
        if (m_stopping) {
            return;
        }
        Job job = std::move(m_waiting.front());
        m_waiting.pop_front();
        // Sending can take the whole timeout; with the mutex released, Print and Deliver do not
        // stall the loop meanwhile.
        lock.unlock();
        job.error = Send(job.bytes);
        lock.lock();
        m_done.push_back(std::move(job));
        Signal(m_wake);
    }
}

std::string TicketPrinter::Send(const std::string& bytes) {
    // One deadline covers connecting and writing together: with 10000 ms, a connection made after
    // 4 s leaves 6 s for the bytes.
    const auto deadline = Clock::now() + std::chrono::milliseconds(m_settings.timeoutMs);
    const std::string target = "the printer " + Target();
    char seconds[16];
    std::snprintf(seconds, sizeof seconds, "%.1f", m_settings.timeoutMs / 1000.0);
    const std::string late = target + " did not take the ticket within " + seconds + " s";
    int fd = -1;
    if (!m_settings.device.empty()) {
        // Non-blocking: a FIFO without a reader, or a printer that takes no more, never blocks.
        fd = ::open(m_settings.device.c_str(),
                    O_WRONLY | O_APPEND | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return "cannot open " + target + ": " + std::strerror(errno);
        }
    } else {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo* found = nullptr;
        const int looked = ::getaddrinfo(m_settings.host.c_str(),
                                         std::to_string(m_settings.port).c_str(), &hints, &found);
        if (looked != 0) {
            return "cannot find " + target + ": " + ::gai_strerror(looked);
        }
        std::string error = "no address";
        bool timedOut = false;
        // Addresses are tried in turn until one connects; they share the deadline, so a slow one
        // leaves less time for the next.
        for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          a->ai_protocol);
            if (fd < 0) {
                error = std::strerror(errno);
                continue;
            }
            // A non-blocking connect usually reports EINPROGRESS. The socket turns writable when
            // the attempt ends, whether it worked or not, and SO_ERROR tells which.
            int result = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (result == EINPROGRESS) {
                const Wait wait = WaitFor(fd, POLLOUT, m_stop, deadline);
                socklen_t size = sizeof result;
                if (wait != Wait::Ready) {
                    result = ETIMEDOUT;
                    timedOut = true;
                } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
                    result = errno;
                }
            }
            if (result != 0) {
                error = std::strerror(result);
                ::close(fd);
                fd = -1;
            }
        }
        ::freeaddrinfo(found);
        if (fd < 0) {
            return timedOut ? late : "cannot connect to " + target + ": " + error;
        }
    }
    std::string error;
    // A write may take only part: if 600 of 1000 bytes go, the next pass offers the remaining 400.
    // A full buffer or an interrupted call leads to the wait below.
    for (size_t written = 0; written < bytes.size() && error.empty();) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            error = "cannot write to " + target + ": " + std::strerror(errno);
        } else if (WaitFor(fd, POLLOUT, m_stop, deadline) != Wait::Ready) {
            error = late;  // the printer takes no more: out of paper, cover open, offline
        }
    }
    ::close(fd);
    return error;
}

// The eventfd is reset before the jobs are taken: one finished in between signals again, whereas
// the reverse order could erase its signal and leave it undelivered. A single wake may cover
// several jobs.
void TicketPrinter::Deliver() {
    uint64_t count = 0;
    (void)!::read(m_wake, &count, sizeof count);
    std::vector<Job> done;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        done.swap(m_done);
    }
    // The callbacks run without the mutex, so one may call Print again without deadlock.
    for (Job& job : done) {
        job.done(job.error);
    }
}

}  // namespace board
