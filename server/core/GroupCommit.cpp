// ServerCore's group commit (ServerCore.h, docs/architecture.md): commands in savepoints of a
// group's transaction, taken back alone or with the group, the read-only state after repeated
// store failures, and the texts delivered once committed.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Log.h"
#include "core/ServerCore.h"

namespace qserver {

// Commands share one store transaction, and their texts wait in m_pending until it commits.
// BeginCommand() sets a savepoint and notes how far the journal, m_pending and m_authenticated
// reach; EndCommand() either takes the command back to those marks or keeps it, and records in
// m_group where its texts end. CommitGroup() then commits and delivers, or undoes the model
// through the journal and sorts the texts by entry. A change to the model must be journalled
// before it is made, and a store write must go through Write(), or the two cannot be taken back
// together.
void ServerCore::BeginCommand() {
    if (!m_groupOpen) {
        m_groupOpen = true;
        ++m_groups;
        m_groupWrote = false;
        m_groupStartedMs = m_clock();
        m_store.Begin();
    }
    m_wrote = false;
    m_store.Savepoint();
    m_commandJournal = m_journal.Mark();
    m_commandTexts = m_pending.size();
    m_commandAuthenticated = m_authenticated.size();
}

bool ServerCore::EndCommand(int connection, const std::string& address) {
    Persist();
    // A requester of connection -1 is the server itself (the arrival generator): it is told by
    // the result, not by a text.
    const bool refused = m_readOnly && m_wrote;
    // m_wrote is read after Persist(), so that what Persist() writes through Write() counts too. A
    // command that wrote nothing passes here even while the server is read-only.
    if (refused || (m_wrote && !m_store.Error().empty())) {
        m_store.RollbackToSavepoint();
        // This must come before the SendError() calls below: it cuts m_pending back to the
        // command's mark and would take the refusal with it.
        DiscardCommand();
        if (refused && connection >= 0) {
            SendError(connection, address, SERVER_ERROR_READ_ONLY,
                      "the server is read-only after repeated store failures: nothing was changed");
        } else if (!refused) {
            StoreFailed();
            if (connection >= 0) {
                SendError(connection, address, SERVER_ERROR_STORE_FAILED,
                          "the server could not store the command: nothing was changed");
            }
            AnnounceReadOnly();
        }
        // Marked as standing: the refusal holds whatever becomes of the group, so a failed commit
        // still delivers it.
        m_group.push_back({connection, address, m_pending.size(), true});
        if (!m_turn) {
            CommitGroup();
        }
        return false;
    }
    m_store.ReleaseSavepoint();
    m_groupWrote = m_groupWrote || m_wrote;
    Flush();
    m_group.push_back({connection, address, m_pending.size(), false});
    // Within a turn the commit is left to EndTurn(), unless the group has grown full or old by the
    // time a command ends.
    if (!m_turn || m_group.size() >= kMaxGroupCommands ||
        m_clock() - m_groupStartedMs >= kMaxGroupMs) {
        CommitGroup();
    }
    return true;
}

void ServerCore::DiscardCommand() {
    m_pending.erase(m_pending.begin() + static_cast<long>(m_commandTexts), m_pending.end());
    m_authenticated.resize(m_commandAuthenticated);
    m_journal.UndoTo(m_commandJournal);
    // The indexes are not journalled themselves, so they are rebuilt from the sessions, tickets
    // and held lists that the undo has just restored.
    Reindex();
    m_dirty.clear();
    m_dirtySessions.clear();
    m_changedQueues.clear();
}

bool ServerCore::CommitGroup() {
    if (!m_groupOpen) {
        return true;
    }
    m_groupOpen = false;
    std::vector<GroupEntry> group;
    group.swap(m_group);
    const auto committing = std::chrono::steady_clock::now();
    const bool committed = m_store.Commit();
    m_metrics.commitSeconds.Observe(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - committing).count());
    if (committed) {
        if (m_groupWrote) {
            // Only a commit that carried writes ends the run of failures; a group of mere reads
            // leaves the count as it is.
            m_storeFailures = 0;
        }
        m_journal.Forget();
        Deliver();
        return true;
    }
    m_journal.Undo();
    Reindex();
    // The log-ins of this group were undone with it, so their connections must not be reported as
    // authenticated.
    m_authenticated.clear();
    std::vector<PendingText> texts;
    texts.swap(m_pending);
    bool waited = false;  // a command waited for this commit (the others were counted already)
    size_t begin = 0;
    // Each entry owns the texts from the previous entry's end up to its own textsEnd. With ends 2
    // (standing), 5 (not standing) and 6 (standing), texts 0, 1 and 5 are kept, and texts 2 to 4
    // give way to one error.
    for (const GroupEntry& entry : group) {
        if (entry.standing) {
            m_pending.insert(m_pending.end(), texts.begin() + static_cast<long>(begin),
                             texts.begin() + static_cast<long>(entry.textsEnd));
        } else {
            waited = true;
            if (entry.connection >= 0) {
                SendError(entry.connection, entry.address, SERVER_ERROR_STORE_FAILED,
                          "the server could not store the command: nothing was changed");
            }
        }
        begin = entry.textsEnd;
    }
    if (waited) {
        // A failed commit counts as one failure, however many commands waited for it.
        StoreFailed();
    }
    AnnounceReadOnly();
    Deliver();
    return false;
}

