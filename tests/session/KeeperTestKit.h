// What the link keeper's tests share: timers whose clock the test moves and a listening port that
// the test plays the server on (the window that keeps the keeper's notifications is LinkWindow).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/HostWindow.h"
#include "support/LinkWindow.h"
#include "support/ScriptedPeer.h"
#include "varnet.h"

// Timers on a clock that moves only when the test says so. Tasks due at the same time run in the
// order they were started.
class ManualTimers : public KeeperTimers {
public:
    UINT Start(UINT ms, Task task) override;
    void Stop(UINT id) override;
    uint64_t NowMs() override { return m_now; }

    // Runs every task that is due now (also those that running tasks start due now).
    void RunDue();
    // Moves the clock to the next task's time and runs what is due then; false when none waits.
    bool AdvanceToNext();
    void Advance(uint64_t ms);
    // The delay of every task started, in order (0 for the posted ones).
    const std::vector<UINT>& Started() const { return m_started; }
    size_t Waiting() const { return m_tasks.size(); }

private:
    struct Entry {
        uint64_t due;
        uint64_t order;
        Task task;
    };
    uint64_t m_now = 1000;
    uint64_t m_order = 0;
    UINT m_next = 1;
    std::map<UINT, Entry> m_tasks;
    std::vector<UINT> m_started;
};

// A listening TCP socket on 127.0.0.1 (an ephemeral port) that the test accepts from.
class TestListener {
public:
    TestListener();
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;
    UINT Port() const { return m_port; }
    // The next connection, while the loop (and pump) runs; null when none came within timeoutMs.
    std::unique_ptr<ScriptedPeer> Accept(const std::function<void()>& pump, int timeoutMs = 3000);

private:
    int m_fd = -1;
    UINT m_port = 0;
};

// A loopback port that nothing listens on.
UINT ClosedPort();

// The log-in answer a server sends, with a resume token when token is not empty.
CString LoginAnswer(const char* address, const char* userId, const char* token);
