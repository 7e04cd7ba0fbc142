// The bounds on what a server's events can make a caller hold (CCaller::CLimits): an event past a
// bound is dropped whole, the host is told with NotifyEventDropped, and the lists and rows stay
// as they were; the notices the event sends in every case still follow. Events ignored for their
// form are not reported so.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"

namespace {

using Ids = std::vector<CString>;
using Row = std::vector<CString>;

// A logged-in caller (worker 1001) with queues 3 (Wang 7, Zhao 8) and 5 (Sun 9), and small
// bounds: three clients per queue, six in all.
struct Session {
    Session() {
        caller = h.AddCaller("0101", &window);
        CCaller::CLimits limits;
        limits.maxQueueClients = 3;
        limits.maxCallerClients = 6;
        limits.maxDoneClients = 2;
        caller->SetLimits(limits);
        h.LogIn("0101", "/Name Room 1/QueueIds 3", "/Id 1001/Name Dr Li/QueueIds 5");
        h.Deliver("0101", kQueues);
        window->Clear();
    }
    Ids QueueClients(const char* id) {
        return ClientIds(caller->GetAttachQueue(id)->GetClientList());
    }
    void Add(const char* queueId, int clientId) {
        h.Deliver("0101", FormatString("/Data pre_AddItem/NewQueueId %s/QClientId %d`Queue`/Id %d"
                                       "/Name N%d",
                                       queueId, clientId, clientId, clientId));
    }
    void TransferIn(int clientId) {
        h.Deliver("0101", FormatString("/Data TransferItem/NewQueueId 1001/QClientId %d"
                                       "/QClientsCount 4`QClientData`/Id %d/Name N%d",
                                       clientId, clientId, clientId));
    }
    void TransferOut(int clientId) {
        h.Deliver("0101", FormatString("/Data TransferItem/OldQueueId 1001/NewQueueId 5"
                                       "/QClientId %d",
                                       clientId));
    }

    static constexpr const char* kQueues =
        "/Data Queues/`QueueData`/Id 3/Name Parent`qClient`/Id 7/Name Wang`qClient`/Id 8"
        "/Name Zhao`qData`/Id 5/Name Other`qClient`/Id 9/Name Sun";

    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = nullptr;
};

TEST(ClientLimits, TheDefaultsAreGenerousAndDocumented) {
    const CCaller::CLimits limits;
    EXPECT_EQ(limits.maxQueueClients, 20000u);
    EXPECT_EQ(limits.maxCallerClients, 100000u);
    EXPECT_EQ(limits.maxDoneClients, 1000u);
}

TEST(ClientLimits, AnAddIntoAFullQueueIsDroppedAndReportedAndTheRowsStay) {
    Session s;
    auto* list = new CListCtrl;
    {
        CCaller::CAttachQueuePtr withList(*s.caller->GetAttachQueue("3"), list);
        *s.caller->GetAttachPtr("3") = withList;
    }
    s.Add("3", 30);
    ASSERT_EQ(s.QueueClients("3"), (Ids{"7", "8", "30"}));
    EXPECT_TRUE(s.window->Dropped().empty());
    const std::vector<std::vector<CString>> rows = Rows(*list);
    s.window->Clear();

    s.Add("3", 31);
    EXPECT_EQ(s.QueueClients("3"), (Ids{"7", "8", "30"}));
    EXPECT_EQ(Rows(*list), rows);
    // The drop is told first, then the parent queue's code 10 that every "pre_AddItem" for it
    // sends.
    EXPECT_EQ(s.window->Messages(), (std::vector<UINT>{NotifyEventDropped, NotifyCallerEvent}));
    EXPECT_EQ(s.window->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_PRE_NOTICE});
    ASSERT_EQ(s.window->Dropped().size(), 1u);
    const Notification dropped = s.window->Dropped()[0];
    EXPECT_EQ(dropped.dropReason, DROP_QUEUE_FULL);
    EXPECT_EQ(dropped.text, "pre_AddItem");
    EXPECT_EQ(dropped.detail,
              "client \"31\" for queue \"3\": the queue holds as many clients as it may");
    EXPECT_EQ(dropped.dropCount, 1u);
    EXPECT_EQ(dropped.lParam, reinterpret_cast<LPARAM>(s.caller));
    EXPECT_EQ(s.caller->GetDroppedEventCount(), 1u);

    // A release makes room again.
    s.h.Deliver("0101", "/Data pre_ReleaseItem/QueueId 3/QClientId 7");
    s.Add("3", 31);
    EXPECT_EQ(s.QueueClients("3"), (Ids{"8", "30", "31"}));
    EXPECT_EQ(s.caller->GetDroppedEventCount(), 1u);
}

