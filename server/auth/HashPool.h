// HashPool: a PasswordVerifier that checks passwords (and makes new hashes: Hash) on a few threads
// of its own, so that the event loop that asks never waits for a hash.
//
// Verify queues a job (at most maxQueued wait; more are refused). A pool thread computes the
// result and puts it on a list, then writes an eventfd that the creating thread's CEventLoop
// watches; the loop takes the finished jobs and calls their done callbacks there. The password
// is wiped from the job once it is checked. The threads run under SCHED_IDLE (nice 19 where the
// system refuses it, said in the log): hashing takes the CPU the event loop leaves, and the loop
// takes it back the moment it wakes. They are not starved: the scheduler still gives an idle
// thread a small share of a CPU that is never idle (a log-in's check then takes longer).
//
// Lifetime: the pool is made and destroyed on its loop's thread, and the loop outlives it.
// Destroying it stops the threads after the job each is on; the callbacks of the jobs that did
// not finish, or finished but were not delivered, are never called.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/PasswordVerifier.h"
#include "platform/Types.h"

namespace qserver {

class HashPool : public PasswordVerifier {
public:
    // threads: at least 1. Throws std::runtime_error when the system gives no eventfd or
    // watch.
    HashPool(size_t threads, size_t maxQueued);
    ~HashPool() override;
    HashPool(const HashPool&) = delete;
    HashPool& operator=(const HashPool&) = delete;

    bool Verify(std::string password, std::string hash, Done done) override;
    // Makes a new hash of password (HashPassword) on a pool thread, as Verify checks one: made
    // gets it on the loop (empty when the system could not make one). False when the queue is
    // full: made is then never called.
    using Made = std::function<void(std::string hash)>;
    bool Hash(std::string password, Made made);

    // Jobs queued and not yet taken by a thread.
    size_t Queued() const;

private:
    struct Job {
        std::string password;
        std::string hash;
        Done done;
        bool verified = false;
        Made made;  // set: a hash to make, not to check
    };
    bool Queue(Job job);

    void Work();
    void Deliver();

    const size_t m_maxQueued;
    mutable std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Job> m_queued;     // waiting for a thread
    std::vector<Job> m_finished;  // waiting for the loop
    bool m_stopping = false;
    int m_wake = -1;  // eventfd: readable while finished jobs wait
    UINT m_watch = 0;
    std::vector<std::thread> m_threads;
};

}  // namespace qserver
