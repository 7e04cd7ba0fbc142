// ServerCore's texts for the hall displays beyond the classic events (ServerCore.h): the desks'
// states ("DeskState"), so that a room whose doctor logged off, paused or whose desk is gone is
// not shown with its last patient, and how a called patient's visit closed ("ClientDone"), so that
// the patient's ticket page does not call a patient who never came "served".
//
// A desk's state is its session's: "closed" without a logged-in worker, "paused", "serving" while
// its worker holds a client, "idle" otherwise (a detached session counts as its worker's: the
// desk is expected back). The commands mark the desks they may have changed, with the workers
// that were there (a session touched, a client taken into or out of a worker's list), so that a
// desk's session is found by its workers, without a walk of every session; at the end of each
// command the marked desks
// whose state differs from what the watchers were told last are sent, one "DeskState" to each
// watcher of the queues the desk serves or served. A watcher gets every configured desk at once
// (/All TRUE) with its queue list, and after a reload, so that a desk that is gone is known by
// its absence.
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CoreInternals.h"
#include "core/ServerCore.h"
#include "wire/EventText.h"

namespace qserver {

namespace {

std::string DeskRecord(const std::string& address, const std::string& callName,
                       const std::string& state) {
    return "/PhyAddr " + Escaped(address) + "/WndName " + Escaped(callName) + "/State " + state;
}

}  // namespace

void ServerCore::NoteDesk(const std::string& address, const std::string& workerId) {
    m_changedDesks[address].insert(workerId);
}

void ServerCore::NoteHolder(const std::string& workerId) {
    if (const Session* session = SessionOfWorker(workerId)) {
        NoteDesk(session->address, workerId);
    }
}

std::string ServerCore::DeskStateOf(const Session* session) const {
    if (!session) {
        return "closed";
    }
    if (session->paused) {
        return "paused";
    }
    auto held = m_held.find(session->worker->id);
    return held != m_held.end() && !held->second.empty() ? "serving" : "idle";
}

std::string ServerCore::CallNameOf(const DeskConfig& desk) {
    return desk.callName.empty() ? desk.name : desk.callName;
}

void ServerCore::SendDeskStates() {
    if (m_changedDesks.empty()) {
        return;
    }
    std::map<std::string, std::set<std::string>> changed;
    changed.swap(m_changedDesks);
    for (const auto& [address, workers] : changed) {
        const DeskConfig* desk = m_config->FindDesk(address);
        if (!desk) {
            // A desk a reload removed (the reload tells every watcher): what it was told is
            // forgotten, so that a desk added again is told afresh.
            if (m_groupOpen) {
                m_journal.KeepEntry(m_deskTold, address);
            }
            m_deskTold.erase(address);
            continue;
        }
        // A worker at the desk now was marked there: its log-in touched the session.
        const Session* session = nullptr;
        for (const std::string& workerId : workers) {
            const Session* at = SessionOfWorker(workerId);
            if (at && at->address == address) {
                session = at;
            }
        }
        const std::string state = DeskStateOf(session);
        auto told = m_deskTold.find(address);
        if (told != m_deskTold.end() && told->second.state == state) {
            continue;
        }
        if (m_groupOpen) {
            m_journal.KeepEntry(m_deskTold, address);  // a group taken back was never told
        }
        DeskTold& now = m_deskTold[address];
        std::set<std::string> queues = std::move(now.queues);
        const std::vector<std::string>& served = session ? session->served : desk->queues;
        queues.insert(served.begin(), served.end());
        const SharedText text = std::make_shared<const std::string>(
            Event("DeskState")
                .Add("All", "FALSE")
                .Section("`desk`", DeskRecord(address, CallNameOf(*desk), state))
                .Text());
        for (const Session* watcher : ServingAny(queues)) {
            if (IsWatcher(*watcher) && watcher->address != address) {
                SendTo(*watcher, text);
            }
        }
        now.state = state;
        now.since = Now();
        now.queues = std::set<std::string>(served.begin(), served.end());
    }
}

void ServerCore::SendClientDone(const Ticket& ticket, const std::string& outcome,
                                const Session& desk) {
    SendToPlace(ticket.lastQueueId, false,
                Event("ClientDone")
                    .Add("QClientId", ticket.id)
                    .Add("QueueId", ticket.lastQueueId)
                    .Add("Outcome", outcome)
                    .Add("PhyAddr", desk.address)
                    .Text(),
                &desk);
}

void ServerCore::SendAllDeskStates(const Session& watcher) {
    std::map<std::string, const Session*> atDesk;
    for (const auto& [key, session] : m_sessionsOfWorker) {
        const Session& at = m_sessions.at(*session.begin());
        atDesk[at.address] = &at;
    }
    Event event("DeskState");
    event.Add("All", "TRUE");
    for (const DeskConfig& desk : m_config->desks) {
        if (desk.address != watcher.address) {
            auto at = atDesk.find(desk.address);
            event.Section("`desk`",
                          DeskRecord(desk.address, CallNameOf(desk),
                                     DeskStateOf(at == atDesk.end() ? nullptr : at->second)));
        }
    }
    SendTo(watcher, event.Text());
}

}  // namespace qserver
