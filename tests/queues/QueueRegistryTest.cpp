// The queue list that a "Queues" event rebuilds, and the lookups over it.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"

namespace {

using Ids = std::vector<CString>;

// Four queues whose ids differ under the two kinds of lookup: by digits alone they read "01",
// nothing, "3" and "5".
const char kQueues[] =
    "/Data Queues/`QueueData`/Id A01/Name Internal`qData`/Id ABC/Name Letters`qData`/Id 3"
    "/Name Surgery`qData`/Id 5/Name Eye";

// A logged-in caller that already holds the four queues. The log-in comes before the queue event,
// and the window is cleared last, so a test sees only the messages it causes itself.
struct Session {
    explicit Session(const char* deskQueues = "3|x,5", const char* workerQueues = "5") {
        caller = h.AddCaller("0101", &window);
        h.LogIn("0101", CString("/Name Room 1/QueueIds ") + deskQueues,
                CString("/Id 1001/Name Dr Li/QueueIds ") + workerQueues);
        h.Deliver("0101", kQueues);
        window->Clear();
    }
    Ids QueueIds() {
        Ids ids;
        for (POSITION pos = caller->GetQueues().GetHeadPosition(); pos != nullptr;) {
            ids.push_back(static_cast<CQueue*>(caller->GetQueues().GetNext(pos))->GetId());
        }
        return ids;
    }
    // Goes through each attached entry to the queue it refers to, so the result can be compared
    // with QueueIds() for both content and order.
    Ids AttachedIds() {
        Ids ids;
        CPtrList& attached = caller->GetAttachQueuePtrs();
        for (POSITION pos = attached.GetHeadPosition(); pos != nullptr;) {
            ids.push_back(
                static_cast<CCaller::CAttachQueuePtr*>(attached.GetNext(pos))->GetQueue().GetId());
        }
        return ids;
    }