// The caller's bound counts its own lists and every queue together: six clients here.
TEST(ClientLimits, AddsAndTransfersPastTheCallersBoundAreDroppedAndReported) {
    Session s;
    s.Add("5", 40);
    s.Add("5", 41);  // queue 5: 9, 40, 41; the queues hold five
    s.TransferIn(50);
    ASSERT_EQ(ClientIds(s.caller->GetCurClients()), (Ids{"50"}));
    EXPECT_TRUE(s.window->Dropped().empty());
    s.h.Deliver("0101", "/Data pre_ReleaseItem/QueueId 3/QClientId 99");  // nothing released
    s.window->Clear();

    // Six held: an add into a queue with room, and a transfer into the worker's list, are
    // dropped.
    s.Add("3", 42);
    s.TransferIn(51);
    EXPECT_EQ(s.QueueClients("3"), (Ids{"7", "8"}));
    EXPECT_EQ(s.QueueClients("5"), (Ids{"9", "40", "41"}));
    EXPECT_EQ(ClientIds(s.caller->GetCurClients()), (Ids{"50"}));
    const std::vector<Notification> dropped = s.window->Dropped();
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0].dropReason, DROP_CALLER_FULL);
    EXPECT_EQ(dropped[0].detail,
              "client \"42\" for queue \"3\": the caller holds as many clients as it may");
    EXPECT_EQ(dropped[1].dropReason, DROP_CALLER_FULL);
    EXPECT_EQ(dropped[1].text, "TransferItem");
    EXPECT_EQ(dropped[1].detail,
              "client \"51\" into the worker's list: the caller holds as many clients as it may");
    EXPECT_EQ(dropped[1].dropCount, 2u);
    // The parent queue's code 10 and the transfer's count and notice still follow the events.
    EXPECT_EQ(s.window->Messages(), (std::vector<UINT>{NotifyEventDropped, NotifyCallerEvent,
                                                       NotifyEventDropped, NotifyCallerEvent}));
    EXPECT_EQ(s.window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_PRE_NOTICE, CALLER_EVENT_TRANSFER}));
    EXPECT_EQ(s.caller->GetWaitingCount(), 4u);

    // A client that leaves a queue makes room for one more anywhere.
    s.h.Deliver("0101", "/Data pre_ReleaseItem/QueueId 5/QClientId 40");
    s.TransferIn(51);
    EXPECT_EQ(ClientIds(s.caller->GetCurClients()), (Ids{"50", "51"}));
}

// Clients a host releases from a queue directly are not followed by the running count; the count
// is made anew before anything is refused for it.
TEST(ClientLimits, TheCountIsMadeAnewBeforeAnAddIsRefused) {
    Session s;
    s.Add("5", 40);
    s.Add("5", 41);
    s.TransferIn(50);
    s.caller->GetAttachQueue("5")->ReleaseQClient("40", 0, "");
    s.window->Clear();
    s.Add("3", 42);
    EXPECT_EQ(s.QueueClients("3"), (Ids{"7", "8", "42"}));
    EXPECT_TRUE(s.window->Dropped().empty());
}

