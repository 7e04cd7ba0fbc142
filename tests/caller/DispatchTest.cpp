// The dispatch of events by kind, the handlers of the caller core and the server's errors.
#include <gtest/gtest.h>

#include <string>

#include "caller/CallerTestKit.h"
#include "queues/QueueTestSupport.h"
#include "support/ErrorCodeText.h"

namespace {

using Sent = std::pair<UINT, WPARAM>;

// Every notification except NotifyRawText, as (message, wParam).
std::vector<Sent> Notices(const RecordingWindow& window) {
    std::vector<Sent> notices;
    for (const Notification& n : window.received) {
        // The event itself is shown as raw text before it is handled, so leaving that message out
        // keeps the expected lists to what a handler sent.
        if (n.message != NotifyRawText) {
            notices.emplace_back(n.message, n.wParam);
        }
    }
    return notices;
}

// Events go straight into OnData here, without a socket or an address. TearDown releases the
// caller while the window is still alive, because a caller being released can still send a notice
// to its host.
class Dispatch : public ::testing::Test {
protected:
    void TearDown() override {
        if (caller != nullptr) {
            caller->Release();
        }
    }

    RecordingWindow window;
    CCaller* caller = new CCaller(&window, "0101");
};

TEST_F(Dispatch, EveryEventIsShownThenHandledByKind) {
    struct Case {
        const char* event;
        std::vector<Sent> notices;
    };
    // Kinds are matched as written: "Beep" sends a notice, while "beep" and "login" only appear as
    // raw text. "AllTalker" reaches the host as TALK_TALK, just like "Talk". An empty list means
    // that the host sees the raw text and nothing more, which also holds for an unknown kind, a
    // text without /Data and the empty string.
    const Case cases[] = {
        {"/Data Beep", {{NotifyCallerEvent, CALLER_EVENT_BEEP}}},
        {"/Data CallMsg/QClientsCount 7", {{NotifyCallerEvent, CALLER_EVENT_WAITING}}},
        {"/Data PhyCallerMsg/Key 3", {{NotifyCallerEvent, CALLER_EVENT_PHY_CALLER}}},
        {"/Data Error/ErrorCode 1", {{NotifyCallerEvent, CALLER_EVENT_ERROR}}},
        {"/Data Talk/From 0102", {{NotifyTalkEvent, TALK_TALK}}},
        {"/Data CallerAdd/From 0102", {{NotifyTalkEvent, TALK_CALLER_ADD}}},
        {"/Data CallerRemove/From 0102", {{NotifyTalkEvent, TALK_CALLER_REMOVE}}},
        {"/Data StakeoutAdd/From 0102", {{NotifyTalkEvent, TALK_STAKEOUT_ADD}}},
        {"/Data StakeoutRemove/From 0102", {{NotifyTalkEvent, TALK_STAKEOUT_REMOVE}}},
        {"/Data AllTalker/From 0102", {{NotifyTalkEvent, TALK_TALK}}},
        {"/Data PauseState/Pause TRUE", {}},  // only for a virtual caller
        {"/Data login/`login`/Name Room 1`login`/Id 1001", {}},
        {"/Data beep", {}},
        {"/Data MediaFormat/Format 1", {}},
        {"/Data NextClient/QClientId 7", {}},
        {"/Data Unknown", {}},
        {"/Beep x", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        window.Clear();
        EXPECT_EQ(caller->OnData(c.event), RESULT_TEXT_HANDLED);
        EXPECT_EQ(window.RawTexts(), std::vector<CString>{c.event});
        EXPECT_EQ(Notices(window), c.notices);
        // A talk notice carries the event text, the other notices the caller's address in lParam.
        // Looking at the last notification also proves the order: the raw text came before it.
        // When no notice is expected, the last entry is the raw text and neither branch applies.
        if (!window.received.empty() && window.received.back().message == NotifyTalkEvent) {
            EXPECT_EQ(window.received.back().text, c.event);
        } else if (!c.notices.empty()) {
            EXPECT_EQ(window.received.back().lParam, reinterpret_cast<LPARAM>(caller));
        }
    }
    // The lower-case log-in logged nobody in, and PauseState left the state alone because this
    // caller is not virtual.
    EXPECT_EQ(caller->IsLogin(), 0);
    EXPECT_EQ(caller->GetState(), 0u);
}

TEST_F(Dispatch, CallMsgStoresTheWaitingCountAsItReads) {
    caller->OnData("/Data CallMsg/QClientsCount 7");
    EXPECT_EQ(caller->GetWaitingCount(), 7u);
    // An absent count reads as -1 and is stored in an unsigned number as 0xFFFFFFFF; it replaces
    // the 7 rather than leaving it.
    caller->OnData("/Data CallMsg");
    EXPECT_EQ(caller->GetWaitingCount(), 0xFFFFFFFFu);
}

TEST_F(Dispatch, PauseStateFollowsTheServerOnAVirtualCaller) {
    // Without the virtual flag PauseState is only shown as raw text. CALLER_PAUSED is set
    // beforehand to prove that the server's pause is a bit of its own: TRUE adds
    // CALLER_SERVER_PAUSE beside it, and FALSE takes away just that bit.
    caller->SetVirtual(TRUE);
    caller->SetState(CALLER_PAUSED);
    caller->OnData("/Data PauseState/Pause TRUE");
    EXPECT_EQ(caller->GetState(), CALLER_PAUSED | CALLER_SERVER_PAUSE);
    caller->OnData("/Data PauseState/Pause FALSE");
    EXPECT_EQ(caller->GetState(), CALLER_PAUSED);
    EXPECT_EQ(window.EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_PAUSE_STATE, CALLER_EVENT_PAUSE_STATE}));
}

