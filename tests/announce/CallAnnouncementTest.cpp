// The media message of a call: what the worker record and the caller compose, who keeps which
// copy, and what the host is told.
#include <gtest/gtest.h>

#include "support/CallerHarness.h"

namespace {

const char kDesk[] = "/Name Room 1/LcdAddr 31/QueueIds 3";
const char kWorker[] = "/Id 1001/Name Dr Li/QueueIds 3";

// The worker and desk records of a log-in, built afresh to compose what the caller should have.
struct FreshRecords {
    FreshRecords() {
        worker->FromString(kWorker);
        desk->FromString(kDesk);
    }
    ~FreshRecords() {
        worker->Release();
        desk->Release();
    }
    CBlackcoat* worker = new CBlackcoat();
    COperateWnd* desk = new COperateWnd();
};

struct Session {
    explicit Session(bool withWindow = true, bool logIn = true) {
        caller = h.AddCaller("0101", withWindow ? &window : nullptr);
        display.SetLedAddr("41");
        display.GetAttachOperatersArray().Add("0101");
        display.GetTextArray().Add("%ClientId%");
        caller->GetMainLeds().AddTail(&display);
        if (logIn) {
            h.LogIn("0101", kDesk, kWorker);
        }
        h.Deliver("0101", "/Data Queues/`QueueData`/Id 3/Name Surgery");
        if (window != nullptr) {
            window->Clear();
        }
    }
    CQueue* Parent() { return &caller->GetParentQueue()->GetQueue(); }

    CMediaTextShow display;
    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = nullptr;
};

TEST(CallAnnouncement, SoundEventAnnouncesAClientKnownByItsId) {
    Session s;
    s.h.Deliver("0101", "/Data Sound/QClientId 77");
    EXPECT_EQ(s.window->Messages(), (std::vector<UINT>{NotifyMedia}));
    ASSERT_EQ(s.window->Media().size(), 1u);
    const CMediaMsg& media = *s.window->Media()[0];

    FreshRecords fresh;
    CMediaMsg expected;
    fresh.worker->FillSoundMsg("77", fresh.desk, nullptr, expected);
    fresh.worker->FillShowMsg("77", fresh.desk, 0, 0, nullptr, expected, "31");
    ASSERT_FALSE(CallSlices(expected).empty());
    EXPECT_EQ(CallSlices(media), CallSlices(expected));
    EXPECT_EQ(ShowSlices(media), ShowSlices(expected));
    // Both the message and the copy to repeat carry the rool flag.
    EXPECT_EQ(media.GetRool(), MEDIA_ROOL);
    EXPECT_EQ(s.caller->GetLastMediaMsg().GetRool(), MEDIA_ROOL);
    EXPECT_EQ(CallSlices(s.caller->GetLastMediaMsg()), CallSlices(expected));
    // A call's own state is left alone.
    EXPECT_EQ(s.caller->GetCalledClient(), nullptr);
    EXPECT_EQ(s.caller->GetCallText(), "");
    EXPECT_EQ(s.caller->GetCallRepeatCount(), -1);
}

// A hall board on the main LED list of a watching caller shows another desk's call with that
// desk's name; a board not attached to the calling desk shows nothing of it.
TEST(CallAnnouncement, SoundEventComposesTheMainDisplaysAttachedToTheCallingDesk) {
    Session s;
    CMediaTextShow hall;
    hall.SetLedAddr("90");
    hall.GetAttachOperatersArray().Add("0103");
    hall.GetTextArray().Add("%ClientId%`color`255");
    hall.GetTextArray().Add("%AimWnd%`color`65535");
    s.caller->GetMainLeds().AddTail(&hall);
    s.h.Deliver("0101", "/Data Sound/QClientId B007/QueueId 02/PhyAddr 0103/WndName Room 3");
    ASSERT_EQ(s.window->Media().size(), 1u);
    const CMediaMsg& media = *s.window->Media()[0];
    // The voice and the caller's own display send the patient to the calling desk, Room 3.
    FreshRecords fresh;
    COperateWnd* calling = new COperateWnd;
    ASSERT_EQ(calling->FromString("/Name Room 3"), 0u);
    CMediaMsg expected;
    fresh.worker->FillSoundMsg("B007", calling, nullptr, expected);
    fresh.worker->FillShowMsg("B007", calling, 0, 0, nullptr, expected, "31");
    calling->Release();
    EXPECT_EQ(CallSlices(media), CallSlices(expected));
    EXPECT_EQ(CallSlices(media).back(), FromUtf8("到Room 3就诊"));
    std::vector<std::pair<CString, CString>> slices = ShowSlices(expected);
    EXPECT_EQ(slices, (std::vector<std::pair<CString, CString>>{{"31", "B007 Room 3"}}));
    slices.emplace_back("90", "B007Room 3");
    EXPECT_EQ(ShowSlices(media), slices);
    const CMediaMsg::ShowSlice& board = *static_cast<const CMediaMsg::ShowSlice*>(
        const_cast<CPtrList&>(media.GetShowSlices()).GetTail());
    ASSERT_EQ(board.text.GetStringCount(), 2);
    EXPECT_EQ(board.text.GetPiece(0).color, 255u);
    EXPECT_EQ(board.text.GetPiece(1).text, "Room 3");
    EXPECT_EQ(board.text.GetPiece(1).color, 65535u);

    s.window->Clear();
    s.h.Deliver("0101", "/Data Sound/QClientId C001/QueueId 03/PhyAddr 0104/WndName Room 4");
    ASSERT_EQ(s.window->Media().size(), 1u);
    EXPECT_EQ(ShowSlices(*s.window->Media()[0]).size(), ShowSlices(expected).size());
    s.caller->GetMainLeds().RemoveAll();
}

TEST(CallAnnouncement, SoundEventWithoutAnIdOrAWorkerIsIgnored) {
    for (bool logIn : {true, false}) {
        SCOPED_TRACE(logIn ? "logged in, no id" : "no worker");
        Session s(true, logIn);
        s.h.Deliver("0101", logIn ? "/Data Sound" : "/Data Sound/QClientId 77");
        EXPECT_TRUE(s.window->Messages().empty());
        EXPECT_TRUE(s.caller->GetLastMediaMsg().GetCallSlices().IsEmpty());
    }
}

// Without a host window no message is handed over and none is kept alive (the leak check of
// the sanitizer build would report it); the caller's own copy and call text are still made.
TEST(CallAnnouncement, WithoutAHostWindowTheCallerStillKeepsItsCopy) {
    Session s(false);
    s.h.Deliver("0101", "/Data TransferItem/NewQueueId 1001`QClientData`/Id 7/Name Wang");
    s.h.Deliver("0101", "/Data Sound/QClientId 8");
    ASSERT_NE(s.caller->GetCurClient(), nullptr);
    EXPECT_FALSE(s.caller->GetLastMediaMsg().GetCallSlices().IsEmpty());
    EXPECT_EQ(s.caller->GetCallRepeatCount(), 0);
    EXPECT_NE(s.caller->GetCallText(), "");
}

// With no worker logged in, the client of an event without a new queue id joins the (empty-id)
// worker's list: only the main LED displays are composed.
TEST(CallAnnouncement, WithoutAWorkerOnlyTheMainDisplaysAreComposed) {
    Session s(true, false);
    s.caller->SetState(CALLER_EVALUATED);
    s.h.Deliver("0101", "/Data TransferItem/OldQueueId 5`QClientData`/Id 7/Name Wang");
    EXPECT_EQ(s.window->Messages(),
              (std::vector<UINT>{NotifyMedia, NotifyCallerEvent, NotifyCallerEvent}));
    EXPECT_EQ(s.window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}));
    ASSERT_EQ(s.window->Media().size(), 1u);
    EXPECT_TRUE(CallSlices(*s.window->Media()[0]).empty());
    EXPECT_EQ(ShowSlices(*s.window->Media()[0]),
              (std::vector<std::pair<CString, CString>>{{"41", "7"}}));
    EXPECT_EQ(s.caller->GetCallText(), "");
    EXPECT_EQ(s.caller->GetCallRepeatCount(), 0);
    EXPECT_EQ(s.caller->GetState() & CALLER_EVALUATED, 0u);
    EXPECT_EQ(s.caller->GetCalledClient(), s.caller->GetCurClient());
}