TEST(ClientLimits, AQueuesEventPastABoundIsDroppedWholeAndTheListsStay) {
    struct Case {
        const char* event;
        DWORD reason;
        const char* detail;
    };
    const Case cases[] = {
        {"/Data Queues/`QueueData`/Id 3/Name P`qClient`/Id 1`qClient`/Id 2`qClient`/Id 3"
         "`qClient`/Id 4`qData`/Id 6/Name New",
         DROP_QUEUE_FULL, "queue \"3\" has 4 clients, more than a queue may hold (3)"},
        {"/Data Queues/`QueueData`/Id 3/Name P`qClient`/Id 1`qClient`/Id 2`qClient`/Id 3"
         "`qData`/Id 5/Name O`qClient`/Id 4`qClient`/Id 5`qClient`/Id 6`qData`/Id 6/Name X"
         "`qClient`/Id 10",
         DROP_CALLER_FULL,
         "the queues hold 7 clients, more than the caller may hold beside its own 0 (6 in all)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Session s;
        CCaller::CAttachQueuePtr* attach3 = s.caller->GetAttachPtr("3");
        s.h.Deliver("0101", c.event);
        EXPECT_EQ(s.caller->GetAttachPtr("3"), attach3);
        EXPECT_EQ(s.QueueClients("3"), (Ids{"7", "8"}));
        EXPECT_EQ(s.QueueClients("5"), (Ids{"9"}));
        EXPECT_EQ(s.caller->GetQueues().GetCount(), 2);
        EXPECT_EQ(s.window->Messages(), std::vector<UINT>{NotifyEventDropped});
        ASSERT_EQ(s.window->Dropped().size(), 1u);
        EXPECT_EQ(s.window->Dropped()[0].dropReason, c.reason);
        EXPECT_EQ(s.window->Dropped()[0].text, "Queues");
        EXPECT_EQ(s.window->Dropped()[0].detail, c.detail);
    }
}

// A "Queues" event within the bounds replaces the lists, and its clients count toward the
// caller's bound from then on.
TEST(ClientLimits, TheQueuesOfAQueuesEventCountTowardTheCallersBound) {
    Session s;
    s.h.Deliver("0101",
                "/Data Queues/`QueueData`/Id 3/Name P`qClient`/Id 1`qClient`/Id 2`qClient`/Id 3"
                "`qData`/Id 5/Name O`qClient`/Id 4`qClient`/Id 5`qClient`/Id 6");
    ASSERT_EQ(s.QueueClients("5"), (Ids{"4", "5", "6"}));
    s.window->Clear();
    s.TransferIn(50);
    EXPECT_TRUE(s.caller->GetCurClients().IsEmpty());
    ASSERT_EQ(s.window->Dropped().size(), 1u);
    EXPECT_EQ(s.window->Dropped()[0].dropReason, DROP_CALLER_FULL);
}

// The done list keeps the most recent clients; the oldest are given back.
TEST(ClientLimits, TheDoneListKeepsTheMostRecentClients) {
    Session s;
    CCaller::CLimits roomy = s.caller->GetLimits();
    roomy.maxCallerClients = 100;
    s.caller->SetLimits(roomy);
    for (int id : {50, 51, 52}) {
        s.TransferIn(id);
        s.TransferOut(id);
    }
    EXPECT_TRUE(s.caller->GetCurClients().IsEmpty());
    EXPECT_EQ(ClientIds(s.caller->GetDoneClients()), (Ids{"52", "51"}));
    EXPECT_EQ(s.caller->GetQClient("50", 1), nullptr);

    // A call moves the current clients to the done list under the same bound.
    s.TransferIn(53);
    s.TransferIn(54);
    s.caller->Call("", "", 1);
    EXPECT_EQ(ClientIds(s.caller->GetDoneClients()), (Ids{"54", "53"}));

    // A smaller bound cuts the list at once.
    CCaller::CLimits limits = s.caller->GetLimits();
    limits.maxDoneClients = 1;
    s.caller->SetLimits(limits);
    EXPECT_EQ(ClientIds(s.caller->GetDoneClients()), (Ids{"54"}));
    EXPECT_TRUE(s.window->Dropped().empty());
}

// Only the bounds are reported: an event ignored for its form is not, and it is not counted.
TEST(ClientLimits, EventsIgnoredForTheirFormAreNotReported) {
    Session s;
    for (const char* event : {
             "/Data WaitCount/AllQueue 3,4`|`5`|`5,2,1`|`5,6",
             "/Data QueueState/QueueId 3",
             "/Data Queues/`QueueData`x`QueueData`y",
             "/Data pre_AddItem/NewQueueId 3/QClientId 30",
             "/Data pre_AddItem/NewQueueId 3/`Queue`/Name NoId",
             "/Data TransferItem/NewQueueId 1001/QClientId 31/`QClientData`/Name NoId",
         }) {
        SCOPED_TRACE(event);
        s.h.Deliver("0101", event);
    }
    EXPECT_TRUE(s.window->Dropped().empty());
    EXPECT_EQ(s.caller->GetDroppedEventCount(), 0u);
    EXPECT_EQ(s.caller->GetQueueWaitCount("3"), 4u);
    EXPECT_EQ(s.caller->GetQueueWaitCount("5"), 6u);
    EXPECT_EQ(s.window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_COUNTS, CALLER_EVENT_PRE_NOTICE,
                                   CALLER_EVENT_PRE_NOTICE, CALLER_EVENT_TRANSFER}));
}

// A long id is shown cut, so that a log line stays short.
TEST(ClientLimits, AReportShowsAtMost64BytesOfAValue) {
    Session s;
    s.Add("3", 30);
    s.window->Clear();
    const CString longId(std::string(100, '1').c_str());
    s.h.Deliver("0101",
                "/Data pre_AddItem/NewQueueId 3/QClientId " + longId + "/`Queue`/Id 31/Name N");
    ASSERT_EQ(s.window->Dropped().size(), 1u);
    EXPECT_EQ(s.window->Dropped()[0].detail,
              "client \"" + longId.Left(64) +
                  "\"... for queue \"3\": the queue holds as many clients as it may");
}

// Without a host window nothing is sent, and the count of the drops still grows.
TEST(ClientLimits, WithoutAHostWindowTheDroppedEventsAreCounted) {
    auto* caller = new CCaller(nullptr, "0101");
    CCaller::CLimits limits;
    limits.maxQueueClients = 1;
    caller->SetLimits(limits);
    caller->OnData("/Data Queues/`QueueData`/Id 3/Name P`qClient`/Id 1`qClient`/Id 2");
    caller->OnData("/Data Queues");
    caller->OnData("/Data QueueState/QueueId 3");
    EXPECT_EQ(caller->GetDroppedEventCount(), 1u);
    EXPECT_TRUE(caller->GetQueues().IsEmpty());
    caller->Release();
}

}  // namespace
