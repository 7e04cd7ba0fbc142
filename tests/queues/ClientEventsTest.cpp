// The server's events about queue counts, queue states and the clients of the worker's own list.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"

namespace {

using Ids = std::vector<CString>;
using Codes = std::vector<WPARAM>;

// A logged-in caller (worker 1001) with queues A01, 3 and 5, and the clients given to its
// current list in order.
struct Session {
    // The log-in comes first because the transfers name the worker's list by the worker's id,
    // 1001. Clearing the window comes last, so a test sees only the messages of its own steps.
    explicit Session(std::vector<const char*> clients = {}) : clock(1000000) {
        caller = h.AddCaller("0101", &window);
        h.LogIn("0101", "/Name Room 1/QueueIds 3", "/Id 1001/Name Dr Li/QueueIds 3");
        h.Deliver("0101",
                  "/Data Queues/`QueueData`/Id A01/Name Internal/State 18`qData`/Id 3/Name Surgery"
                  "`qData`/Id 5/Name Eye");
        // These events carry no "/NewPos", so each client goes to the tail and the list keeps the
        // order of the argument.
        for (const char* id : clients) {
            TransferIn(id, "");
        }
        window->Clear();
    }
    // The id ends the text, so it may bring more fields of the client along: "40/Name First" gives
    // client 40 the name First. The other argument goes before the record and describes the
    // transfer itself.
    void TransferIn(const CString& id, const CString& fields) {
        h.Deliver("0101", "/Data TransferItem/NewQueueId 1001" + fields + "`QClientData`/Id " + id);
    }
    Ids Current() { return ClientIds(caller->GetCurClients()); }
    Ids Done() { return ClientIds(caller->GetDoneClients()); }