TEST(CallAnnouncement, ReFillComposesForTheClientOrShowsThePauseMessageWhenIdle) {
    Session s;
    s.caller->SetPauseMsg("Paused");
    s.caller->SetClientIdLength(3);
    FreshRecords fresh;

    // No client and nobody waiting in the parent queue: the pause message on the desk's display.
    CMediaMsg idle;
    EXPECT_EQ(s.caller->ReFillClientShowMsg(nullptr, idle), 1);
    EXPECT_EQ(ShowSlices(idle), (std::vector<std::pair<CString, CString>>{{"31", "Paused"}}));

    // Clients wait in the parent queue: the worker record composes for no client.
    s.h.Deliver("0101", "/Data pre_AddItem/NewQueueId 3`Queue`/Id 9/Name Sun");
    CMediaMsg waiting;
    CMediaMsg expectedWaiting;
    EXPECT_EQ(s.caller->ReFillClientShowMsg(nullptr, waiting), 1);
    fresh.worker->FillShowMsg(nullptr, fresh.desk, 3, 0, nullptr, expectedWaiting, "31", s.Parent(),
                              1);
    EXPECT_EQ(ShowSlices(waiting), ShowSlices(expectedWaiting));

    // For a client.
    s.h.Deliver("0101",
                "/Data TransferItem/NewQueueId 1001`QClientData`/Id 7/Name Wang/LastQueueId 3");
    CQClient* client = s.caller->GetCurClient();
    CMediaMsg forClient;
    CMediaMsg expectedForClient;
    EXPECT_EQ(s.caller->ReFillClientShowMsg(client, forClient), 1);
    fresh.worker->FillShowMsg(client, fresh.desk, 3, 0, s.Parent(), expectedForClient, "31",
                              s.Parent(), 1);
    ASSERT_FALSE(ShowSlices(expectedForClient).empty());
    EXPECT_EQ(ShowSlices(forClient), ShowSlices(expectedForClient));
    EXPECT_TRUE(forClient.GetCallSlices().IsEmpty());
}

TEST(CallAnnouncement, ReFillWithoutAWorkerLeavesTheMessageAlone) {
    Session s(true, false);
    CMediaMsg message;
    EXPECT_EQ(s.caller->ReFillClientShowMsg(nullptr, message), 0);
    EXPECT_TRUE(message.GetShowSlices().IsEmpty());
    EXPECT_TRUE(s.window->Messages().empty());
}

}  // namespace
