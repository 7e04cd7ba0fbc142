// A caller released in the middle of its work gives back everything it holds (run under
// AddressSanitizer, which also reports what is leaked).
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"

namespace {

TEST(CallerRelease, GivesBackQueuesListControlsAndClientsOfBothLists) {
    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = h.AddCaller("0101", &window);
    h.LogIn("0101", "/Name Room 1/QueueIds 3", "/Id 1001/Name Dr Li/QueueIds 3");
    h.Deliver("0101",
              "/Data Queues/`QueueData`/Id 3/Name Surgery`qClient`/Id 7/Name Wang`qData`/Id 5"
              "/Name Eye`qClient`/Id 8/Name Zhao");
    bool surgeryListGone = false;
    bool eyeListGone = false;
    {
        // The entry in the caller is overwritten with a pointer that carries a list control, and
        // the local one ends with this block. The caller is then the last holder, so a flag can
        // turn true only when the caller lets its queue go.
        CCaller::CAttachQueuePtr surgery(*caller->GetAttachQueue("3"),
                                         new WatchedList(&surgeryListGone));
        CCaller::CAttachQueuePtr eye(*caller->GetAttachQueue("5"), new WatchedList(&eyeListGone));
        *caller->GetAttachPtr("3") = surgery;
        *caller->GetAttachPtr("5") = eye;
    }
    h.Deliver("0101", "/Data pre_AddItem/NewQueueId 3`Queue`/Id 9/Name Sun");
    h.Deliver("0101", "/Data TransferItem/NewQueueId 1001`QClientData`/Id 40/Name Done");
    // Client 40 moves from the worker's current list to the done list, and 41 then comes in, so
    // each list holds one client at the release.
    h.Deliver("0101", "/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientId 40");
    h.Deliver("0101", "/Data TransferItem/NewQueueId 1001`QClientData`/Id 41/Name Current");
    ASSERT_EQ(caller->GetDealWithCount(), 1u);
    ASSERT_EQ(caller->GetClientCount(), 1u);
    ASSERT_NE(caller->GetCalledClient(), nullptr);
    window->Clear();

    // From here on the checks read the flags, the window and the harness, not the released caller.
    caller->Release();
    EXPECT_EQ(window->EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_RELEASED}));
    EXPECT_TRUE(surgeryListGone);
    EXPECT_TRUE(eyeListGone);
    // Release also takes the caller out of the harness's collection.
    EXPECT_EQ(h.callers().GetCount(), 0);
}

}  // namespace
