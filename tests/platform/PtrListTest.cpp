// CPtrList: order, insertion at every place, removal while iterating, searches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/PtrList.h"

namespace {

// Tests CPtrList with pointers into g_items, where each element holds its own index, so that a
// list can be read back as numbers. Contents walks a list in both directions and checks its count,
// which exposes a broken backward link even when the forward order is right. The fixture begins
// with 1, 2, 3. The observer tests at the end record the list's callbacks in a log and compare it
// with the changes made.
int g_items[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// The index must be from 0 to 7. The list stores the address, so Find looks for the same pointer
// and not for an equal number.
void* Item(int i) {
    return &g_items[i];
}

// The list's elements as item numbers, head to tail; the walk back from the tail must agree.
std::vector<int> Contents(const CPtrList& list) {
    std::vector<int> forward;
    // GetNext returns the value at pos and then moves pos on, to null after the tail, so the loop
    // header has no step of its own.
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        forward.push_back(*static_cast<int*>(list.GetNext(pos)));
    }
    std::vector<int> backward;
    for (POSITION pos = list.GetTailPosition(); pos != nullptr;) {
        backward.insert(backward.begin(), *static_cast<int*>(list.GetPrev(pos)));
    }
    EXPECT_EQ(forward, backward);
    EXPECT_EQ(list.GetCount(), static_cast<int>(forward.size()));
    return forward;
}

class PtrListTest : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 1; i <= 3; ++i) {
            list.AddTail(Item(i));
        }
    }
    CPtrList list;
};

TEST_F(PtrListTest, InsertsAtHeadTailAndAroundNodes) {
    list.InsertBefore(list.GetHeadPosition(), Item(0));
    list.InsertAfter(list.GetTailPosition(), Item(4));
    // With a null position InsertBefore adds at the head and InsertAfter at the tail, hence 5
    // first and 6 last.
    list.InsertBefore(nullptr, Item(5));
    list.InsertAfter(nullptr, Item(6));
    EXPECT_EQ(Contents(list), (std::vector<int>{5, 0, 1, 2, 3, 4, 6}));

    // The position stays valid while neighbours are inserted, so both calls below work around the
    // same node.
    const POSITION two = list.Find(Item(2));
    list.InsertBefore(two, Item(7));
    list.InsertAfter(two, Item(7));
    EXPECT_EQ(Contents(list), (std::vector<int>{5, 0, 1, 7, 2, 7, 3, 4, 6}));
    EXPECT_EQ(list.GetHead(), Item(5));
    EXPECT_EQ(list.GetTail(), Item(6));
}

TEST_F(PtrListTest, InsertsIntoAnEmptyList) {
    // Both methods have the same signature, so one loop can call them through a member pointer.
    // The single node must become head and tail at once.
    for (auto insert : {&CPtrList::InsertBefore, &CPtrList::InsertAfter}) {
        CPtrList empty;
        const POSITION pos = (empty.*insert)(nullptr, Item(4));
        EXPECT_EQ(empty.GetHeadPosition(), pos);
        EXPECT_EQ(empty.GetTailPosition(), pos);
        EXPECT_EQ(Contents(empty), (std::vector<int>{4}));
    }
}

TEST_F(PtrListTest, RemovesTheCurrentNodeWhileIterating) {
    list.AddHead(Item(0));
    list.AddTail(Item(4));
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        // The node is remembered because GetNext moves pos past it; removing it afterwards leaves
        // pos on a node that is still in the list.
        const POSITION current = pos;
        if (*static_cast<int*>(list.GetNext(pos)) % 2 == 0) {
            list.RemoveAt(current);
        }
    }
    // The removed 0, 2 and 4 were the head, a middle node and the tail.
    EXPECT_EQ(Contents(list), (std::vector<int>{1, 3}));
    for (POSITION pos = list.GetHeadPosition(); pos != nullptr;) {
        const POSITION current = pos;
        list.GetNext(pos);
        list.RemoveAt(current);
    }
    EXPECT_EQ(Contents(list), std::vector<int>{});
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    EXPECT_EQ(list.GetTailPosition(), nullptr);
    // Adding to the emptied list shows that no link to a removed node is left behind.
    list.AddTail(Item(7));
    EXPECT_EQ(Contents(list), (std::vector<int>{7}));
}

TEST_F(PtrListTest, RemovesAtBothEnds) {
    EXPECT_EQ(list.RemoveHead(), Item(1));
    EXPECT_EQ(list.RemoveTail(), Item(3));
    EXPECT_EQ(Contents(list), (std::vector<int>{2}));
    // Removing the last node through the tail has to clear the head as well.
    EXPECT_EQ(list.RemoveTail(), Item(2));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetTailPosition(), nullptr);
}