void ServerCore::Answered() {
    if (m_groupOpen) {
        // Closes the range of a text queued outside a command. Without this entry the text would
        // fall into the next command's range and be dropped if the commit failed.
        m_group.push_back({-1, "", m_pending.size(), true});
        return;
    }
    Deliver();
}

void ServerCore::EndTurn() {
    m_turn = false;
    CommitGroup();
}

void ServerCore::StoreFailed() {
    ++m_storeFailures;
    qserver::Log(LogLevel::Error, "store_failed")
        .Add("error", m_store.Error())
        .Add("in_a_row", m_storeFailures);
    if (m_storeFailures >= kStoreFailuresBeforeReadOnly && !m_readOnly) {
        m_readOnly = true;
        m_readOnlyAnnounced = false;
        qserver::Log(LogLevel::Error, "read_only")
            .Add("store_failures", m_storeFailures)
            .Add("reason",
                 "the server is read-only now: it refuses every command that writes "
                 "until it is restarted");
    }
}

void ServerCore::AnnounceReadOnly() {
    if (!m_readOnly || m_readOnlyAnnounced) {
        return;
    }
    m_readOnlyAnnounced = true;
    for (const auto& entry : m_sessions) {
        if (entry.second.worker || entry.second.kiosk) {
            SendError(entry.second.connection, entry.second.address, SERVER_ERROR_READ_ONLY,
                      "the server is read-only after repeated store failures; commands that"
                      " change the queues are refused");
        }
    }
}

void ServerCore::Deliver() {
    std::vector<int> authenticated;
    // Swapped out before the calls, so that anything queued while sending lands in a fresh list
    // and does not disturb the loops.
    authenticated.swap(m_authenticated);
    for (const int connection : authenticated) {
        m_output.Authenticated(connection);
    }
    // The watchers' texts of one event are one body, next to each other: it is converted once.
    m_delivering.swap(m_pending);
    const std::string* converted = nullptr;
    std::string_view body;
    for (const PendingText& text : m_delivering) {
        // Comparing addresses is enough: m_delivering holds the bodies until the end, so an
        // address cannot be reused by another body meanwhile.
        if (text.body.get() != converted) {
            converted = text.body.get();
            body = m_codePage.ToDesk(*text.body, m_deskScratch);
        }
        // The route has its own scratch buffer because body may still point into m_deskScratch and
        // is used again for the next text.
        m_output.SendParts(text.connection,
                           text.route ? m_codePage.ToDesk(*text.route, m_routeScratch) : "", body);
    }
    m_delivering.clear();
}

Store& ServerCore::Write() {
    m_wrote = true;
    return m_store;
}

void ServerCore::KeepSession(const Session& session) {
    m_journal.KeepEntry(m_sessions, SessionKey{session.connection, session.address});
}

ServerCore::Ticket& ServerCore::Edit(Ticket& ticket) {
    m_journal.KeepEntry(m_tickets, ticket.id);
    m_dirty.insert(ticket.id);
    return ticket;
}

void ServerCore::ListInsert(IdList& list, long index, const std::string& id) {
    list.insert(list.begin() + index, id);
    // The list is captured by reference, so it must stay where it is until the journal is undone
    // or forgotten. The index fits only once later changes to the list have been undone.
    m_journal.OnUndo([&list, index] { list.erase(list.begin() + index); });
}

void ServerCore::ListErase(IdList& list, IdList::iterator at) {
    const long index = at - list.begin();
    std::string id = std::move(*at);
    list.erase(at);
    m_journal.OnUndo([&list, index, id] { list.insert(list.begin() + index, id); });
}

}  // namespace qserver
