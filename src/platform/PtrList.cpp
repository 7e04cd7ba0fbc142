/*
 * Keeps a doubly linked list of untyped pointers and reports its changes to registered observers.
 * AddHead and AddTail pass through InsertBefore and InsertAfter, which pick the neighbours and
 * leave the pointer work to Link; RemoveHead and RemoveTail pass through RemoveAt. An insertion is
 * announced once the node is linked and counted, a removal while the node is still in place.
 * RemoveAll reports one OnCleared instead of a removal per node.
 */
#include "platform/PtrList.h"

#include <algorithm>

struct CPtrListNode {
    CPtrListNode* prev;
    CPtrListNode* next;
    void* value;
};

namespace {

// Links a new node between prev and next (either null at an end of the list).
POSITION Link(POSITION prev, POSITION next, void* value, POSITION& head, POSITION& tail) {
    // With both neighbours null, as in an empty list, the new node becomes head and tail at once.
    auto* node = new CPtrListNode{prev, next, value};
    (prev != nullptr ? prev->next : head) = node;
    (next != nullptr ? next->prev : tail) = node;
    return node;
}

}  // namespace

CPtrList::CPtrList(int /*blockSize*/) {}

CPtrList::~CPtrList() {
    // Runs while the observers are still registered, so that they receive OnCleared.
    RemoveAll();
    m_observers.clear();
}

void CPtrList::AddObserver(CPtrListObserver* observer) {
    if (observer != nullptr) {
        m_observers.push_back(observer);
    }
}

void CPtrList::RemoveObserver(CPtrListObserver* observer) {
    // Drops one registration per call: an observer added twice is still told once after one
    // removal.
    const auto it = std::find(m_observers.begin(), m_observers.end(), observer);
    if (it != m_observers.end()) {
        m_observers.erase(it);
    }
}

void CPtrList::NotifyInserted(POSITION node) const {
    // Iterates the live vector, so an observer must not register or unregister anyone from inside
    // a callback.
    for (CPtrListObserver* observer : m_observers) {
        observer->OnInserted(*this, node);
    }
}

void CPtrList::NotifyRemoving(POSITION node) const {
    for (CPtrListObserver* observer : m_observers) {
        observer->OnRemoving(*this, node);
    }
}

void*& CPtrList::GetHead() {
    return m_head->value;
}

void*& CPtrList::GetTail() {
    return m_tail->value;
}

void* CPtrList::RemoveHead() {
    void* value = m_head->value;
    // RemoveAt takes its position by value, so moving m_head does not change which node it
    // deletes.
    RemoveAt(m_head);
    return value;
}

void* CPtrList::RemoveTail() {
    void* value = m_tail->value;
    RemoveAt(m_tail);
    return value;
}

void*& CPtrList::GetNext(POSITION& pos) const {
    POSITION node = pos;
    pos = node->next;
    return node->value;
}

void*& CPtrList::GetPrev(POSITION& pos) const {
    POSITION node = pos;
    pos = node->prev;
    return node->value;
}

void*& CPtrList::GetAt(POSITION pos) const {
    return pos->value;
}

void CPtrList::SetAt(POSITION pos, void* value) {
    // Observers see a replacement as a removal and an insertion at the same node, yet it counts as
    // one change and the position stays valid.
    NotifyRemoving(pos);
    pos->value = value;
    ++m_changes;
    NotifyInserted(pos);
}

POSITION CPtrList::AddHead(void* value) {
    return InsertBefore(m_head, value);
}

POSITION CPtrList::AddTail(void* value) {
    return InsertAfter(m_tail, value);
}

void CPtrList::AddTail(const CPtrList& other) {
    // Walks other up to its tail as it is now, so that a list appended to itself doubles once.
    const POSITION last = other.m_tail;
    for (POSITION pos = other.m_head; pos != nullptr; pos = pos->next) {
        AddTail(pos->value);
        if (pos == last) {
            break;
        }
    }
}

POSITION CPtrList::InsertBefore(POSITION pos, void* value) {
    POSITION next = pos != nullptr ? pos : m_head;
    POSITION prev = next != nullptr ? next->prev : nullptr;
    ++m_count;
    ++m_changes;
    const POSITION node = Link(prev, next, value, m_head, m_tail);
    NotifyInserted(node);
    return node;
}

POSITION CPtrList::InsertAfter(POSITION pos, void* value) {
    POSITION prev = pos != nullptr ? pos : m_tail;
    POSITION next = prev != nullptr ? prev->next : nullptr;
    ++m_count;
    ++m_changes;
    const POSITION node = Link(prev, next, value, m_head, m_tail);
    NotifyInserted(node);
    return node;
}

void CPtrList::RemoveAt(POSITION pos) {
    NotifyRemoving(pos);
    (pos->prev != nullptr ? pos->prev->next : m_head) = pos->next;
    (pos->next != nullptr ? pos->next->prev : m_tail) = pos->prev;
    delete pos;
    --m_count;
    ++m_changes;
}

void CPtrList::RemoveAll() {
    for (POSITION pos = m_head; pos != nullptr;) {
        // The successor must be read before the node is freed.
        POSITION next = pos->next;
        delete pos;
        pos = next;
    }
    m_head = nullptr;
    m_tail = nullptr;
    m_count = 0;
    // Clearing counts as one change, however many nodes went.
    ++m_changes;
    for (CPtrListObserver* observer : m_observers) {
        observer->OnCleared(*this);
    }
}

POSITION CPtrList::Find(void* value, POSITION startAfter) const {
    // Passing the last match back as startAfter finds the next duplicate.
    for (POSITION pos = startAfter != nullptr ? startAfter->next : m_head; pos != nullptr;
         pos = pos->next) {
        if (pos->value == value) {
            return pos;
        }
    }
    return nullptr;
}

POSITION CPtrList::FindIndex(int index) const {
    if (index < 0 || index >= m_count) {
        return nullptr;
    }
    POSITION pos = m_head;
    for (int i = 0; i < index; ++i) {
        pos = pos->next;
    }
    return pos;
}
