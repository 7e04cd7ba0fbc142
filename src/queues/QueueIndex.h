// CQueueIndex: the caller's lookup of a queue of its queue list by the id that the server's
// events name it with.
//
// A queue answers to an id when its own id, with everything but the ASCII digits removed, is that
// id: "Q01" answers to "01", and an id holding anything but digits names no queue. The first
// queue of the list that answers is the one found.
//
// Cost: a lookup is one hash of the id while neither the list (CPtrList::GetChangeCount) nor any
// queue's id (CQueue::GetIdChangeCount) changed; the first lookup after a change builds the index
// again, one pass over the list. A queue written into the list through a reference that the
// list's accessors return is no counted change: a hit is checked against its node and its id
// (and the index built again when they disagree), but such a queue is not found before the list
// or an id changes next.
//
// The index keeps list nodes and queue pointers, never dereferenced before the change counts
// have been compared; it owns nothing.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "platform/CString.h"
#include "platform/PtrList.h"

class CQueue;

class CQueueIndex {
public:
    // The first queue of queues (CQueue pointers) that answers to id; null for an empty id and
    // when none answers. queues should be the same list at every call (another list is indexed
    // anew).
    CQueue* Find(const CPtrList& queues, const CString& id);

private:
    struct Entry {
        POSITION node;
        CQueue* queue;
    };

    bool IsCurrent(const CPtrList& queues) const;
    void Build(const CPtrList& queues);

    std::unordered_map<std::string, Entry> m_entries;
    const CPtrList* m_list = nullptr;
    uint64_t m_listChanges = 0;
    uint64_t m_idChanges = 0;
};
