// The timer after an announcement: two sound-only repeats of the call text, then a call of the
// next client, unless service began or the desk is paused.
#include <gtest/gtest.h>

#include "workflow/ServedDesk.h"

namespace {

const char* const kAutomaticCall = "/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done TRUE";

class CallTimer : public ::testing::Test {
protected:
    // Client 7 arrives and is announced; the announcement's call slices joined are the call text.
    void SetUp() override {
        desk.ClientArrives("7");
        auto media = desk.window->Media();
        ASSERT_EQ(media.size(), 1u);
        std::vector<CString> slices = CallSlices(*media[0]);
        ASSERT_GT(slices.size(), 1u);
        for (const CString& slice : slices) {
            callText += slice;
        }
        ASSERT_EQ(desk.caller->GetCallText(), callText);
        desk.window->Clear();
    }

    // One tick; the sound-only repeat it handed to the host, if any, as its call slices.
    std::vector<CString> Tick() {
        desk.window->Clear();
        desk.caller->Timer(0);
        auto media = desk.window->Media();
        if (media.empty()) {
            return {};
        }
        EXPECT_EQ(media.size(), 1u);
        EXPECT_TRUE(ShowSlices(*media[0]).empty());
        return CallSlices(*media[0]);
    }

    ServedDesk desk;
    CString callText;
};

TEST_F(CallTimer, RepeatsTheCallTextTwiceThenCallsTheNextClient) {
    const std::vector<CString> repeat{callText};
    EXPECT_EQ(Tick(), repeat);
    EXPECT_EQ(Tick(), repeat);
    EXPECT_TRUE(desk.Sent().empty());

    EXPECT_TRUE(Tick().empty());
    EXPECT_EQ(desk.Sent(), std::vector<CString>{kAutomaticCall});
    EXPECT_EQ(desk.caller->GetCallRepeatCount(), -1);
    EXPECT_EQ(desk.caller->GetClientCount(), 0u);
    ASSERT_EQ(desk.caller->GetDealWithCount(), 1u);
    EXPECT_EQ(desk.caller->GetLastDoneClient(0)->GetId(0), "7");

    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(desk.Sent().empty());
}

TEST_F(CallTimer, BeginningTheServiceBeforeTheThirdTickStopsTheCall) {
    Tick();
    Tick();
    desk.caller->BeginDealwith();
    EXPECT_EQ(desk.Sent(), std::vector<CString>{"/CallerAddr 0101 /Cmd BeginSrv"});
    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(desk.Sent().empty());
    EXPECT_EQ(desk.caller->GetCallRepeatCount(), -1);
    EXPECT_EQ(desk.caller->GetCurClientId(), "7");
}

TEST_F(CallTimer, APauseHoldsTheCallUntilThePauseBitIsCleared) {
    desk.caller->Pause("", 0);
    desk.Sent();
    // The repeats are not held back by the pause, the call is.
    EXPECT_EQ(Tick(), std::vector<CString>{callText});
    EXPECT_EQ(Tick(), std::vector<CString>{callText});
    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(desk.Sent().empty());
    EXPECT_EQ(desk.caller->GetCallRepeatCount(), 4);

    desk.caller->ClearState(CALLER_PAUSED);
    EXPECT_TRUE(Tick().empty());
    EXPECT_EQ(desk.Sent(), std::vector<CString>{kAutomaticCall});
    EXPECT_EQ(desk.caller->GetCallRepeatCount(), -1);
}

TEST_F(CallTimer, DoesNothingWhileNoCallIsPending) {
    desk.caller->Call("", "", FALSE);
    desk.Sent();
    EXPECT_TRUE(Tick().empty());
    EXPECT_TRUE(desk.Sent().empty());
    EXPECT_EQ(desk.caller->GetCallRepeatCount(), -1);
}

}  // namespace