TEST_F(Dispatch, PhyCallerMsgIsKeptOnlyForAHostWindow) {
    const CString event = "/Data PhyCallerMsg/Key 3";
    caller->OnData(event);
    EXPECT_EQ(caller->GetTempParamStr(), event);

    // Without a host window the stored parameter stays empty. TearDown knows only the fixture's
    // caller, so this one is released by hand.
    CCaller* windowless = new CCaller(nullptr, "0102");
    windowless->OnData(event);
    EXPECT_EQ(windowless->GetTempParamStr(), "");
    windowless->Release();
}

TEST_F(Dispatch, ErrorIsStoredAndReadOnce) {
    // Cleared first so that the value read after OnData cannot be a leftover of an earlier call.
    // It has to be read straight away, before another call can set the thread's last error again.
    SetLastError(0);
    caller->OnData("/Data Error/ErrorCode 500/String Queue closed");
    EXPECT_EQ(GetLastError(), RESULT_DONE);
    EXPECT_EQ(caller->GetLastMsg(), "Queue closed");
    // Reading the code resets it: the first call returns 500, the second 0. The message has no
    // such reset, so the two can be read in either order, but a host must keep the code it got.
    EXPECT_EQ(caller->GetLasetErr(), 500u);
    EXPECT_EQ(caller->GetLasetErr(), 0u);
    EXPECT_EQ(caller->GetLastMsg(), "Queue closed");

    caller->OnData("/Data Error/String no code");
    EXPECT_EQ(caller->GetLasetErr(), 0xFFFFFFFFu);
    EXPECT_EQ(caller->GetLastMsg(), "no code");
    EXPECT_EQ(window.EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_ERROR, CALLER_EVENT_ERROR}));
}

// The code is kept as it reads: an absent one (or -1) as all bits set, one that is not a number
// as 0, a negative one as its bits; the event is handled as an error that keeps the message.
TEST_F(Dispatch, ErrorKeepsTheCodeAsItReads) {
    struct Case {
        std::string event;
        DWORD code;
    };
    // The code is an unsigned 32-bit number, so -12004 is expected as 4294967296 - 12004 =
    // 4294955292 and -1 as 4294967295, the same value as an absent code. Whoever calls GetLasetErr
    // therefore cannot tell -1 from no code at all, nor "abc" from 0.
    const Case cases[] = {
        {"/Data Error/String none", 0xFFFFFFFFu},
        {"/Data Error/ErrorCode -1/String minus one", 0xFFFFFFFFu},
        {"/Data Error/ErrorCode/String empty", 0u},
        {"/Data Error/ErrorCode abc/String letters", 0u},
        {"/Data Error/ErrorCode 0/String zero", 0u},
        {"/Data Error/ErrorCode -12004/String negative", static_cast<DWORD>(-12004)},
        {"/Data Error" + ErrorCodeField(SERVER_ERROR_LIMIT) + "/String kept", SERVER_ERROR_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        window.Clear();
        caller->OnData(CString(c.event));
        EXPECT_EQ(caller->GetLasetErr(), c.code);
        EXPECT_EQ(window.EventCodes(), std::vector<WPARAM>{CALLER_EVENT_ERROR});
        // The expected message is read out of the event itself with GetStrValue, so the table
        // needs no column for it.
        EXPECT_EQ(caller->GetLastMsg(), GetStrValue(c.event, "/String"));
    }
}

TEST_F(Dispatch, NoClientErrorClearsTheWaitingCount) {
    // A count of 7 is stored first, so that the 0 at the end can only come from the error. Its
    // notice is cleared away before the error arrives.
    caller->OnData("/Data CallMsg/QClientsCount 7");
    window.Clear();
    caller->OnData(CString("/Data Error" + ErrorCodeField(SERVER_ERROR_NOBODY_WAITING)));
    EXPECT_EQ(window.EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_ERROR, CALLER_EVENT_NO_CLIENT}));
    EXPECT_EQ(caller->GetWaitingCount(), 0u);
    EXPECT_EQ(caller->IsLogin(), 0);
}

