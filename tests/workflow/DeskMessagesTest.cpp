// The media messages that the worker's commands hand to the host: the announcement of the next
// client (FishOne), the repeated announcement (CallAgain) and the desk's free text (Pause,
// ShowString).
#include <gtest/gtest.h>

#include "workflow/ServedDesk.h"

namespace {

using Shown = std::vector<std::pair<CString, CString>>;

// Announcing the next client does not move anybody: 7 stays the current client and both remain in
// the list.
TEST(DeskMessages, FishOneAnnouncesTheSecondClientOnTheDeskDisplay) {
    ServedDesk desk;
    desk.ClientArrives("7");
    desk.ClientArrives("8");
    // Each arrival is announced too; without this the single message expected below would be
    // joined by those.
    desk.window->Clear();

    EXPECT_EQ(desk.caller->FishOne(), RESULT_OK);
    EXPECT_EQ(desk.Sent(), std::vector<CString>{"/CallerAddr 0101 /Cmd RemoveQClient/Type Over"});
    auto media = desk.window->Media();
    ASSERT_EQ(media.size(), 1u);
    Shown shown = ShowSlices(*media[0]);
    ASSERT_EQ(shown.size(), 1u);
    // This is the display address of the desk, which happens to equal the first client's id. The
    // text is therefore searched for both ids, to be sure it names 8 and not 7.
    EXPECT_EQ(shown[0].first, "7");
    EXPECT_NE(shown[0].second.Find("8"), -1) << shown[0].second.GetString();
    EXPECT_EQ(shown[0].second.Find("7"), -1) << shown[0].second.GetString();
    EXPECT_EQ(ShowSlices(desk.caller->GetLastMediaMsg()), shown);
    EXPECT_EQ(desk.caller->GetCurClientId(), "7");
    EXPECT_EQ(desk.caller->GetClientCount(), 2u);
}

TEST(DeskMessages, FishOneWithOneClientAnnouncesNothing) {
    ServedDesk desk;
    desk.ClientArrives("7");
    desk.window->Clear();
    desk.caller->FishOne();
    EXPECT_TRUE(desk.window->Media().empty());
}

TEST(DeskMessages, CallAgainHandsTheHostACopyOfTheLastAnnouncement) {
    ServedDesk desk;
    desk.ClientArrives("7");
    desk.window->Clear();

    desk.caller->CallAgain();
    auto media = desk.window->Media();
    ASSERT_EQ(media.size(), 1u);
    // Two messages without any call slices would also compare equal, so the next line proves
    // something only if there are some.
    EXPECT_FALSE(CallSlices(*media[0]).empty());
    EXPECT_EQ(CallSlices(*media[0]), CallSlices(desk.caller->GetLastMediaMsg()));
    EXPECT_EQ(ShowSlices(*media[0]), ShowSlices(desk.caller->GetLastMediaMsg()));
}

struct PauseText {
    const char* given;
    const char* pauseMessage;
    const char* shown;
};

TEST(DeskMessages, PauseShowsTheGivenTextElseThePauseMessageElseSuspend) {
    const PauseText cases[] = {
        {"Back at 3", "Lunch", "Back at 3"},
        {"", "Lunch", "Lunch"},
        {"", "", "Suspend"},
    };
    for (const PauseText& c : cases) {
        SCOPED_TRACE(c.shown);
        // A new desk for each case, so that neither a pause message nor a paused state carries
        // over.
        ServedDesk desk;
        desk.caller->SetPauseMsg(c.pauseMessage);
        desk.caller->Pause(c.given, 0);
        auto media = desk.window->Media();
        ASSERT_EQ(media.size(), 1u);
        EXPECT_EQ(ShowSlices(*media[0]), (Shown{{"7", c.shown}}));
        EXPECT_TRUE(CallSlices(*media[0]).empty());
        EXPECT_EQ(media[0]->GetRool(), 0u);
    }
}

// The text goes to the host alone: one media message for display address 7, and an empty wire.
TEST(DeskMessages, ShowStringShowsOnTheDeskDisplayAndSendsNothing) {
    ServedDesk desk;
    desk.caller->ShowString("Next: 12");
    auto media = desk.window->Media();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(ShowSlices(*media[0]), (Shown{{"7", "Next: 12"}}));
    EXPECT_EQ(media[0]->GetRool(), 0u);
    EXPECT_TRUE(desk.Sent().empty());
}

// No login event has supplied a display address in this state, so neither call produces a media
// message. A missing socket alone does not prevent one, as long as a desk is logged in.
TEST(DeskMessages, WithoutADeskNothingIsShown) {
    ServedDesk desk(Link::Withheld);
    desk.caller->ShowString("Next: 12");
    desk.caller->Pause("", 0);
    EXPECT_TRUE(desk.window->Media().empty());
}

}  // namespace
