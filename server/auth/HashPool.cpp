#include "auth/HashPool.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "auth/Passwords.h"
#include "platform/EventLoop.h"

namespace qserver {
namespace {

// The pool's threads' nice value.
constexpr int kNice = 19;

void Wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = 0;
    }
    secret.clear();
}

}  // namespace

bool InlineVerifier::Verify(std::string password, std::string hash, Done done) {
    const bool verified = VerifyPassword(password, hash);
    Wipe(password);
    done(verified);
    return true;
}

HashPool::HashPool(size_t threads, size_t maxQueued) : m_maxQueued(maxQueued) {
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_wake < 0) {
        throw std::runtime_error("the password pool cannot get an eventfd");
    }
    m_watch = CEventLoop::Current().WatchDescriptor(m_wake, [this] { Deliver(); });
    if (m_watch == 0) {
        ::close(m_wake);
        throw std::runtime_error("the password pool cannot watch its eventfd");
    }
    for (size_t i = 0; i < (threads == 0 ? 1 : threads); ++i) {
        m_threads.emplace_back([this] { Work(); });
    }
}

HashPool::~HashPool() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_ready.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
    CEventLoop::Current().UnwatchDescriptor(m_watch);
    ::close(m_wake);
    for (Job& job : m_queued) {
        Wipe(job.password);
    }
}

bool HashPool::Verify(std::string password, std::string hash, Done done) {
    return Queue(Job{std::move(password), std::move(hash), std::move(done), false, {}});
}

bool HashPool::Hash(std::string password, Made made) {
    return Queue(Job{std::move(password), {}, {}, false, std::move(made)});
}

bool HashPool::Queue(Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_queued.size() >= m_maxQueued) {
            Wipe(job.password);
            return false;
        }
        m_queued.push_back(std::move(job));
    }
    m_ready.notify_one();
    return true;
}

size_t HashPool::Queued() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queued.size();
}

void HashPool::Work() {
    // Below the loop (Linux keeps a nice value per thread): on a server confined to one CPU, a
    // wave of log-ins is hashed in the time the loop leaves, and the working desks' answers do
    // not wait behind it.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_ready.wait(lock, [this] { return m_stopping || !m_queued.empty(); });
        if (m_stopping) {
            return;
        }
        Job job = std::move(m_queued.front());
        m_queued.pop_front();
        lock.unlock();
        if (job.made) {
            job.hash = HashPassword(job.password);
        } else {
            job.verified = VerifyPassword(job.password, job.hash);
        }
        Wipe(job.password);
        lock.lock();
        m_finished.push_back(std::move(job));
        const uint64_t one = 1;
        // A full counter is still readable, which is all the wake-up needs.
        [[maybe_unused]] ssize_t written = ::write(m_wake, &one, sizeof one);
    }
}

void HashPool::Deliver() {
    uint64_t counter = 0;
    [[maybe_unused]] ssize_t got = ::read(m_wake, &counter, sizeof counter);
    std::vector<Job> finished;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        finished.swap(m_finished);
    }
    // A callback may destroy the pool (the server shutting down): nothing of it is touched
    // after the first callback but the local list.
    for (Job& job : finished) {
        if (job.made) {
            job.made(std::move(job.hash));
        } else {
            job.done(job.verified);
        }
    }
}

}  // namespace qserver