// What the host hears of an event, each message in order: "raw" for NotifyRawText (the event
// itself; the commands the caller sends in answer are spelled out), "code N" for a
// NotifyCallerEvent, "state Q" for a NotifyQueueState (Q: the attached queue's id, "caller" for
// wParam 0), "dropped KIND" for a NotifyEventDropped.
std::vector<std::string> HostMessages(const RecordingWindow& window, const CString& event) {
    std::vector<std::string> messages;
    for (const Notification& n : window.received) {
        switch (n.message) {
            case NotifyRawText: {
                // A routed event is shown as its payload, with the space that follows the address.
                CString shown = n.text;
                shown.TrimLeft();
                // For the event "/Data Beep" the host sees " /Data Beep", which trims to an exact
                // match and becomes "raw". Other text is spelled out, so a command that the caller
                // sent in answer breaks the comparison and shows up in the failure.
                messages.push_back(shown == event ? "raw" : "raw " + shown.Str());
                break;
            }
            case NotifyCallerEvent:
                messages.push_back("code " + std::to_string(n.wParam));
                break;
            case NotifyQueueState:
                // The pointer in wParam is followed here, after the event has been handled, not
                // when the notice was sent. The attached queue must therefore still exist when the
                // messages are collected.
                messages.push_back(
                    n.wParam == 0 ? std::string("state caller")
                                  : "state " + reinterpret_cast<CCaller::CAttachQueuePtr*>(n.wParam)
                                                   ->GetQueue()
                                                   .GetId()
                                                   .Str());
                break;
            case NotifyEventDropped:
                messages.push_back("dropped " + n.text.Str());
                break;
            // A message of another kind is reported by its number instead of being passed over, so
            // an unexpected notice makes the case fail.
            default:
                messages.push_back("message " + std::to_string(n.message));
                break;
        }
    }
    return messages;
}

