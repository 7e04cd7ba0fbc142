// One worker's session on one caller as the host sees it through its window: log-in, the queue
// list, a list control for one queue, clients transferred in, changed, moved, released and
// transferred out, and log-off.
#include <gtest/gtest.h>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"

namespace {

using Row = std::vector<CString>;
using Ids = std::vector<CString>;

// Queue 2 is not among the queues delivered below, so the parent queue comes from the worker's
// QueueIds: 3.
const char kDesk[] = "/Name Room 1/CallName Room One/LcdAddr 31/QueueIds 2|x";
const char kWorker[] = "/Id 1001/Name Dr Li/Password pw/QueueIds 3";

// Builds a display attached to one caller address; each line is a template whose %...% fields are
// filled in when a client is called.
CMediaTextShow Display(const char* ledAddr, const char* attachedTo, std::vector<CString> lines) {
    CMediaTextShow display;
    display.SetLedAddr(ledAddr);
    display.GetAttachOperatersArray().Add(attachedTo);
    for (const CString& line : lines) {
        display.GetTextArray().Add(line);
    }
    return display;
}

// What the worker record composes for a call of client at this caller, into a fresh message.
CMediaMsg WorkerComposition(CCaller* caller, CQClient* client) {
    // Worker and desk are built from the same records as the log-in, so the expected message comes
    // from the same composing code and not from fixed texts. The caller must already have a parent
    // queue, since its pointer is used unchecked.
    auto* worker = new CBlackcoat();
    worker->FromString(kWorker);
    auto* desk = new COperateWnd();
    desk->FromString(kDesk);
    CMediaMsg message;
    CQueue* previous = caller->GetClientPreQueue(client);
    worker->FillSoundMsg(client, desk, previous, message, 1);
    worker->FillShowMsg(client, desk, 4, 0, previous, message, "31",
                        &caller->GetParentQueue()->GetQueue(), 1);
    worker->Release();
    desk->Release();
    return message;
}

// Joins without a separator, which is the form GetCallText() is compared with.
CString Joined(const std::vector<CString>& texts) {
    CString joined;
    for (const CString& text : texts) {
        joined += text;
    }
    return joined;
}

TEST(WorkerSession, EveryStepAsTheHostSeesIt) {
    // The caller's list stores the addresses of these displays, so they are declared before the
    // harness and outlive it. The second belongs to caller 0999 and must add nothing to an
    // announcement of 0101.
    CMediaTextShow attachedA = Display("41", "0101", {"%ClientId%", "%ParentQueue%`color`255"});
    CMediaTextShow otherCaller = Display("42", "0999", {"%ClientName%"});
    CMediaTextShow attachedC = Display("43", "0101", {"%AimWnd%"});
    ScopedSleeper sleeper;
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = h.AddCaller("0101", &window);
    caller->GetMainLeds().AddTail(&attachedA);
    caller->GetMainLeds().AddTail(&otherCaller);
    caller->GetMainLeds().AddTail(&attachedC);
    // Pads the client id on displays, so 21 appears there as "0021"; the lists and the rows keep
    // the plain id.
    caller->SetClientIdLength(4);

    h.LogIn("0101", kDesk, kWorker);
    ASSERT_EQ(caller->IsLogin(), 1);
    EXPECT_EQ(window->EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_LOGIN}));

    // The queue list: the second record has no id and is left out without notice.
    window->Clear();
    h.Deliver("0101",
              "/Data Queues/`QueueData`/Id A02/Name Internal`qClient`/Id 7/Name Wang`qClient`/Id 8"
              "/Name Zhao/State 16`qData`/Name NoId`qData`/Id 3/Name Surgery/ShowName Surg"
              "`qData`/Id 5/Name Eye");
    // Exactly one message: the record without an id causes no error notification either.
    EXPECT_EQ(window->Messages(), (std::vector<UINT>{NotifyCallerEvent}));
    EXPECT_EQ(window->EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_QUEUES}));
    std::vector<CString> queueIds;
    std::vector<CString> attachedIds;
    for (POSITION pos = caller->GetQueues().GetHeadPosition(); pos != nullptr;) {
        queueIds.push_back(static_cast<CQueue*>(caller->GetQueues().GetNext(pos))->GetId());
    }
    for (POSITION pos = caller->GetAttachQueuePtrs().GetHeadPosition(); pos != nullptr;) {
        auto* attach =
            static_cast<CCaller::CAttachQueuePtr*>(caller->GetAttachQueuePtrs().GetNext(pos));
        attachedIds.push_back(attach->GetQueue().GetId());
        EXPECT_EQ(attach->GetList(), nullptr);
    }
    EXPECT_EQ(queueIds, (Ids{"A02", "3", "5"}));
    EXPECT_EQ(attachedIds, queueIds);
    ASSERT_NE(caller->GetParentQueue(), nullptr);
    EXPECT_EQ(caller->GetParentQueue()->GetQueue().GetId(), "3");

    // The host gives queue A02 a list control; the caller's attached queue becomes its last owner.
    bool listDestroyed = false;
    auto* list = new WatchedList(&listDestroyed);
    {
        CCaller::CAttachQueuePtr withList(*caller->GetAttachQueue("A02"), list);
        *caller->GetAttachPtr("A02") = withList;
    }
    ASSERT_EQ(caller->GetAttachPtr("A02")->GetList(), list);
    // The rows are there without any further event: the control is filled from the clients the
    // queue already holds. Client 8 shows a different text because of its State 16.
    EXPECT_EQ(Rows(*list), (std::vector<Row>{{"1", "7", "Wang", FromUtf8("正常")},
                                             {"2", "8", "Zhao", FromUtf8("挂起")}}));

    // A client transferred into the worker's list is announced, then the transfer is reported.
    window->Clear();
    // NewQueueId is the worker's id, which makes this a transfer to the worker. QClientsCount 4 is
    // what GetWaitingCount() returns afterwards.
    h.Deliver("0101",
              "/Data TransferItem/OldQueueId 3/NewQueueId 1001/NewPos -1/QClientsCount 4"
              "/QClientId 21`QClientData`/Id 21/Name Liu/LastQueueId 3");
    EXPECT_EQ(window->Messages(),
              (std::vector<UINT>{NotifyMedia, NotifyCallerEvent, NotifyCallerEvent}));
    EXPECT_EQ(window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}));
    EXPECT_EQ(ClientIds(caller->GetCurClients()), (Ids{"21"}));
    EXPECT_EQ(caller->GetCalledClient(), caller->GetCurClient());
    EXPECT_EQ(caller->GetWaitingCount(), 4u);
    ASSERT_EQ(window->Media().size(), 1u);
    const CMediaMsg& media = *window->Media()[0];
    const CMediaMsg expected = WorkerComposition(caller, caller->GetCurClient());
    // Guards the comparison below, which two empty lists would also pass.
    ASSERT_FALSE(CallSlices(expected).empty());
    EXPECT_EQ(CallSlices(media), CallSlices(expected));
    auto expectedShow = ShowSlices(expected);
    ASSERT_FALSE(expectedShow.empty());
    // The displays' slices follow the worker's own, in the order of the list. "0021Surg" is the
    // padded id and the ShowName of queue 3, and "Room 1" is the desk's Name, not its CallName.
    // Display 42 is absent.
    expectedShow.emplace_back("41", "0021Surg");
    expectedShow.emplace_back("43", "Room 1");
    EXPECT_EQ(ShowSlices(media), expectedShow);
    // Two slices were appended to the expectation, so the index size - 2 is that of display 41.
    // Its two template lines stay separate pieces, and the colour 255 applies only to the second.
    const auto* slice = static_cast<const CMediaMsg::ShowSlice*>(media.GetShowSlices().GetAt(
        media.GetShowSlices().FindIndex(static_cast<int>(expectedShow.size()) - 2)));
    ASSERT_EQ(slice->text.GetStringCount(), 2);
    EXPECT_EQ(slice->text.GetPiece(0).color, NO_COLOR);
    EXPECT_EQ(slice->text.GetPiece(1).color, 255u);
    EXPECT_EQ(media.GetRool(), MEDIA_ROOL);
    // The message handed to the window carries MEDIA_ROOL, while the caller's own last message has
    // 0 with the same show slices.
    EXPECT_EQ(caller->GetLastMediaMsg().GetRool(), 0u);
    EXPECT_EQ(ShowSlices(caller->GetLastMediaMsg()), expectedShow);
    EXPECT_EQ(caller->GetCallText(), Joined(CallSlices(expected)));
    EXPECT_EQ(caller->GetCallRepeatCount(), 0);

    window->Clear();
    // NewPos 0 puts client 22 in front of 21, and the newcomer becomes the called client although
    // 21 is still in the list.
    h.Deliver("0101",
              "/Data TransferItem/OldQueueId 5/NewQueueId 1001/NewPos 0/QClientsCount 3"
              "/QClientId 22`QClientData`/Id 22/Name Zhou");
    EXPECT_EQ(window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_CLIENT_ADDED, CALLER_EVENT_TRANSFER}));
    EXPECT_EQ(ClientIds(caller->GetCurClients()), (Ids{"22", "21"}));
    EXPECT_EQ(caller->GetCalledClient()->GetId(0), "22");

    // State changes: the row of an attached queue shows markers; nothing is sent.
    window->Clear();
    // State 48 is 32 + 16, and the row now shows markers instead of the text that 16 alone gives.
    // The second event concerns the worker's own list, so it changes the client's state but no
    // row.
    h.Deliver("0101", "/Data QClientState/QueueId A02/QClientId 7/State 48/NextQueueId 5");
    h.Deliver("0101", "/Data QClientState/QueueId 1001/QClientId 21/State 32");
    EXPECT_TRUE(window->Messages().empty());
    EXPECT_EQ(Rows(*list),
              (std::vector<Row>{{"1", "7", "Wang", "#!>"}, {"2", "8", "Zhao", FromUtf8("挂起")}}));
    EXPECT_EQ(caller->GetQClient("21")->GetState(), 32u);

    // During the code 4 of a move the client is in neither list.
    Ids curDuring;
    Ids doneDuring;
    // Samples both lists while the notification is being handled, since they may differ again once
    // Deliver returns. The callback stays in place for the move, the release and the transfer out,
    // and each code 4 overwrites the samples.
    window->onMessage = [&](const Notification& n) {
        if (n.message == NotifyCallerEvent && n.wParam == CALLER_EVENT_CLIENT_DONE) {
            curDuring = ClientIds(caller->GetCurClients());
            doneDuring = ClientIds(caller->GetDoneClients());
        }
    };
    window->Clear();
    // A move inside the worker's list is reported as done only, with no code for an added client:
    // 22, 21 becomes 22 and then 21, 22.
    h.Deliver("0101", "/Data MoveQClient/QueueId 1001/QClientId 21/NewPos 0");
    EXPECT_EQ(window->EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_CLIENT_DONE}));
    EXPECT_EQ(curDuring, (Ids{"22"}));
    EXPECT_EQ(doneDuring, Ids{});
    EXPECT_EQ(ClientIds(caller->GetCurClients()), (Ids{"21", "22"}));

    // The released client was the called client.
    window->Clear();
    // A release differs from a transfer out: the client does not enter the done list. As 22 was
    // the called client, no called client remains.
    h.Deliver("0101", "/Data ReleaseItem/QueueId 1001/QClientId 22");
    EXPECT_EQ(window->EventCodes(), (std::vector<WPARAM>{CALLER_EVENT_CLIENT_DONE}));
    EXPECT_EQ(ClientIds(caller->GetCurClients()), (Ids{"21"}));
    EXPECT_EQ(ClientIds(caller->GetDoneClients()), Ids{});
    EXPECT_EQ(caller->GetCalledClient(), nullptr);

    // During the code 4 of a transfer out the client heads the done list.
    window->Clear();
    h.Deliver("0101",
              "/Data TransferItem/OldQueueId 1001/NewQueueId 5/QClientsCount 2/QClientId 21");
    EXPECT_EQ(window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_CLIENT_DONE, CALLER_EVENT_TRANSFER}));
    EXPECT_EQ(curDuring, Ids{});
    EXPECT_EQ(doneDuring, (Ids{"21"}));
    // The text joins the client's name and the name of the queue it went to, here queue 5.
    EXPECT_EQ(caller->GetNextQueueName(), "Liu -> Eye");
    EXPECT_EQ(caller->GetWaitingCount(), 2u);
    // The callback captures the caller, which the log-off below releases.
    window->onMessage = nullptr;

    // Log-off gives everything back; the caller is released.
    window->Clear();
    // The caller is gone after this call, so the checks that follow read only the harness, the
    // window and the flag of the list control.
    EXPECT_EQ(caller->LogOff(), RESULT_OK);
    EXPECT_NE(h.NextCommand().Find("/Cmd LogOff /UserId 1001 /end"), -1);
    // One code is for the log-off and one for the release of the caller itself.
    EXPECT_EQ(window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_RELEASED, CALLER_EVENT_RELEASED}));
    EXPECT_TRUE(listDestroyed);
    EXPECT_EQ(h.callers().GetCount(), 0);
}

}  // namespace