    // Members are destroyed in reverse order, so the sleeper exists before the harness and
    // outlives it.
    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = nullptr;
};

TEST(QueueRegistry, GetQueueMatchesDigitsAndTheAttachedLookupsWholeIds) {
    Session s;
    // Comparing pointers shows that both lookups reach the same queue object: "01" by the digits
    // of A01, "A01" by the whole id.
    EXPECT_EQ(s.caller->GetQueue("01"), s.caller->GetAttachQueue("A01"));
    EXPECT_EQ(s.caller->GetQueue("A01"), nullptr);
    EXPECT_EQ(s.caller->GetQueue(""), nullptr);  // queue ABC has no digits
    EXPECT_EQ(s.caller->GetAttachPtr("01"), nullptr);
    EXPECT_EQ(s.caller->GetAttachPtr(""), nullptr);
    ASSERT_NE(s.caller->GetAttachPtrWithName("Eye"), nullptr);
    EXPECT_EQ(s.caller->GetAttachPtrWithName("Eye")->GetQueue().GetId(), "5");
    EXPECT_EQ(s.caller->GetAttachPtrWithName(""), nullptr);
    EXPECT_EQ(s.caller->GetQueueWaitCount("99"), 0u);

    // The client enters the worker's own list, because 1001 is the worker's id. Its LastQueueId 3
    // is what GetClientPreQueue resolves to a queue.
    s.h.Deliver("0101",
                "/Data TransferItem/NewQueueId 1001/QClientId 40`QClientData`/Id 40"
                "/LastQueueId 3");
    CQClient* client = s.caller->GetQClient("40");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(s.caller->GetClientPreQueue(client), s.caller->GetAttachQueue("3"));
    EXPECT_EQ(s.caller->GetClientPreQueue(nullptr), nullptr);
    // Once transferred out, the client is no longer found by the plain lookup, but the second
    // argument 1 still finds the same object.
    s.h.Deliver("0101", "/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientId 40");
    EXPECT_EQ(s.caller->GetQClient("40"), nullptr);
    EXPECT_EQ(s.caller->GetQClient("40", 1), client);
}

TEST(QueueRegistry, TheParentQueueIsTheFirstAttachedEntryOfTheDeskThenOfTheWorker) {
    struct Case {
        const char* deskQueues;
        const char* workerQueues;
        const char* parent;  // null: none
    };
    // The part after "|" is not part of the id: "3|x" gives 3. In the second case 9 is not
    // attached, so 5 wins before the worker's 3 is considered. In the last, "01" equals only the
    // digits of A01, and this lookup wants whole ids.
    const Case cases[] = {
        {"3|x,5", "5", "3"},
        {"9,5|y", "3", "5"},
        {"9", "8,A01", "A01"},
        {"01", "02", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deskQueues);
        Session s(c.deskQueues, c.workerQueues);
        CCaller::CAttachQueuePtr* parent = s.caller->GetParentQueue();
        if (c.parent == nullptr) {
            EXPECT_EQ(parent, nullptr);
        } else {
            ASSERT_NE(parent, nullptr);
            EXPECT_EQ(parent->GetQueue().GetId(), c.parent);
        }
    }
}

TEST(QueueRegistry, OnlyAHeadAndABodyRebuildTheLists) {
    Session s;
    bool destroyed = false;
    {
        // The local entry ends with this block while the attached entry keeps the list control, so
        // destroyed turns true only when a rebuild drops that entry.
        CCaller::CAttachQueuePtr withList(*s.caller->GetAttachQueue("3"),
                                          new WatchedList(&destroyed));
        *s.caller->GetAttachPtr("3") = withList;
    }
    // Without exactly one head and one body the event changes nothing and sends nothing.
    for (const char* event :
         {"/Data Queues", "/Data Queues/`QueueData`x`QueueData`y", "/Data Queues/`QueueData`   "}) {
        SCOPED_TRACE(event);
        s.window->Clear();
        s.h.Deliver("0101", event);
        EXPECT_EQ(s.QueueIds(), (Ids{"A01", "ABC", "3", "5"}));
        EXPECT_EQ(s.AttachedIds(), s.QueueIds());
        EXPECT_EQ(s.window->Messages(), std::vector<UINT>{});
        EXPECT_FALSE(destroyed);
    }
    s.window->Clear();

    // The new list replaces the old one instead of adding to it, and the control given to queue 3
    // goes with its entry.
    s.h.Deliver("0101", "/Data Queues/`QueueData`/Id 7/Name Seven");
    EXPECT_EQ(s.QueueIds(), (Ids{"7"}));
    EXPECT_EQ(s.AttachedIds(), (Ids{"7"}));
    EXPECT_TRUE(destroyed);

    // Unlike the blank body above, this one holds separators, so it counts as a body whose records
    // are all blank: both lists become empty and the host is still notified.
    s.h.Deliver("0101", "/Data Queues/`QueueData``qData` `qData`");
    EXPECT_EQ(s.QueueIds(), Ids{});
    EXPECT_EQ(s.AttachedIds(), Ids{});
    EXPECT_EQ(s.window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_QUEUES, CALLER_EVENT_QUEUES}));
}

TEST(QueueRegistry, ShowQueueShowsTheMatchingListControlAndHidesTheOthers) {
    Session s;
    // Hands a new list control to the attached entry, which then owns it; the returned pointer is
    // only for looking at it.
    auto give = [&](const char* id) {
        auto* list = new CListCtrl;
        CCaller::CAttachQueuePtr withList(*s.caller->GetAttachQueue(id), list);
        *s.caller->GetAttachPtr(id) = withList;
        return list;
    };
    CListCtrl* internal = give("A01");
    CListCtrl* eye = give("5");
    // Both controls start in the opposite state to the one expected, so ShowQueue has to hide the
    // first and enable the second.
    internal->ShowWindow(SW_SHOW);
    eye->EnableWindow(FALSE);

    const CRect rect(5, 6, 305, 206);
    s.caller->ShowQueue("5", rect);
    CRect placed;
    eye->GetWindowRect(&placed);
    EXPECT_EQ(placed, rect);
    EXPECT_TRUE(eye->IsWindowVisible());
    EXPECT_TRUE(eye->IsWindowEnabled());
    EXPECT_FALSE(internal->IsWindowVisible());

    // An id that matches no queue leaves no control visible, including the one just shown.
    s.caller->ShowQueue("none", rect);
    EXPECT_FALSE(eye->IsWindowVisible());
    EXPECT_FALSE(internal->IsWindowVisible());
}

}  // namespace
