/*
 * Finds a queue by the digits of its id through a hash map that is built lazily. Find compares the
 * stored list address and change counts with the present ones, has Build refill the map when they
 * differ, and checks a hit against the live list before returning it.
 */
#include "queues/QueueIndex.h"

#include "siblings/tessera/Queue.h"

namespace {

// The queue id with everything but the ASCII digits removed.
std::string DigitsOf(const CString& queueId) {
    std::string digits;
    for (const char ch : queueId.Str()) {
        if (ch >= '0' && ch <= '9') {
            digits += ch;
        }
    }
    return digits;
}

bool AllDigits(const CString& id) {
    for (const char ch : id.Str()) {
        if (ch < '0' || ch > '9') {
            return false;
        }
    }
    return true;
}

}  // namespace

// The list's address is compared too, since another list could have the same change count.
bool CQueueIndex::IsCurrent(const CPtrList& queues) const {
    return m_list == &queues && m_listChanges == queues.GetChangeCount() &&
           m_idChanges == CQueue::GetIdChangeCount();
}

// emplace keeps the entry already there, so each id maps to the first queue that answers to it.
void CQueueIndex::Build(const CPtrList& queues) {
    m_entries.clear();
    for (POSITION pos = queues.GetHeadPosition(); pos != nullptr;) {
        // GetNext moves pos on, so the queue's own node is saved first.
        const POSITION node = pos;
        auto* queue = static_cast<CQueue*>(queues.GetNext(pos));
        std::string digits = DigitsOf(queue->GetId());
        // An id without digits, such as "Main", gets no entry, as Find refuses an empty id.
        if (!digits.empty()) {
            m_entries.emplace(std::move(digits), Entry{node, queue});
        }
    }
    m_list = &queues;
    m_listChanges = queues.GetChangeCount();
    m_idChanges = CQueue::GetIdChangeCount();
}

CQueue* CQueueIndex::Find(const CPtrList& queues, const CString& id) {
    if (id.IsEmpty() || !AllDigits(id)) {
        return nullptr;
    }
    // A hit that fails the check below forces one rebuild; a second failure gives null, so the
    // loop can't run on.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0 || !IsCurrent(queues)) {
            Build(queues);
        }
        const auto entry = m_entries.find(id.Str());
        if (entry == m_entries.end()) {
            return nullptr;
        }
        const Entry& found = entry->second;
        if (queues.GetAt(found.node) == found.queue && DigitsOf(found.queue->GetId()) == id.Str()) {
            return found.queue;
        }
    }
    return nullptr;
}