    // Members are built in this order and destroyed in reverse, so the clock and the sleeper are
    // in place before the harness exists and outlast it.
    ScopedClock clock;
    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = nullptr;
};

TEST(ClientEvents, WaitCountStoresTheCountsOfWellFormedEntries) {
    Session s;
    s.clock.Advance(60);
    // An entry counts only with exactly an id and a number: "5" has too few parts and "5,1,2" too
    // many, so queue 5 stays at 0 while the entries around them are stored. Queue 01 is not
    // attached, yet its count of 4 is kept.
    s.h.Deliver("0101", "/Data WaitCount/AllQueue 01,4`|`3,7`|`5`|`5,1,2`|`9,3");
    EXPECT_EQ(s.caller->GetQueueWaitCount("01"), 4u);
    EXPECT_EQ(s.caller->GetQueueCount("3"), 7);
    EXPECT_EQ(s.caller->GetQueueWaitCount("5"), 0u);
    // The clock started at 1000000 and moved on by 60 seconds.
    EXPECT_EQ(s.caller->GetLastQueueMsgTime().GetTime(), 1000060);
    EXPECT_EQ(s.window->EventCodes(), (Codes{CALLER_EVENT_COUNTS}));

    s.clock.Advance(60);
    // Even without any counts the event renews the message time and tells the host.
    s.h.Deliver("0101", "/Data WaitCount");
    EXPECT_EQ(s.caller->GetLastQueueMsgTime().GetTime(), 1000120);
    EXPECT_EQ(s.window->EventCodes(), (Codes{CALLER_EVENT_COUNTS, CALLER_EVENT_COUNTS}));
}

TEST(ClientEvents, ChildCountStoresTheCountAndLeavesTheQueueMessageTime) {
    Session s;
    // Taken before the clock moves, so that a renewed time would differ by 60 seconds.
    const CTime before = s.caller->GetLastQueueMsgTime();
    s.clock.Advance(60);
    s.h.Deliver("0101", "/Data ChildCount/QueueId 3/Count 6");
    EXPECT_EQ(s.caller->GetAttachQueue("3")->GetMinClients(), 6u);
    // Without "/Count" the stored value is -1, which reads as 0xFFFFFFFF in an unsigned 32-bit
    // number; the 6 from before does not survive.
    s.h.Deliver("0101", "/Data ChildCount/QueueId 3");
    EXPECT_EQ(s.caller->GetAttachQueue("3")->GetMinClients(), 0xFFFFFFFFu);
    // Queue 9 is not attached, so there is nowhere to store the 2, but the host gets its third
    // notice all the same.
    s.h.Deliver("0101", "/Data ChildCount/QueueId 9/Count 2");
    EXPECT_EQ(s.window->EventCodes(),
              (Codes{CALLER_EVENT_COUNTS, CALLER_EVENT_COUNTS, CALLER_EVENT_COUNTS}));
    EXPECT_EQ(s.caller->GetLastQueueMsgTime(), before);
}

TEST(ClientEvents, QueueStateReplacesTheStateOfAnAttachedQueueOrOfTheCaller) {
    struct Case {
        const char* event;
        DWORD queueState;   // of queue A01 (18 before)
        DWORD callerState;  // 0x40 before
        bool sent;
        bool forCaller;
    };
    // A missing state and -1 are treated alike: the old state stays and nothing is sent. Id 1001
    // is the worker's own, so its state goes to the caller; id 9 is neither the worker nor an
    // attached queue and changes nothing.
    const Case cases[] = {
        {"/Data QueueState/QueueId A01/State 5", 5, 0x40, true, false},
        {"/Data QueueState/QueueId A01", 18, 0x40, false, false},
        {"/Data QueueState/QueueId A01/State -1", 18, 0x40, false, false},
        {"/Data QueueState/QueueId 1001/State 6", 18, 6, true, true},
        {"/Data QueueState/QueueId 9/State 5", 18, 0x40, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Session s;
        // A value no case sends, so a state left alone can be told from one that was replaced.
        s.caller->SetState(0x40);
        s.h.Deliver("0101", c.event);
        EXPECT_EQ(s.caller->GetAttachQueue("A01")->GetState(), c.queueState);
        EXPECT_EQ(s.caller->GetState(), c.callerState);
        ASSERT_EQ(s.window->Messages(),
                  c.sent ? std::vector<UINT>{NotifyQueueState} : std::vector<UINT>{});
        if (c.sent) {
            const Notification& n = s.window->received.back();
            // The host tells the two kinds apart by wParam: 0 means the caller's own state,
            // otherwise it is the address of the caller's entry for the queue. The caller itself
            // is in lParam both times.
            EXPECT_EQ(n.wParam,
                      c.forCaller ? 0 : reinterpret_cast<WPARAM>(s.caller->GetAttachPtr("A01")));
            EXPECT_EQ(n.lParam, reinterpret_cast<LPARAM>(s.caller));
        }
    }
}

TEST(ClientEvents, QueueStateWithoutAQueueIdIsTheCallersBeforeLogIn) {
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = h.AddCaller("0101", &window);
    // Nobody has logged in, so there is no worker id yet, and the event names no queue either.
    h.Deliver("0101", "/Data QueueState/State 9");
    EXPECT_EQ(caller->GetState(), 9u);
    EXPECT_EQ(window->Messages(), (std::vector<UINT>{NotifyQueueState}));
}

// Transfers in and moves place the client by position: 0 the head, past the end or -1 the tail.
TEST(ClientEvents, ClientsArePlacedByTheirNewPosition) {
    struct Case {
        const char* event;
        Ids after;
    };
    // A move counts the position after the client has been taken out. Moving 1 to position 2
    // leaves 2, 3, 4, 5 first, and index 2 of that gives 2, 3, 1, 4, 5. Position 4 equals the
    // length of the shortened list and so means the tail, as 5 does for a transfer into five
    // clients. A move for another queue or an unknown client leaves the order alone.
    const Case cases[] = {
        {"/Data TransferItem/NewQueueId 1001/NewPos 2`QClientData`/Id 9",
         {"1", "2", "9", "3", "4", "5"}},
        {"/Data TransferItem/NewQueueId 1001/NewPos 5`QClientData`/Id 9",
         {"1", "2", "3", "4", "5", "9"}},
        {"/Data TransferItem/NewQueueId 1001/NewPos 0`QClientData`/Id 9",
         {"9", "1", "2", "3", "4", "5"}},
        {"/Data TransferItem/NewQueueId 1001`QClientData`/Id 9", {"1", "2", "3", "4", "5", "9"}},
        {"/Data MoveQClient/QueueId 1001/QClientId 4/NewPos 0", {"4", "1", "2", "3", "5"}},
        {"/Data MoveQClient/QueueId 1001/QClientId 1/NewPos 2", {"2", "3", "1", "4", "5"}},
        {"/Data MoveQClient/QueueId 1001/QClientId 1/NewPos 4", {"2", "3", "4", "5", "1"}},
        {"/Data MoveQClient/QueueId 1001/QClientId 1", {"2", "3", "4", "5", "1"}},
        {"/Data MoveQClient/QueueId 3/QClientId 1/NewPos 3", {"1", "2", "3", "4", "5"}},
        {"/Data MoveQClient/QueueId 1001/QClientId 8/NewPos 3", {"1", "2", "3", "4", "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Session s({"1", "2", "3", "4", "5"});
        s.h.Deliver("0101", c.event);
        EXPECT_EQ(s.Current(), c.after);
        EXPECT_EQ(s.Done(), Ids{});
    }
}

TEST(ClientEvents, RejectedTransferInStillEmptiesTheServiceRecordsClient) {
    Session s({"40"});
    // Puts client 40 into the service record, which gives the event below something to empty.
    s.caller->BeginDealwith();
    ASSERT_EQ(s.caller->GetServiceRecord()->clientId, "40");
    s.window->Clear();
    // The record has no "/Id", so no client is added and 40 stays current. The count of 6 is still
    // taken over and the transfer notice still sent.
    s.h.Deliver("0101",
                "/Data TransferItem/NewQueueId 1001/QClientsCount 6`QClientData`/Name NoId");
    EXPECT_EQ(s.Current(), (Ids{"40"}));
    EXPECT_EQ(s.caller->GetServiceRecord()->clientId, "");
    EXPECT_EQ(s.caller->GetWaitingCount(), 6u);
    EXPECT_EQ(s.window->Messages(), (std::vector<UINT>{NotifyCallerEvent}));
    EXPECT_EQ(s.window->EventCodes(), (Codes{CALLER_EVENT_TRANSFER}));
}

TEST(ClientEvents, TransferOutMovesTheFirstClientWithTheIdToTheDoneList) {
    struct Case {
        const char* event;
        Ids current;
        Ids done;
        CString nextQueueName;
        Codes codes;
    };
    // The current list starts as 40, 41, 40. Client 41 has no name, so its id stands in the text,
    // as in "41 -> Internal". A target queue that is not attached, such as 8, leaves the text
    // empty, but the client still moves. If the id is unknown or the old queue is not the
    // worker's, nothing moves and only the transfer notice is sent.
    const Case cases[] = {
        // The record's "/Id" names the client before "/QClientId" does.
        {"/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientId 41`QClientData`/Id 40",
         {"41", "40"},
         {"40"},
         "First -> Eye",
         {CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}},
        {"/Data TransferItem/OldQueueId 1001/NewQueueId 1001/QClientId 41",
         {"40", "40"},
         {"41"},
         "41 -> Internal",
         {CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}},
        {"/Data TransferItem/OldQueueId 1001/NewQueueId 8/QClientId 41",
         {"40", "40"},
         {"41"},
         "",
         {CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}},
        {"/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientId 77",
         {"40", "41", "40"},
         {},
         "",
         {CALLER_EVENT_TRANSFER}},
        {"/Data TransferItem/OldQueueId 3/NewQueueId 5/QClientId 41",
         {"40", "41", "40"},
         {},
         "",
         {CALLER_EVENT_TRANSFER}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Session s;
        // Two clients share the id 40; their names show which one was taken, since the text for
        // the next queue begins with the name.
        s.TransferIn("40/Name First", "");
        s.TransferIn("41", "");
        s.TransferIn("40/Name Second", "");
        // Gives queues 1001 and 5 the names that the expected texts end with. The event replaces
        // the attached queues but leaves the worker's own clients in place.
        s.h.Deliver("0101", "/Data Queues/`QueueData`/Id 1001/Name Internal`qData`/Id 5/Name Eye");
        s.window->Clear();
        s.h.Deliver("0101", c.event);
        EXPECT_EQ(s.Current(), c.current);
        EXPECT_EQ(s.Done(), c.done);
        EXPECT_EQ(s.caller->GetNextQueueName(), c.nextQueueName);
        EXPECT_EQ(s.window->EventCodes(), c.codes);
    }
}

TEST(ClientEvents, ReleaseItemDisposesOfTheClientFromEitherList) {
    struct Case {
        const char* event;
        Ids current;
        Ids done;
        Codes codes;
    };
    // Releasing 41 from the current list sends the done notice, but 41 does not enter the done
    // list. Releasing 40, which is already done, removes it silently. The last two cases name
    // another queue and an unknown client, so both lists stay.
    const Case cases[] = {
        {"/Data ReleaseItem/QueueId 1001/QClientId 41", {"42"}, {"40"}, {CALLER_EVENT_CLIENT_DONE}},
        {"/Data ReleaseItem/QueueId 1001/QClientId 40", {"41", "42"}, {}, {}},
        {"/Data ReleaseItem/QueueId 3/QClientId 41", {"41", "42"}, {"40"}, {}},
        {"/Data ReleaseItem/QueueId 1001/QClientId 77", {"41", "42"}, {"40"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        Session s({"40", "41", "42"});
        // Moves 40 to the done list, so that each list has a client to release.
        s.h.Deliver("0101", "/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientId 40");
        s.window->Clear();
        s.h.Deliver("0101", c.event);
        EXPECT_EQ(s.Current(), c.current);
        EXPECT_EQ(s.Done(), c.done);
        EXPECT_EQ(s.window->EventCodes(), c.codes);
        // No case names client 42, so it stays the called client whether or not 41 is still ahead
        // of it.
        EXPECT_EQ(s.caller->GetCalledClient(), s.caller->GetQClient("42"));
    }
}

}  // namespace