// Each case is one rule of the contract for events that change nothing, or less than their kind
// usually does: the host hears exactly what the rule promises, in its order, and nothing else
// (no NotifyEventDropped: that is kept for the caller's own bounds, ClientLimitsTest). The caller
// is logged in as worker 1001 at a desk whose parent queue is 3 (Wang 7, Zhao 8); queue 5 (Sun 9)
// is attached too; 1001 holds client 40.
TEST(DispatchRules, IgnoredEventsAreSilentAndPromisedNoticesFollowInOrder) {
    // The two defaults describe the queues as they stand after the set-up, so a case names queue3
    // or queue5State only when its event changes them.
    struct Case {
        const char* rule;
        const char* event;
        std::vector<std::string> heard;
        std::vector<CString> queue3 = {"7", "8"};  // the parent queue's clients afterwards
        DWORD queue5State = 0;
    };
    // The numbers after "code" are plain wParam values. In the rejected-record case the list holds
    // a record without an id, queue 3 with client 7 only, and queue 5: the first is dropped, and
    // queue 3 shrinks from 7, 8 to 7. In the WaitCount case the value splits at the marker into
    // "3,4", "5" and "5,2,1"; only the first has the form queueId,count.
    const Case cases[] = {
        // The kind is the whole "/Data" value.
        {"a section marker right after the kind makes a kind that no handler takes",
         "/Data Login`login`/Name Room 2`login`/Id 2002/Name Other",
         {"raw"}},
        {"a section marker right after the kind makes a kind that no handler takes",
         "/Data Queues`QueueData`/Id 6/Name Six",
         {"raw"}},
        {"a kind is compared case-sensitively", "/Data queuestate/QueueId 5/State 5", {"raw"}},
        // Errors.
        {"an Error without /ErrorCode sends code 2 and nothing more",
         "/Data Error/String none",
         {"raw", "code 2"}},
        // Queue states.
        {"a QueueState without /State changes nothing and sends nothing",
         "/Data QueueState/QueueId 5",
         {"raw"}},
        {"a QueueState whose /State is -1 reads as one without",
         "/Data QueueState/QueueId 5/State -1",
         {"raw"}},
        {"a QueueState for a queue that is not attached is ignored",
         "/Data QueueState/QueueId 9/State 5",
         {"raw"}},
        {"a QueueState for an attached queue replaces its state and tells the host",
         "/Data QueueState/QueueId 5/State 5",
         {"raw", "state 5"},
         {"7", "8"},
         5},
        // The queue list.
        {"a Queues event without a body is ignored", "/Data Queues/Omitted 0", {"raw"}},
        {"a Queues event with two bodies is ignored",
         "/Data Queues/`QueueData`/Id 6`QueueData`/Id 7",
         {"raw"}},
        {"a Queues event whose body is only white space is ignored",
         "/Data Queues/`QueueData`   ",
         {"raw"}},
        {"a rejected queue record is dropped without notice, the others are taken",
         "/Data Queues/`QueueData`/Name NoId`qData`/Id 3/Name Parent`qClient`/Id 7`qData`/Id 5",
         {"raw", "code 7"},
         {"7"}},
        // Counts.
        {"WaitCount entries that are not queueId,count are skipped; code 9 follows",
         "/Data WaitCount/AllQueue 3,4`|`5`|`5,2,1",
         {"raw", "code 9"}},
        {"a ChildCount for a queue the caller does not know sends code 9",
         "/Data ChildCount/QueueId 9/Count 2",
         {"raw", "code 9"}},
        // Client events.
        {"a QClientState for a queue that is neither the worker's nor attached changes nothing",
         "/Data QClientState/QueueId 9/QClientId 7/State 16",
         {"raw"}},
        {"a ReleaseItem for another queue id does nothing",
         "/Data ReleaseItem/QueueId 3/QClientId 7",
         {"raw"}},
        {"a TransferItem into the worker's list with a rejected record still sends code 3",
         "/Data TransferItem/NewQueueId 1001/QClientId 41/`QClientData`/Name NoId",
         {"raw", "code 3"}},
        {"a TransferItem into the worker's list without a record still sends code 3",
         "/Data TransferItem/NewQueueId 1001/QClientId 41",
         {"raw", "code 3"}},
        // Pre-notifications.
        {"a pre_MoveQClient for a queue that is not attached sends nothing",
         "/Data pre_MoveQClient/QueueId 9/QClientId 7/NewPos 0",
         {"raw"}},
        {"a pre_AddItem whose /NewQueueId names no attached queue does nothing",
         "/Data pre_AddItem/NewQueueId 9/QClientId 30/`Queue`/Id 30/Name New",
         {"raw"}},
        {"a pre_ReleaseItem for a queue that is not attached sends nothing",
         "/Data pre_ReleaseItem/QueueId 9/QClientId 7",
         {"raw"}},
        {"a pre_AddItem for the parent queue adds the client, then sends code 10",
         "/Data pre_AddItem/NewQueueId 3/QClientId 30/`Queue`/Id 30/Name New",
         {"raw", "code 10"},
         {"7", "8", "30"}},
        {"a rejected pre_AddItem record is disposed of and code 10 still follows",
         "/Data pre_AddItem/NewQueueId 3/QClientId 30/`Queue`/Name NoId",
         {"raw", "code 10"}},
        {"a pre_AddItem with two client records adds nothing and still sends code 10",
         "/Data pre_AddItem/NewQueueId 3/`Queue`/Id 30/Name New`Queue`/Id 31/Name Two",
         {"raw", "code 10"}},
        {"a pre_AddItem without a client record adds nothing and still sends code 10",
         "/Data pre_AddItem/NewQueueId 3/QClientId 30",
         {"raw", "code 10"}},
        {"a rejected pre_AddItem record for another attached queue sends nothing",
         "/Data pre_AddItem/NewQueueId 5/`Queue`/Name NoId",
         {"raw"}},
        {"a pre_ReleaseItem for a client the parent queue does not hold still sends code 10",
         "/Data pre_ReleaseItem/QueueId 3/QClientId 99",
         {"raw", "code 10"}},
        {"a pre_AssignDr sends nothing, also for a queue that is not attached",
         "/Data pre_AssignDr/QueueId 9/QClientId 7/NextQueues 5",
         {"raw"}},
        {"a pre_AssignDr for the worker's id whose client it does not hold changes nothing",
         "/Data pre_AssignDr/QueueId 1001/QClientId 99/NextQueues 5",
         {"raw"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + ": " + c.event);
        // Harness and caller are new for each case, so an event that changes a queue, such as the
        // one adding client 30, cannot affect the cases after it. The sleeper is set up before the
        // log-in, which pauses once by default.
        ScopedSleeper sleeper;
        CallerHarness h;
        RecordingWindow* window = nullptr;
        CCaller* caller = h.AddCaller("0101", &window);
        h.LogIn("0101", kDesk, kWorker);
        h.Deliver("0101",
                  "/Data Queues/`QueueData`/Id 3/Name Parent`qClient`/Id 7/Name Wang`qClient`/Id 8"
                  "/Name Zhao`qData`/Id 5/Name Other`qClient`/Id 9/Name Sun");
        // The worker's own id stands as /NewQueueId, so client 40 goes into the worker's current
        // clients and not into an attached queue.
        h.Deliver("0101", "/Data TransferItem/NewQueueId 1001/QClientId 40/`QClientData`/Id 40");
        // The record of commands and the window's notices are both emptied after the set-up, so
        // whatever is found below was caused by the case's event.
        h.Commands();
        window->Clear();
        const CCaller::CAttachQueuePtr* parent = caller->GetParentQueue();
        // ASSERT_NE leaves the whole test, not just this case: without the parent queue the set-up
        // itself has failed.
        ASSERT_NE(parent, nullptr);
        const DWORD callerState = caller->GetState();

        h.Deliver("0101", c.event);
        EXPECT_EQ(HostMessages(*window, c.event), c.heard);
        EXPECT_TRUE(h.Commands().empty());
        EXPECT_EQ(caller->GetId(), "1001");
        EXPECT_EQ(caller->GetState(), callerState);
        EXPECT_EQ(caller->GetDroppedEventCount(), 0u);
        // Client 40 has to be alone: a transfer with a rejected or absent record must not add
        // client 41.
        EXPECT_EQ(ClientIds(caller->GetCurClients()), std::vector<CString>{"40"});
        // Checked case by case: a case that loses a queue must not end the table.
        CQueue* parentQueue = caller->GetAttachQueue("3");
        CQueue* other = caller->GetAttachQueue("5");
        EXPECT_NE(parentQueue, nullptr);
        EXPECT_NE(other, nullptr);
        if (parentQueue != nullptr) {
            EXPECT_EQ(ClientIds(parentQueue->GetClientList()), c.queue3);
        }
        if (other != nullptr) {
            EXPECT_EQ(other->GetState(), c.queue5State);
        }
    }
}

// These errors end the caller's use: it releases itself from inside OnData, leaves the socket's
// list, and texts for its address find no caller afterwards.
TEST(DispatchErrors, EndingErrorsReleaseTheCaller) {
    for (int code :
         {SERVER_ERROR_ADDRESS_IN_USE, SERVER_ERROR_LOGGED_IN_ELSEWHERE, SERVER_ERROR_SHUTDOWN}) {
        SCOPED_TRACE(code);
        CallerHarness h;
        RecordingWindow* window = nullptr;
        CCaller* caller = h.AddCaller("0101", &window);
        h.LogIn("0101", kDesk, kWorker);
        window->Clear();
        SetLastError(0);

        const CString event = FormatString("/CallerAddr 0101 /Data Error/ErrorCode %d", code);
        // OnProcess is called directly to see its result. The caller releases itself inside this
        // call, yet the text still counts as handled; from here on the pointer may be compared but
        // not followed.
        EXPECT_EQ(h.socket()->OnProcess(event), RESULT_TEXT_HANDLED);
        EXPECT_EQ(GetLastError(), RESULT_DONE);
        EXPECT_EQ(window->EventCodes(),
                  (std::vector<WPARAM>{CALLER_EVENT_ERROR, CALLER_EVENT_RELEASED}));
        EXPECT_FALSE(Holds(h.callers(), caller));
        EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
        // No log-off command goes out: in contrast to LogOff, an ending error is not answered.
        EXPECT_TRUE(h.Commands().empty());
    }
}

}  // namespace
