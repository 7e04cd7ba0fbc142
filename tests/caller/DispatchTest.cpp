// The dispatch of events by kind, the handlers of the caller core and the server's errors.
#include <gtest/gtest.h>

#include "caller/CallerTestKit.h"
#include "support/ErrorCodeText.h"

namespace {

using Sent = std::pair<UINT, WPARAM>;

// Every notification except NotifyRawText, as (message, wParam).
std::vector<Sent> Notices(const RecordingWindow& window) {
    std::vector<Sent> notices;
    for (const Notification& n : window.received) {
        if (n.message != NotifyRawText) {
            notices.emplace_back(n.message, n.wParam);
        }
    }
    return notices;
}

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
        {"/Data login`login`/Name Room 1`login`/Id 1001", {}},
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
        if (!window.received.empty() && window.received.back().message == NotifyTalkEvent) {
            EXPECT_EQ(window.received.back().text, c.event);
        } else if (!c.notices.empty()) {
            EXPECT_EQ(window.received.back().lParam, reinterpret_cast<LPARAM>(caller));
        }
    }
    EXPECT_EQ(caller->IsLogin(), 0);
    EXPECT_EQ(caller->GetState(), 0u);
}

TEST_F(Dispatch, CallMsgStoresTheWaitingCountAsItReads) {
    caller->OnData("/Data CallMsg/QClientsCount 7");
    EXPECT_EQ(caller->GetWaitingCount(), 7u);
    caller->OnData("/Data CallMsg");
    EXPECT_EQ(caller->GetWaitingCount(), 0xFFFFFFFFu);
}

TEST_F(Dispatch, PauseStateFollowsTheServerOnAVirtualCaller) {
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

    CCaller* windowless = new CCaller(nullptr, "0102");
    windowless->OnData(event);
    EXPECT_EQ(windowless->GetTempParamStr(), "");
    windowless->Release();
}

TEST_F(Dispatch, ErrorIsStoredAndReadOnce) {
    SetLastError(0);
    caller->OnData("/Data Error/ErrorCode 500/String Queue closed");
    EXPECT_EQ(GetLastError(), RESULT_DONE);
    EXPECT_EQ(caller->GetLastMsg(), "Queue closed");
    EXPECT_EQ(caller->GetLasetErr(), 500u);
    EXPECT_EQ(caller->GetLasetErr(), 0u);
    EXPECT_EQ(caller->GetLastMsg(), "Queue closed");

    caller->OnData("/Data Error/String no code");
    EXPECT_EQ(caller->GetLasetErr(), ERROR_CODE_UNSPECIFIED);
    EXPECT_EQ(caller->GetLastMsg(), "no code");
    EXPECT_EQ(window.EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_ERROR, CALLER_EVENT_ERROR}));
}

// A code that is absent, not a number or not above 0 is kept as the documented default, never
// as the bits of a negative number; the event is handled as an error that keeps the message.
TEST_F(Dispatch, ErrorWithoutAValidCodeKeepsTheDefaultCode) {
    struct Case {
        std::string event;
        DWORD code;
    };
    const Case cases[] = {
        {"/Data Error/String none", ERROR_CODE_UNSPECIFIED},
        {"/Data Error/ErrorCode/String empty", ERROR_CODE_UNSPECIFIED},
        {"/Data Error/ErrorCode abc/String letters", ERROR_CODE_UNSPECIFIED},
        {"/Data Error/ErrorCode -1/String minus one", ERROR_CODE_UNSPECIFIED},
        {"/Data Error/ErrorCode -12004/String negative", ERROR_CODE_UNSPECIFIED},
        {"/Data Error/ErrorCode 0/String zero", ERROR_CODE_UNSPECIFIED},
        {"/Data Error" + ErrorCodeField(SERVER_ERROR_LIMIT) + "/String kept", SERVER_ERROR_LIMIT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        window.Clear();
        caller->OnData(CString(c.event));
        EXPECT_EQ(caller->GetLasetErr(), c.code);
        EXPECT_EQ(window.EventCodes(), std::vector<WPARAM>{CALLER_EVENT_ERROR});
    }
}

TEST_F(Dispatch, NoClientErrorClearsTheWaitingCount) {
    caller->OnData("/Data CallMsg/QClientsCount 7");
    window.Clear();
    caller->OnData(CString("/Data Error" + ErrorCodeField(SERVER_ERROR_NOBODY_WAITING)));
    EXPECT_EQ(window.EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_ERROR, CALLER_EVENT_NO_CLIENT}));
    EXPECT_EQ(caller->GetWaitingCount(), 0u);
    EXPECT_EQ(caller->IsLogin(), 0);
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
        EXPECT_EQ(h.socket()->OnProcess(event), RESULT_TEXT_HANDLED);
        EXPECT_EQ(GetLastError(), RESULT_DONE);
        EXPECT_EQ(window->EventCodes(),
                  (std::vector<WPARAM>{CALLER_EVENT_ERROR, CALLER_EVENT_RELEASED}));
        EXPECT_FALSE(Holds(h.callers(), caller));
        EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
        EXPECT_TRUE(h.Commands().empty());
    }
}

}  // namespace
