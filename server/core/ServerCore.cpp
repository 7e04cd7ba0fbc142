// ServerCore (ServerCore.h): its construction, the table of its commands, and what it tells of
// itself.
#include "core/ServerCore.h"

#include <algorithm>

#include "core/CoreInternals.h"

namespace qserver {

// Maps command names to handlers, sets up the core and answers questions about its present state.
// Construction fills m_queues from the configuration, restores and corrects the stored state in
// one transaction, and only then counts the live figures and runs the first Tick. The getters
// compute their results from the queues, held lists and sessions at each call, so they keep no
// totals that could drift from the model.
const ServerCore::Command ServerCore::kCommands[] = {
    {"Login", false, &ServerCore::OnLogin},
    {"Resume", false, &ServerCore::OnResume},
    {"LogOff", false, &ServerCore::OnLogOff},
    {"AddClient", false, &ServerCore::OnAddClient},
    {"KioskLogin", false, &ServerCore::OnKioskLogin},
    {"GetMessage", true, &ServerCore::OnGetMessage},
    {"Call", true, &ServerCore::OnCall},
    {"CallAgain", true, &ServerCore::OnCallAgain},
    {"BeginSrv", true, &ServerCore::OnBeginService},
    {"EndSrv", true, &ServerCore::OnEndService},
    {"RemoveQClient", true, &ServerCore::OnRemoveClient},
    {"HandUp", true, &ServerCore::OnHangUp},
    {"TransferQClient", true, &ServerCore::OnTransfer},
    {"Pause", true, &ServerCore::OnPause},
    {"AddWaitQClient", true, &ServerCore::OnAddWait},
    {"ClearWaitClient", true, &ServerCore::OnClearWait},
    {"QueueState", true, &ServerCore::OnQueueState},
    {"Score", true, &ServerCore::OnScore},
    {"CheckIn", false, &ServerCore::OnCheckIn},
    {"SetPriority", true, &ServerCore::OnSetPriority},
    {"Clock", false, &ServerCore::OnClock},
};

// Compares names exactly, case included. The result points into the static table and stays valid
// for the whole run; an unknown name gives null.
const ServerCore::Command* ServerCore::FindCommand(const std::string& name) {
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return &command;
        }
    }
    return nullptr;
}

ServerCore::ServerCore(const Config& config, Store& store, Output& output,
                       PasswordVerifier* verifier)
    : m_config(std::make_shared<const Config>(config)),
      m_store(store),
      m_output(output),
      m_codePage(config.codePage),
      m_verifier(verifier ? verifier : &m_inlineVerifier),
      m_clock(SteadyMs) {
    m_startedAt = Now();
    // Restore closes tickets whose queue is not in m_queues, so this comes first. The pointers go
    // into the core's own copy, not the caller's config.
    for (const QueueConfig& queue : m_config->queues) {
        m_queues[queue.id].config = &queue;
    }
    m_store.Begin();
    Restore();
    Persist();
    SaveNames();
    if (!m_store.Commit()) {
        m_startError = "the open tickets cannot be written back: " + m_store.Error();
    }
    // The restore is no command that could be undone, so its journal entries and change marks must
    // not carry over into the first one.
    m_journal.Forget();
    m_dirty.clear();
    m_changedQueues.clear();
    RestoreLive();
    Tick();  // sessions whose grace ended while the server was down
}

// The flag is shared, so a holder of the pointer can still read false after the core's members are
// gone.
ServerCore::~ServerCore() {
    *m_alive = false;
}

// Both throttles are built anew, so what they had counted under the old policy is dropped.
void ServerCore::SetLoginPolicy(const LoginPolicy& policy) {
    m_loginPolicy = policy;
    m_workerThrottle = LoginThrottle(policy.worker);
    m_peerThrottle = LoginThrottle(policy.peer);
}

size_t ServerCore::LoggedIn() const {
    return static_cast<size_t>(
        std::count_if(m_sessions.begin(), m_sessions.end(),
                      [](const auto& entry) { return entry.second.worker != nullptr; }));
}

// The undo step holds a reference to counts, which must outlive the journal entry, and its own
// copy of key. Undoing a first count leaves the key at 0 rather than removing it.
void ServerCore::Count(std::map<std::string, uint64_t>& counts, const std::string& key) {
    ++counts[key];
    m_journal.OnUndo([&counts, key] { --counts[key]; });
}

// Looks at every waiting ticket, because the head need not be the oldest. At 1000, arrivals at 970
// and 940 give 60; an arrival later than now cannot make the result negative through the minimum.
int64_t ServerCore::OldestWait(const std::string& queueId) const {
    const auto queue = m_queues.find(queueId);
    if (queue == m_queues.end() || queue->second.waiting.empty()) {
        return 0;
    }
    time_t oldest = Now();
    for (const std::string& id : queue->second.waiting) {
        oldest = std::min(oldest, m_tickets.at(id).arrivedAt);
    }
    return static_cast<int64_t>(Now() - oldest);
}

// Pause is tested first, so a paused desk whose worker still holds a client counts as paused, not
// serving. Detached sessions count too.
ServerCore::DeskStates ServerCore::Desks() const {
    DeskStates states;
    for (const auto& [key, session] : m_sessions) {
        if (!session.worker || session.withClients) {
            continue;  // not logged in, or a display
        }
        const auto held = m_held.find(session.worker->id);
        if (session.paused) {
            ++states.paused;
        } else if (held != m_held.end() && !held->second.empty()) {
            ++states.serving;
        } else {
            ++states.idle;
        }
    }
    return states;
}

std::vector<std::string> ServerCore::Waiting(const std::string& queueId) const {
    auto it = m_queues.find(queueId);
    return it == m_queues.end()
               ? std::vector<std::string>()
               : std::vector<std::string>(it->second.waiting.begin(), it->second.waiting.end());
}

std::vector<std::string> ServerCore::Held(const std::string& workerId) const {
    auto it = m_held.find(workerId);
    return it == m_held.end() ? std::vector<std::string>()
                              : std::vector<std::string>(it->second.begin(), it->second.end());
}

}  // namespace qserver
