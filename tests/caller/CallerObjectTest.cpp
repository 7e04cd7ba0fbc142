// The caller object: its state after construction, its accessors, its release, and the
// ownership of the media messages it hands to the host.
#include <gtest/gtest.h>

#include "caller/CallerTestKit.h"

namespace {

// A caller that lets the test hand a message to the host as the library's subsystems do.
class MediaCaller : public CCaller {
public:
    using CCaller::CCaller;
    using CCaller::NotifyMediaMsg;
};

// Writes to a counter owned by the test, so a deletion can still be read once the message itself
// is gone. The counter has to outlive the message.
class CountedMedia : public CMediaMsg {
public:
    explicit CountedMedia(int& deleted) : m_deleted(deleted) {}
    ~CountedMedia() override { ++m_deleted; }

private:
    int& m_deleted;
};

// The clock is fixed before the caller is built, so the times taken in the constructor can be
// compared exactly.
TEST(CallerObject, NewCallerHoldsNothing) {
    ScopedClock clock(1242799387);
    RecordingWindow window;
    CCaller* caller = new CCaller(&window, "0101");

    EXPECT_EQ(caller->IsLogin(), 0);
    EXPECT_EQ(caller->IsConnect(), 0);
    EXPECT_EQ(caller->GetState(), 0u);
    EXPECT_EQ(caller->GetWaitingCount(), 0u);
    EXPECT_EQ(caller->GetCurClient(), nullptr);
    EXPECT_EQ(caller->GetClientCount(), 0u);
    EXPECT_EQ(caller->GetDealWithCount(), 0u);
    EXPECT_EQ(caller->GetLastDoneClient(0), nullptr);
    EXPECT_EQ(caller->IsEvaed(), 1);
    EXPECT_EQ(caller->GetLasetErr(), 0u);
    for (const CString& text :
         {caller->GetUserNameA(), caller->GetId(), caller->GetPassword(), caller->GetWndName(),
          caller->GetScoreAddr(), caller->GetLedAddr()}) {
        EXPECT_EQ(text, "");
    }
    EXPECT_EQ(caller->GetPhyAddr(), "0101");
    EXPECT_EQ(caller->GetLastOperateTime().GetTime(), 1242799387);
    // The last deal-with time starts 20 days after the last operate time, not equal to it.
    EXPECT_EQ(caller->GetLastDealWithTime() - caller->GetLastOperateTime(), CTimeSpan(20, 0, 0, 0));
    EXPECT_EQ(caller->GetLastQueueMsgTime().GetTime(), 0);
    // An ASSERT, because the next line dereferences the record.
    ASSERT_NE(caller->GetServiceRecord(), nullptr);
    EXPECT_EQ(caller->GetServiceRecord()->clientId, "");
    EXPECT_EQ(caller->GetCallRepeatCount(), -1);
    EXPECT_TRUE(window.received.empty());
    caller->Release();
}

// "CST-8" is POSIX notation for a zone 8 hours east of UTC. There 07:07:07 local is 23:07:07 UTC
// of the day before, so the same wall-clock text stands for a time 28800 seconds smaller.
TEST(CallerObject, NotEndedTimeIsTheLocalPlaceholderInEveryZone) {
    time_t seconds[2];
    const char* zones[] = {"UTC0", "CST-8"};
    for (int i = 0; i < 2; ++i) {
        // The zone lasts for one pass, so the time has to be both built and formatted inside the
        // loop body.
        ScopedTimeZone zone(zones[i]);
        const CTime time = CCaller::NotEndedTime();
        EXPECT_EQ(time.Format("%Y-%m-%d %H:%M:%S"), "1977-07-07 07:07:07") << zones[i];
        seconds[i] = time.GetTime();
    }
    EXPECT_EQ(seconds[0] - seconds[1], 8 * 3600);
}

TEST(CallerObject, ClientListsAreReadHeadFirst) {
    int released = 0;
    CCaller* caller = new CCaller(nullptr, "0101");
    auto* oldest = new CountedClient("A1", released);
    auto* newest = new CountedClient("A2", released);
    // Finished clients go in at the head, so index 0 is the latest one; current clients go in at
    // the tail, so the head is the one being served.
    caller->GetDoneClients().AddHead(oldest);
    caller->GetDoneClients().AddHead(newest);
    auto* current = new CountedClient("B1", released);
    caller->GetCurClients().AddTail(current);
    caller->GetCurClients().AddTail(new CountedClient("B2", released));

    EXPECT_EQ(caller->GetLastDoneClient(0), newest);
    EXPECT_EQ(caller->GetLastDoneClient(1), oldest);
    EXPECT_EQ(caller->GetLastDoneClient(2), nullptr);
    // The largest index must give null just as the first one past the end does; it must not wrap
    // round to a valid position.
    EXPECT_EQ(caller->GetLastDoneClient(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(caller->GetCurClient(), current);
    EXPECT_EQ(caller->GetClientCount(), 2u);
    caller->Release();
    // Two finished and two current clients, each released once.
    EXPECT_EQ(released, 4);
}

// The host is told once, when everything the caller owned is already given back.
TEST(CallerObject, ReleaseGivesEverythingBackBeforeTellingTheHost) {
    ScopedSleeper sleeper;
    RecordingWindow window;
    CCaller* caller = new CCaller(&window, "0101");
    caller->OnData(LoginEvent(kDesk, kWorker));
    ASSERT_EQ(caller->IsLogin(), 1);

    int clientsReleased = 0;
    int queuesReleased = 0;
    ListCtrlCounts list;
    caller->GetDoneClients().AddHead(new CountedClient("A1", clientsReleased));
    caller->GetCurClients().AddTail(new CountedClient("B1", clientsReleased));
    auto* queue = new CountedQueue("3", queuesReleased);
    caller->GetQueues().AddTail(queue);
    caller->GetAttachQueuePtrs().AddTail(
        new CCaller::CAttachQueuePtr(*queue, new CountingListCtrl(list)));
    // The log-in has already notified the window. Once cleared, it records only what Release
    // sends.
    window.Clear();

    // A snapshot taken during the notification, because the caller cannot be asked for its state
    // after Release returns.
    struct Seen {
        int login;
        DWORD clients;
        DWORD done;
        int attached;
        int listDeleted;
        CString wndName;
    };
    std::vector<Seen> seen;
    // Runs while Release is still in progress, so the caller may be read here. A list count of 1
    // at this moment proves that the control went before the host was told.
    window.onMessage = [&](const Notification&) {
        seen.push_back({caller->IsLogin(), caller->GetClientCount(), caller->GetDealWithCount(),
                        caller->GetAttachQueuePtrs().GetCount(), list.deleted,
                        caller->GetWndName()});
    };
    caller->Release();

    EXPECT_EQ(window.EventCodes(), std::vector<WPARAM>{CALLER_EVENT_RELEASED});
    // The checks below index the first element, so a missing notification must stop the test here.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].login, 0);
    EXPECT_EQ(seen[0].clients, 0u);
    EXPECT_EQ(seen[0].done, 0u);
    EXPECT_EQ(seen[0].attached, 0);
    EXPECT_EQ(seen[0].listDeleted, 1);
    EXPECT_EQ(seen[0].wndName, "");
    // Only the pointer's value is compared; the caller is not dereferenced any more.
    EXPECT_EQ(window.received[0].lParam, reinterpret_cast<LPARAM>(caller));
    EXPECT_EQ(clientsReleased, 2);
    EXPECT_EQ(queuesReleased, 1);
    EXPECT_EQ(list.windowsDestroyed, 1);
}

TEST(CallerObject, MediaMessageBelongsToTheHostOrIsDeleted) {
    for (bool withWindow : {true, false}) {
        SCOPED_TRACE(withWindow ? "host window" : "no host window");
        RecordingWindow window;
        MediaCaller* caller = new MediaCaller(withWindow ? &window : nullptr, "0101");
        // Declared after the window and therefore destroyed before it. A message still held by the
        // window at the end of the pass would count into a dead variable, which is why the window
        // is cleared first.
        int deleted = 0;
        auto* message = new CountedMedia(deleted);
        caller->NotifyMediaMsg(message);
        caller->Release();
        if (withWindow) {
            EXPECT_EQ(deleted, 0);
            ASSERT_EQ(window.Media().size(), 1u);
            EXPECT_EQ(window.Media()[0].get(), message);
            // A media message carries the caller in wParam, while the release event carries it in
            // lParam.
            EXPECT_EQ(window.received[0].wParam, reinterpret_cast<WPARAM>(caller));
            // Drops the window's owning pointer, which takes the count from 0 to 1.
            window.Clear();
        }
        EXPECT_EQ(deleted, 1);
    }
}

}  // namespace
