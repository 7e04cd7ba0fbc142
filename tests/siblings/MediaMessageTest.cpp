// Media messages as values, their state bits, and which caller a text display belongs to.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "siblings/marquee/MediaMsg.h"
#include "siblings/marquee/MediaTextShow.h"
#include "support/HostWindow.h"

namespace {

using Shown = std::vector<std::pair<CString, CString>>;

// Fills in every part that the copy test compares: two call slices, a show slice of two coloured
// pieces, an id, two state bits and a call count of 2.
CMediaMsg Announcement() {
    CMediaMsg message;
    message.AddCallSlice("call 1");
    message.AddCallSlice("call 2");
    CColorString text("A7", 255);
    text += CColorString(" desk");
    message.AddColorShowSlice(text, "21");
    message.SetId("m1");
    message.SetState(MEDIA_CALLED | MEDIA_ROOL);
    message.AddCallCount(2);
    return message;
}

TEST(MediaMsgTest, CopiesAreDeepAndIndependent) {
    CMediaMsg original = Announcement();
    CMediaMsg constructed(original);
    CMediaMsg assigned;
    // The target starts with slices of its own, so the checks below fail if assignment adds to
    // them instead of replacing them.
    assigned.AddCallSlice("old");
    assigned.AddColorShowSlice(CColorString("old"), "9");
    assigned = original;

    // Each part of the original is changed after copying, so anything still shared would show up
    // in the copies.
    original.AddCallSlice("call 3");
    original.AddColorShowSlice(CColorString("more"), "22");
    original.ClearState(MEDIA_ROOL);
    original.SetId("m2");
    original.AddCallCount(1);

    for (const CMediaMsg* copy : {&constructed, &assigned}) {
        EXPECT_EQ(CallSlices(*copy), (std::vector<CString>{"call 1", "call 2"}));
        EXPECT_EQ(ShowSlices(*copy), (Shown{{"21", "A7 desk"}}));
        EXPECT_EQ(copy->GetState(), MEDIA_CALLED | MEDIA_ROOL);
        EXPECT_EQ(copy->GetId(), "m1");
        EXPECT_EQ(copy->GetCallCount(), 2);
        // The first slices have the same content, "call 1", yet must compare unequal: the lists
        // hold pointers, and each message needs slice objects of its own. Otherwise clearing one
        // message would take the slices from another.
        EXPECT_NE(copy->GetCallSlices().GetAt(copy->GetCallSlices().GetHeadPosition()),
                  original.GetCallSlices().GetAt(original.GetCallSlices().GetHeadPosition()));
    }

    original.ClearSlices();
    EXPECT_TRUE(original.GetCallSlices().IsEmpty());
    EXPECT_TRUE(original.GetShowSlices().IsEmpty());
    EXPECT_EQ(CallSlices(assigned), (std::vector<CString>{"call 1", "call 2"}));

    // Assigning a message to itself must not empty it, as would happen if the target's slices were
    // cleared before the source's were copied.
    CMediaMsg& self = assigned;
    assigned = self;
    EXPECT_EQ(CallSlices(assigned), (std::vector<CString>{"call 1", "call 2"}));
    EXPECT_EQ(ShowSlices(assigned), (Shown{{"21", "A7 desk"}}));
}

TEST(MediaMsgTest, StateBitsAndWhatIsAlreadyDone) {
    // A message without slices of a kind counts as already done for that kind, whatever its state:
    // with no call slice and state 0, IsAlreadyCall is TRUE. MEDIA_ROOL affects neither answer.
    const struct {
        bool callSlice;
        bool showSlice;
        DWORD state;
        BOOL alreadyCall;
        BOOL alreadyShow;
    } cases[] = {
        {false, false, 0, TRUE, TRUE},           {true, true, 0, FALSE, FALSE},
        {true, true, MEDIA_CALLED, TRUE, FALSE}, {true, true, MEDIA_SHOWED, FALSE, TRUE},
        {true, false, MEDIA_ROOL, FALSE, TRUE},  {false, true, MEDIA_CALLED, TRUE, FALSE},
    };
    for (const auto& c : cases) {
        CMediaMsg message;
        if (c.callSlice) {
            message.AddCallSlice("x");
        }
        if (c.showSlice) {
            message.AddColorShowSlice(CColorString("x"), "1");
        }
        message.SetState(c.state);
        EXPECT_EQ(message.IsAlreadyCall(), c.alreadyCall) << c.state;
        EXPECT_EQ(message.IsAlreadyShow(), c.alreadyShow) << c.state;
    }

    CMediaMsg message;
    message.SetCalled();
    message.SetShowed();
    message.SetRool(TRUE);
    EXPECT_EQ(message.GetState(), MEDIA_CALLED | MEDIA_SHOWED | MEDIA_ROOL);
    // GetRool returns the masked bit, 4, not 1, so callers should test it against zero. Clearing
    // it leaves the other two bits set.
    EXPECT_EQ(message.GetRool(), 4u);
    message.SetRool(FALSE);
    EXPECT_EQ(message.GetRool(), 0u);
    EXPECT_EQ(message.GetState(), MEDIA_CALLED | MEDIA_SHOWED);
    // AddCallCount returns the new total, not the old one, and adds 1 when no number is given: 0
    // becomes 3, then 4.
    EXPECT_EQ(message.AddCallCount(3), 3);
    EXPECT_EQ(message.AddCallCount(), 4);
}

TEST(MediaTextShowTest, BelongsToTheCallersItNamesExactly) {
    CMediaTextShow display;
    display.GetAttachOperatersArray().Add("0101");
    display.GetAttachOperatersArray().Add("7");
    const struct {
        // "010" is the start of an attached address and "01010" extends one, so matching by prefix
        // or by part would wrongly accept them. An empty address matches nothing either.
        const char* phyAddr;
        bool attached;
    } cases[] = {{"0101", true}, {"7", true}, {"010", false}, {"01010", false}, {"", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(display.IsAttachCaller(c.phyAddr) != 0, c.attached) << c.phyAddr;
    }
    // A display that names no callers belongs to none, rather than to all of them.
    EXPECT_EQ(CMediaTextShow().IsAttachCaller("0101"), 0);
}

}  // namespace