TEST_F(PtrListTest, FindsByValueAndByIndex) {
    // The list is now 1, 2, 3, 2, with the same pointer at indexes 1 and 3.
    list.AddTail(Item(2));
    const POSITION first = list.Find(Item(2));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, list.FindIndex(1));
    // The search starts after the given node; if it included that node, it would find the first
    // one again.
    const POSITION second = list.Find(Item(2), first);
    EXPECT_EQ(second, list.FindIndex(3));
    EXPECT_EQ(list.Find(Item(2), second), nullptr);
    EXPECT_EQ(list.Find(Item(7)), nullptr);

    EXPECT_EQ(list.FindIndex(0), list.GetHeadPosition());
    EXPECT_EQ(list.FindIndex(3), list.GetTailPosition());
    EXPECT_EQ(list.FindIndex(4), nullptr);
    EXPECT_EQ(list.FindIndex(-1), nullptr);

    // Replaces the value but keeps the node, so the order is unchanged.
    list.SetAt(first, Item(6));
    EXPECT_EQ(Contents(list), (std::vector<int>{1, 6, 3, 2}));
}

TEST_F(PtrListTest, AppendsAnotherListAndItself) {
    CPtrList other;
    other.AddTail(Item(4));
    other.AddTail(Item(5));
    list.AddTail(other);
    EXPECT_EQ(Contents(list), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Contents(other), (std::vector<int>{4, 5}));

    // The copying must end at the old tail: if it followed the nodes it adds, it would never
    // finish.
    other.AddTail(other);
    EXPECT_EQ(Contents(other), (std::vector<int>{4, 5, 4, 5}));

    list.RemoveAll();
    EXPECT_EQ(Contents(list), std::vector<int>{});
    list.AddHead(Item(1));
    EXPECT_EQ(Contents(list), (std::vector<int>{1}));
}

}  // namespace

namespace {

// Writes every change it is told of as a line: "+3" inserted, "-3" removing (the item number of
// the node's value at the time), "clear".
class RecordingObserver : public CPtrListObserver {
public:
    void OnInserted(const CPtrList& list, POSITION node) override {
        log.push_back("+" + std::to_string(*static_cast<int*>(list.GetAt(node))));
    }
    // The node is still linked at this point, so its old value can be read.
    void OnRemoving(const CPtrList& list, POSITION node) override {
        log.push_back("-" + std::to_string(*static_cast<int*>(list.GetAt(node))));
    }
    // The text differs if the list still has elements, so an expected "clear" also checks that it
    // was emptied before the call.
    void OnCleared(const CPtrList& list) override {
        log.push_back(list.IsEmpty() ? "clear" : "clear, not empty");
    }
    std::vector<std::string> log;
};

TEST(PtrListObserver, IsToldOfEveryCountedChangeWithTheNodeStillInTheList) {
    RecordingObserver first;
    RecordingObserver second;
    CPtrList list;
    list.AddObserver(&first);
    list.AddObserver(&second);
    list.AddTail(Item(1));
    POSITION two = list.AddTail(Item(2));
    list.AddHead(Item(0));
    list.InsertBefore(two, Item(3));
    list.InsertAfter(two, Item(4));
    // Reported as two changes on the same node: "-2" for the old value, then "+5" for the new one.
    list.SetAt(two, Item(5));
    list.RemoveAt(two);
    list.RemoveHead();
    list.RemoveTail();
    // A write through a reference is no counted change.
    list.GetHead() = Item(6);
    list.RemoveObserver(&second);
    list.RemoveObserver(&second);  // not registered: nothing
    // The two remaining elements are reported by one "clear" and not by a removal each.
    list.RemoveAll();
    const std::vector<std::string> told = {"+1", "+2", "+0", "+3", "+4",
                                           "-2", "+5", "-5", "-0", "-4"};
    // Only the first observer is still registered at RemoveAll, so only its log ends with "clear".
    std::vector<std::string> withClear = told;
    withClear.push_back("clear");
    EXPECT_EQ(first.log, withClear);
    EXPECT_EQ(second.log, told);
    EXPECT_TRUE(list.IsEmpty());
    list.RemoveObserver(&first);
}

TEST(PtrListObserver, IsToldWhenTheListIsDestroyed) {
    RecordingObserver observer;
    {
        // The inner scope destroys the list while the observer is still alive to be told.
        CPtrList list;
        list.AddObserver(&observer);
        list.AddTail(Item(1));
    }
    EXPECT_EQ(observer.log, (std::vector<std::string>{"+1", "clear"}));
}

}  // namespace
