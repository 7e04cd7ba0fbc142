/*
 * Runs one-shot tasks on the event loop that is current where the object is made. Start files each
 * task in a map under an id and gives the loop a callback that knows only that id. The map
 * decides: Stop and the destructor remove entries, and a callback that finds none does nothing.
 */
#include "session/KeeperTimers.h"

#include <chrono>
#include <map>

#include "platform/EventLoop.h"

namespace {

class EventLoopTimers : public KeeperTimers {
public:
    EventLoopTimers() : m_state(std::make_shared<State>()) {}
    ~EventLoopTimers() override {
        for (const auto& entry : m_state->tasks) {
            if (entry.second.loopTimer != 0) {
                m_loop.KillTimer(entry.second.loopTimer);
            }
        }
        m_state->tasks.clear();
    }

    UINT Start(UINT ms, Task task) override {
        // Ids start at 1; when the counter wraps to 0 it moves on to 1, so 0 stays free to mean
        // "no timer".
        const UINT id = m_state->next++;
        if (m_state->next == 0) {
            m_state->next = 1;
        }
        m_state->tasks[id] = Entry{std::move(task), 0};
        std::weak_ptr<State> weak = m_state;
        CEventLoop* loop = &m_loop;
        // The weak pointer lets a callback still queued after destruction return before it touches
        // the loop pointer or the map.
        auto run = [weak, id, loop] {
            const std::shared_ptr<State> state = weak.lock();
            if (!state) {
                return;
            }
            const auto found = state->tasks.find(id);
            if (found == state->tasks.end()) {
                return;
            }
            // Taken out of the map before it runs, so the task can call Start or Stop, or destroy
            // this object, without destroying the function being executed.
            Entry entry = std::move(found->second);
            state->tasks.erase(found);
            if (entry.loopTimer != 0) {
                loop->KillTimer(entry.loopTimer);
            }
            entry.task();
        };
        if (ms == 0) {
            m_loop.Post(run);
        } else {
            m_state->tasks[id].loopTimer = m_loop.SetTimer(ms, run);
        }
        return id;
    }

    void Stop(UINT id) override {
        const auto found = m_state->tasks.find(id);
        if (found == m_state->tasks.end()) {
            return;
        }
        if (found->second.loopTimer != 0) {
            m_loop.KillTimer(found->second.loopTimer);
        }
        // For a posted task this erase is the whole cancellation: the callback still comes, but
        // finds no entry.
        m_state->tasks.erase(found);
    }

    uint64_t NowMs() override {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

private:
    struct Entry {
        Task task;
        UINT loopTimer;  // 0 for a posted task
    };
    // Shared with the loop's callbacks, which outlive nothing: they find it gone.
    struct State {
        UINT next = 1;
        std::map<UINT, Entry> tasks;
    };
    CEventLoop& m_loop = CEventLoop::Current();
    std::shared_ptr<State> m_state;
};

}  // namespace

std::shared_ptr<KeeperTimers> MakeEventLoopTimers() {
    return std::make_shared<EventLoopTimers>();
}
