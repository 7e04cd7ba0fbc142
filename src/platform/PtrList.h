// CPtrList: an ordered list of untyped pointers, walked with POSITION cursors.
//
// A POSITION names one node; it stays valid until that node is removed. The list never owns what
// the pointers point to. Iteration idiom:
//
//   for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
//       Item* item = static_cast<Item*>(list.GetNext(pos));   // pos already moved on
//       ...                                                  // item's node may be removed here
//   }
#pragma once

#include <vector>

#include "platform/Types.h"

struct CPtrListNode;
using POSITION = CPtrListNode*;
class CPtrList;

// Told of every counted change of a list it observes (see CPtrList::AddObserver), synchronously,
// inside the change. An observer must not change the list from these calls.
class CPtrListObserver {
public:
    // A value was linked into the list at node (an insertion, or SetAt's new value).
    virtual void OnInserted(const CPtrList& list, POSITION node) = 0;
    // The value at node is about to leave the list (a removal, or SetAt's old value); node and
    // its value are still in the list.
    virtual void OnRemoving(const CPtrList& list, POSITION node) = 0;
    // RemoveAll (also the list's destruction) has emptied the list.
    virtual void OnCleared(const CPtrList& list) = 0;

protected:
    ~CPtrListObserver() = default;
};

class CPtrList {
public:
    // The block size is accepted for compatibility; nodes are allocated one by one.
    explicit CPtrList(int blockSize = 10);
    ~CPtrList();
    CPtrList(const CPtrList&) = delete;
    CPtrList& operator=(const CPtrList&) = delete;

    int GetCount() const { return m_count; }
    int GetSize() const { return m_count; }
    BOOL IsEmpty() const { return m_count == 0 ? TRUE : FALSE; }

    POSITION GetHeadPosition() const { return m_head; }
    POSITION GetTailPosition() const { return m_tail; }

    // REQUIRES: the list is not empty.
    void*& GetHead();
    void*& GetTail();
    void* RemoveHead();
    void* RemoveTail();

    // Returns the element at pos and moves pos to the next (or previous) node, null at the end.
    // REQUIRES: pos is a valid position of this list.
    void*& GetNext(POSITION& pos) const;
    void*& GetPrev(POSITION& pos) const;
    void*& GetAt(POSITION pos) const;
    void SetAt(POSITION pos, void* value);

    POSITION AddHead(void* value);
    POSITION AddTail(void* value);
    // Appends every element of other, in order.
    void AddTail(const CPtrList& other);
    // A null pos inserts at the head (InsertBefore) or the tail (InsertAfter).
    POSITION InsertBefore(POSITION pos, void* value);
    POSITION InsertAfter(POSITION pos, void* value);
    // REQUIRES: pos is a valid position of this list; it is invalid afterwards.
    void RemoveAt(POSITION pos);
    void RemoveAll();

    // The first node holding value, searching after startAfter (from the head when null).
    POSITION Find(void* value, POSITION startAfter = nullptr) const;
    // The node at a 0-based index; null when index is negative or not below the count.
    POSITION FindIndex(int index) const;

    // Grows by one with every insertion, removal and SetAt (a value written through a reference
    // that an accessor returns is not counted): whoever keeps something derived from the list
    // compares it to know that the list is unchanged.
    uint64_t GetChangeCount() const { return m_changes; }

    // Registers observer (not owned) for every counted change from now on, until it is removed;
    // a removal of an observer that is not registered does nothing. REQUIRES: an observer is
    // removed before it is destroyed; the list tells its observers when it is destroyed
    // (OnCleared) and forgets them.
    void AddObserver(CPtrListObserver* observer);
    void RemoveObserver(CPtrListObserver* observer);

private:
    void NotifyInserted(POSITION node) const;
    void NotifyRemoving(POSITION node) const;

    POSITION m_head = nullptr;
    POSITION m_tail = nullptr;
    int m_count = 0;
    uint64_t m_changes = 0;
    std::vector<CPtrListObserver*> m_observers;
};
