#include "auth/HashPool.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "auth/Passwords.h"
#include "base/Log.h"
#include "platform/EventLoop.h"

namespace qserver {
namespace {

// The pool's threads' nice value where the system refuses them SCHED_IDLE.
constexpr int kNice = 19;

// Puts the calling thread below every ordinary one: SCHED_IDLE, else nice 19 (said in the log).
// Under SCHED_IDLE a thread of the loop that wakes takes the CPU from it at once; at nice 19 only
// at the scheduler's next tick or slice, so that on a server confined to one CPU an answer could
// wait a password check's milliseconds.
void RunBelowTheLoop() {
    sched_param none{};
    const int failed = ::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &none);
    if (failed == 0) {
        return;
    }
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
    Log(LogLevel::Warn, "password_threads")
        .Add("error", std::strerror(failed))
        .Add("effect",
             "the password checks run at nice 19, not SCHED_IDLE: a log-in's check may "
             "delay the loop's answers on a busy CPU");
}

void Wipe(std::string& secret) {
    volatile char* bytes = secret.data();
    for (size_t i = 0; i < secret.size(); ++i) {
        bytes[i] = 0;
    }
    secret.clear();
}

// The time slice the pool asks for its loop's thread: the shortest the scheduler takes.
constexpr unsigned long long kLoopSliceNs = 100'000;

// Asks a short time slice for the calling thread (Linux 6.12 on: sched_setattr's sched_runtime
// for an ordinary thread; older kernels take the call and keep their own). A thread that wakes
// with a shorter slice than the running one's takes the CPU at once; else it may wait for the
// scheduler's next tick (4 ms at 250 Hz), whatever the running thread's nice value or policy.
void AskShortSlice() {
    struct {
        uint32_t size;
        uint32_t policy;
        uint64_t flags;
        int32_t nice;
        uint32_t priority;
        uint64_t runtime;
        uint64_t deadline;
        uint64_t period;
    } attributes{};
    attributes.size = sizeof attributes;
    attributes.policy = SCHED_OTHER;
    attributes.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    attributes.runtime = kLoopSliceNs;
    if (::syscall(SYS_sched_setattr, 0, &attributes, 0) != 0) {
        Log(LogLevel::Warn, "loop_slice")
            .Add("error", std::strerror(errno))
            .Add("effect", "a password check may hold the loop's CPU until the next tick");
    }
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
    AskShortSlice();  // after the threads are made: they do not inherit it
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
    // Below the loop (Linux keeps the policy per thread): on a server confined to one CPU, a
    // wave of log-ins is hashed in the time the loop leaves, and the working desks' answers do
    // not wait behind it.
    RunBelowTheLoop();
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
