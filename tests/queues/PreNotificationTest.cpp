// The server's pre-notifications about attached queues, and the host's code 10 for the parent
// queue.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"

namespace {

using Ids = std::vector<CString>;
using Row = std::vector<CString>;

// A logged-in caller whose desk makes queue 3 the parent queue; queue 5 is attached too. Both
// hold Wang (7) and Zhao (8).
struct Session {
    // The desk's "/QueueIds 3" and the worker's "/QueueIds 5" attach one queue each. Both get
    // clients with the same ids, so a change made in the wrong queue shows up in the comparison.
    Session() {
        caller = h.AddCaller("0101", &window);
        h.LogIn("0101", "/Name Room 1/LcdAddr 31/QueueIds 3", "/Id 1001/Name Dr Li/QueueIds 5");
        h.Deliver("0101",
                  "/Data Queues/`QueueData`/Id 3/Name Parent`qClient`/Id 7/Name Wang`qClient`"
                  "/Id 8/Name Zhao`qData`/Id 5/Name Other`qClient`/Id 7/Name Wang`qClient`/Id 8"
                  "/Name Zhao");
        window->Clear();
    }
    Ids QueueClients(const char* id) {
        return ClientIds(caller->GetAttachQueue(id)->GetClientList());
    }
    // Gives queue id a list control held by the caller's attached queue alone.
    CListCtrl* GiveList(const char* id) {
        auto* list = new CListCtrl;
        // Wraps the same queue together with the new list and replaces the caller's entry by it.
        // The local pointer ends with the function, so the returned list is only borrowed and
        // lives as long as the entry holds it.
        CCaller::CAttachQueuePtr withList(*caller->GetAttachQueue(id), list);
        *caller->GetAttachPtr(id) = withList;
        return list;
    }

    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = nullptr;
};

// Each case runs for the parent queue 3, the attached queue 5 and queue 9, which is not attached
// and for which neither list nor host may notice anything.
TEST(PreNotifications, ChangeTheAttachedQueueAndTellTheHostOnlyForTheParentQueue) {
    struct Case {
        const char* event;  // %s: the queue id
        Ids after;
    };
    // A text with a rejected record, with two records or with none adds nothing; the parent
    // queue's host is told all the same.
    const Case cases[] = {
        {"/Data pre_MoveQClient/QueueId %s/QClientId 8/NewPos 0", {"8", "7"}},
        {"/Data pre_AddItem/NewQueueId %s/`Queue`/Id 30/Name New", {"7", "8", "30"}},
        {"/Data pre_AddItem/NewQueueId %s/`Queue`/Name NoId", {"7", "8"}},
        {"/Data pre_AddItem/NewQueueId %s/`Queue`/Id 30/Name New`Queue`/Id 31/Name Two",
         {"7", "8"}},
        {"/Data pre_AddItem/NewQueueId %s", {"7", "8"}},
        {"/Data pre_ReleaseItem/QueueId %s/QClientId 7", {"8"}},
        {"/Data pre_ReleaseItem/QueueId %s/QClientId 99", {"7", "8"}},
    };
    for (const Case& c : cases) {
        for (const char* queueId : {"3", "5", "9"}) {
            const CString event = FormatString(c.event, queueId);
            SCOPED_TRACE(event.GetString());
            // A new session for each event, because the events change the queues they name.
            Session s;
            s.h.Deliver("0101", event);
            const bool parent = CString(queueId) == "3";
            // The notice depends on the queue alone and not on whether the event changed it:
            // releasing the unknown client 99 from queue 3 still sends it.
            EXPECT_EQ(s.window->Messages(),
                      parent ? std::vector<UINT>{NotifyCallerEvent} : std::vector<UINT>{});
            EXPECT_EQ(s.window->EventCodes(), parent ? std::vector<WPARAM>{CALLER_EVENT_PRE_NOTICE}
                                                     : std::vector<WPARAM>{});
            const Ids unchanged{"7", "8"};
            EXPECT_EQ(s.QueueClients("3"), parent ? c.after : unchanged);
            EXPECT_EQ(s.QueueClients("5"), CString(queueId) == "5" ? c.after : unchanged);
        }
    }
}

// No row ever shows a client that its queue has let go.
TEST(PreNotifications, AddAndReleaseKeepTheRowsOfAListControlInStep) {
    // Queue 5 is used because it is not the parent queue, so the rows must follow without any
    // notice to the host.
    Session s;
    CListCtrl* list = s.GiveList("5");
    CCaller::CAttachQueuePtr* attach = s.caller->GetAttachPtr("5");
    s.h.Deliver("0101", "/Data pre_AddItem/NewQueueId 5`Queue`/Id 30/Name New");
    // The columns are the row number from 1, the id, the name and the state.
    EXPECT_EQ(Rows(*list), (std::vector<Row>{{"1", "7", "Wang", FromUtf8("正常")},
                                             {"2", "8", "Zhao", FromUtf8("正常")},
                                             {"3", "30", "New", FromUtf8("正常")}}));

    // Row 0 shows Wang, so the selection must lead to the client with id 7 in the queue itself.
    list->SetItemState(0, LVIS_SELECTED, LVIS_SELECTED);
    ASSERT_EQ(attach->GetCurSel(), attach->GetQueue().GetQClient("7", 0, 0));
    // Releases the very client that is selected. The selection has to become null, as it would
    // otherwise point to a client the queue no longer holds.
    s.h.Deliver("0101", "/Data pre_ReleaseItem/QueueId 5/QClientId 7");
    EXPECT_EQ(attach->GetCurSel(), nullptr);
    attach->ClearSelect();
    // The rows behind the released one move up and are numbered anew: Zhao goes from 2 to 1.
    // Clearing a selection that is already gone leaves them as they are.
    EXPECT_EQ(Rows(*list), (std::vector<Row>{{"1", "8", "Zhao", FromUtf8("正常")},
                                             {"2", "30", "New", FromUtf8("正常")}}));
    // Index 1 was Zhao before the release and is New now, so the way from row to client has moved
    // along with the rows.
    list->SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    ASSERT_NE(attach->GetCurSel(), nullptr);
    EXPECT_EQ(attach->GetCurSel()->GetName(0), "New");
    EXPECT_TRUE(s.window->EventCodes().empty());
}

TEST(PreNotifications, AssignDrRefillsTheNextQueuesOfTheWorkersOrAnAttachedQueuesClient) {
    Session s;
    // Clients 40 and 41 enter the worker's list, then 41 is transferred out, which leaves one
    // client current and one done.
    s.h.Deliver("0101", "/Data TransferItem/NewQueueId 1001/QClientId 40`QClientData`/Id 40");
    s.h.Deliver("0101", "/Data TransferItem/NewQueueId 1001/QClientId 41`QClientData`/Id 41");
    s.h.Deliver("0101", "/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientId 41");
    ASSERT_EQ(ClientIds(s.caller->GetDoneClients()), (Ids{"41"}));
    s.window->Clear();
    auto nextQueues = [](CQClient* client) {
        Ids ids;
        for (int i = 0; i < client->GetAllNextQueues().GetSize(); ++i) {
            ids.push_back(client->GetAllNextQueues()[i]);
        }
        return ids;
    };

    struct Case {
        const char* fields;
        Ids after;
    };
    // The blank part between the commas is skipped, so "4, ,6" gives two ids. An empty field and a
    // missing one both leave the list empty.
    const Case cases[] = {
        {"/NextQueues 4, ,6", {"4", "6"}},
        {"/NextQueues ", {}},
        {"", {}},
    };
    // The event changes the client in place, so this pointer serves for all cases.
    CQClient* current = s.caller->GetQClient("40");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fields);
        // Without this entry the last case would start from an empty list and could not show that
        // the event clears it.
        current->GetAllNextQueues().Add("old");
        s.h.Deliver("0101", CString("/Data pre_AssignDr/QueueId 1001/QClientId 40") + c.fields);
        EXPECT_EQ(nextQueues(current), c.after);
    }

    // Client 41 is in the done list, which the event does not search, so the 9 is stored nowhere.
    s.h.Deliver("0101", "/Data pre_AssignDr/QueueId 1001/QClientId 41/NextQueues 9");
    EXPECT_EQ(nextQueues(s.caller->GetQClient("41", 1)), Ids{});

    // Queues 3 and 5 each hold their own client with id 8, and only the one in the named queue
    // changes.
    s.h.Deliver("0101", "/Data pre_AssignDr/QueueId 5/QClientId 8/NextQueues 2,3");
    EXPECT_EQ(nextQueues(s.caller->GetAttachQueue("5")->GetQClient("8", 0, 0)), (Ids{"2", "3"}));
    EXPECT_EQ(nextQueues(s.caller->GetAttachQueue("3")->GetQClient("8", 0, 0)), Ids{});

    // None of these events tells the host anything, whether a client was found or not.
    EXPECT_TRUE(s.window->Messages().empty());
}

}  // namespace
