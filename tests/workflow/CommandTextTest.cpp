// The worker's commands as they reach the server, with their results and the local changes they
// make also when the text cannot go out.
#include <functional>

#include <gtest/gtest.h>

#include <ostream>

#include "workflow/ServedDesk.h"

namespace {

// The request takes the place of each single text, so Pause, which sends two texts, is expected to
// put it on the wire twice.
const char* const kLoginInfoRequest = "/CallerAddr 0101 /Cmd GetMessage/Style LoginInfo";

// One command on a fresh desk, with the host's score record for Score.
struct Trial {
    // Members are initialised in the order of their declaration, so desk must stay above caller,
    // which is read from it.
    explicit Trial(Link link) : desk(link), caller(desk.caller) {}
    ServedDesk desk;
    CCaller* caller;
    // Lives as long as the trial because Score fills in the record it is given, and the checks
    // read those fields after the command has returned.
    CCaller::CScoreData score;
};

// The steps arrange and check may be nullptr, which makes an empty std::function that the test
// skips; act is called without such a test and must be set. The wire list is compared as a whole,
// so an empty list demands that nothing was sent, and the order of several texts counts.
struct CommandCase {
    const char* name;
    Link link;
    std::function<void(Trial&)> arrange;
    std::function<DWORD(Trial&)> act;
    DWORD result;
    std::vector<CString> wire;
    std::function<void(Trial&)> check;
};

void OneClient(Trial& r) {
    r.desk.ClientArrives("7");
}

// Client 7 comes first and is the current one; 8 waits behind it. The expected order of the done
// list depends on this order of arrival.
void TwoClients(Trial& r) {
    r.desk.ClientArrives("7");
    r.desk.ClientArrives("8");
}

// All 32 bits are cleared before the wanted ones are set, so that no bit left from the set-up can
// mix into the starting state. Queue 3 exists in each link state because the desk's set-up feeds
// the queues event.
void QueueState(Trial& r, DWORD state) {
    CQueue* queue = r.caller->GetQueue("3");
    queue->ClearState(0xFFFFFFFF);
    queue->SetState(state);
}

// The three cases that use this show that the command asks for the current state with its lowest
// bit flipped: 0 sends 1, 3 sends 2 and 1 sends 0. In state 3 the higher bit is thus kept.
DWORD ChangeQueue3(Trial& r) {
    return r.caller->ChangeQueueState(r.caller->GetQueue("3"));
}

// Used to show that the command only asks the server for a change: the local queue still has its
// old state afterwards.
void QueueStateIs(Trial& r, DWORD state) {
    EXPECT_EQ(r.caller->GetQueue("3")->GetState(), state);
}

// Passes the trial's own record instead of a temporary one, so a check can look at what Score
// wrote into it.
DWORD ScoreOf(Trial& r, int score) {
    r.score.score = score;
    return r.caller->Score(r.score);
}

// Index 0 is the client finished last, so clients that arrived as 7 and 8 are expected as "8",
// "7". The two further checks require that no client is left in the worker's list and that no
// repeat of a call is pending.
void DoneListIs(Trial& r, std::vector<CString> ids) {
    std::vector<CString> done;
    for (DWORD i = 0; i < r.caller->GetDealWithCount(); ++i) {
        done.push_back(r.caller->GetLastDoneClient(i)->GetId(0));
    }
    EXPECT_EQ(done, ids);
    EXPECT_EQ(r.caller->GetClientCount(), 0u);
    EXPECT_EQ(r.caller->GetCallRepeatCount(), -1);
}

// The "7" here is the display address from kDeskRecord, not a client; the cases using this helper
// have no client at all. The ASSERT returns from the helper before media[0] could be read from an
// empty list.
void ShowsSuspendAndPauses(Trial& r) {
    auto media = r.desk.window->Media();
    ASSERT_EQ(media.size(), 1u);
    EXPECT_EQ(ShowSlices(*media[0]), (std::vector<std::pair<CString, CString>>{{"7", "Suspend"}}));
    EXPECT_TRUE(r.caller->GetState() & CALLER_PAUSED);
}

// Checks the raw texts and not the media messages, which is why PauseNotConnected can use it right
// after finding one media message.
void NothingShownToTheHost(Trial& r) {
    EXPECT_TRUE(r.desk.window->RawTexts().empty());
}

// The result code alone does not tell whether a text went out: HandUp without a client and Call
// without a connection both return RESULT_DONE with an empty wire. Where a command takes an empty
// client id, as HandUp and Transfer do, the current client is used, so "7" appears on the wire
// though the call does not name it. Ids are escaped on their way out: "a/b" becomes "a//b" and "
// 3" becomes "#(20)3".
const CommandCase kCases[] = {
    {"CallWithEmptyIds",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->Call("", "", FALSE); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd Call /QClientId /QueueId /Done FALSE"},
     nullptr},
    {"CallWithIdsEndsThePause",
     Link::Connected,
     [](Trial& r) { r.caller->SetState(CALLER_PAUSED); },
     [](Trial& r) { return r.caller->Call("12", "3", TRUE); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd Call /QClientId 12/QueueId 3/Done TRUE"},
     [](Trial& r) { EXPECT_FALSE(r.caller->GetState() & CALLER_PAUSED); }},
    {"CallEscapesItsIds",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->Call("a/b", " 3", FALSE); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd Call /QClientId a//b/QueueId #(20)3/Done FALSE"},
     nullptr},
    {"CallAgain",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->CallAgain(); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd CallAgain/end"},
     nullptr},
    {"BeginWithoutClient",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->BeginDealwith(); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd BeginSrv"},
     nullptr},
    {"BeginWithClient",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->BeginDealwith(); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd BeginSrv"},
     nullptr},
    {"EndWithEmptyMinimumQueue",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->EndDealWith(""); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd EndSrv /MinQueueId "},
     nullptr},
    {"EndAfterBegin",
     Link::Connected,
     [](Trial& r) {
         // The client must arrive before the service begins. BeginDealwith returns RESULT_DONE
         // without a client and RESULT_OK with one, and this case relies on a service that really
         // runs: EndDealWith then gives RESULT_OK, where the case above without a client gives
         // RESULT_DONE.
         OneClient(r);
         r.caller->BeginDealwith();
     },
     [](Trial& r) { return r.caller->EndDealWith("3/4"); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd EndSrv /MinQueueId 3//4"},
     nullptr},
    {"FishOneWithOneClient",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->FishOne(); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd RemoveQClient/Type Over"},
     nullptr},
    {"HandUpTheCurrentClient",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->HandUp(""); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd HandUp /QClientId 7"},
     nullptr},
    {"HandUpEscapesTheId",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->HandUp("x/y"); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd HandUp /QClientId x//y"},
     nullptr},
    {"HandUpWithoutAnyClient",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->HandUp(""); },
     RESULT_DONE,
     {},
     nullptr},
    {"TransferGivenIds",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->Transfer("5", "8,9", 5); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd TransferQClient /QClientIds 8,9/AimQueueId 5 /Position 5"},
     nullptr},
    {"TransferTheCurrentClient",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->Transfer("5/6", "", 0); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd TransferQClient /QClientIds 7/AimQueueId 5//6 /Position 0"},
     nullptr},
    {"TransferWithoutAim",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->Transfer("", "8", 1); },
     RESULT_DONE,
     {},
     nullptr},
    {"TransferWithoutIds",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->Transfer("5", "", 1); },
     RESULT_DONE,
     {},
     nullptr},
    {"MoveBackToTheOwnQueue",
     Link::Connected,
     OneClient,
     [](Trial& r) { return r.caller->MoveBack(nullptr, 0); },
     RESULT_DONE,
     {"/CallerAddr 0101 /Cmd TransferQClient /QClientIds 7/AimQueueId 3 /Position -1"},
     nullptr},
    {"MoveBackWithoutClient",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->MoveBack(nullptr, 0); },
     RESULT_DONE,
     {},
     nullptr},
    {"Pause",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->Pause("", 0); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd Pause", "/CallerAddr 0101 /Cmd RemoveQClient /Done TRUE"},
     ShowsSuspendAndPauses},
    {"RemoveOneNotDone",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->RemoveOne(FALSE); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd RemoveQClient /Done FALSE"},
     nullptr},
    {"AddWaitWithEmptyId",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->AddWait(""); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd AddWaitQClient /QClientId "},
     [](Trial& r) { EXPECT_TRUE(r.caller->GetState() & CALLER_WAIT_LIST); }},
    {"ClearWaitClient",
     Link::Connected,
     [](Trial& r) { r.caller->SetState(CALLER_WAIT_LIST); },
     [](Trial& r) { return r.caller->ClearWaitClient(); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd ClearWaitClient"},
     [](Trial& r) { EXPECT_FALSE(r.caller->GetState() & CALLER_WAIT_LIST); }},
    {"ChangeQueueStateFrom0",
     Link::Connected,
     [](Trial& r) { QueueState(r, 0); },
     ChangeQueue3,
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd QueueState/QueueId 3/State 1"},
     [](Trial& r) { QueueStateIs(r, 0); }},
    {"ChangeQueueStateFrom3",
     Link::Connected,
     [](Trial& r) { QueueState(r, 3); },
     ChangeQueue3,
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd QueueState/QueueId 3/State 2"},
     [](Trial& r) { QueueStateIs(r, 3); }},
    {"ChangeQueueStateFrom1",
     Link::Connected,
     [](Trial& r) { QueueState(r, 1); },
     ChangeQueue3,
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd QueueState/QueueId 3/State 0"},
     nullptr},
    {"ChangeQueueStateWithoutQueue",
     Link::Connected,
     nullptr,
     [](Trial& r) { return r.caller->ChangeQueueState(nullptr); },
     RESULT_REFUSED,
     {},
     nullptr},
    {"ScoreNegativeWithoutService",
     Link::Connected,
     nullptr,
     [](Trial& r) { return ScoreOf(r, -3); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd Score/Score -3"},
     nullptr},
    {"ScoreEscapesTheClientId",
     Link::Connected,
     [](Trial& r) {
         // The id is passed unescaped because ClientArrives escapes it for the event. It is
         // decoded on arrival, escaped again for the wire as "a//b" and stored as "a/b" in the
         // score record.
         r.desk.ClientArrives("a/b");
         // Without a running service the text ends after the score, as in the case above; with one
         // it also carries the client and the times. Begin is the desk's fixed clock, 14:03:07 on
         // 2009-05-20.
         r.caller->BeginDealwith();
     },
     [](Trial& r) { return ScoreOf(r, 5); },
     RESULT_OK,
     {"/CallerAddr 0101 /Cmd Score/Score 5/QClientId a//b/Begin 2009,05,20,14,03,07/End "
      "1977,07,07,07,07,07"},
     [](Trial& r) { EXPECT_EQ(r.score.clientId, "a/b"); }},

    // No connection: nothing is sent or shown; the local changes are made all the same.
    {"CallNotConnected",
     Link::NotConnected,
     TwoClients,
     [](Trial& r) { return r.caller->Call("", "", TRUE); },
     RESULT_DONE,
     {},
     [](Trial& r) {
         // Both clients move to the done list, not just the current one, although no text could be
         // sent.
         DoneListIs(r, {"8", "7"});
         NothingShownToTheHost(r);
     }},
    {"PauseNotConnected",
     Link::NotConnected,
     nullptr,
     [](Trial& r) { return r.caller->Pause("", 0); },
     RESULT_NOT_CONNECTED,
     {},
     [](Trial& r) {
         ShowsSuspendAndPauses(r);
         NothingShownToTheHost(r);
     }},
    {"AddWaitNotConnected",
     Link::NotConnected,
     nullptr,
     [](Trial& r) { return r.caller->AddWait("7"); },
     RESULT_NOT_CONNECTED,
     {},
     [](Trial& r) { EXPECT_TRUE(r.caller->GetState() & CALLER_WAIT_LIST); }},
    {"FishOneNotConnected",
     Link::NotConnected,
     nullptr,
     [](Trial& r) { return r.caller->FishOne(); },
     RESULT_NOT_CONNECTED,
     {},
     nullptr},
    {"BeginNotConnected",
     Link::NotConnected,
     OneClient,
     [](Trial& r) { return r.caller->BeginDealwith(); },
     RESULT_OK,
     {},
     [](Trial& r) { EXPECT_EQ(r.caller->GetServiceRecord()->clientId, "7"); }},
    {"ScoreNotConnected",
     Link::NotConnected,
     nullptr,
     [](Trial& r) { return ScoreOf(r, 2); },
     RESULT_NOT_CONNECTED,
     {},
     [](Trial& r) {
         // The record is filled in even though the text cannot go out. Worker and window come from
         // the login event, which this desk was fed without a socket, and the end time from the
         // fixed clock.
         EXPECT_EQ(r.score.workerId, "1001");
         EXPECT_EQ(r.score.windowName, "Room 1");
         EXPECT_EQ(r.score.endTime, CTime(kDeskNow));
     }},

    // Auto-login before log-in: every text is replaced by the request for the log-in.
    {"CallWithheld",
     Link::Withheld,
     TwoClients,
     [](Trial& r) { return r.caller->Call("7", "3", FALSE); },
     RESULT_DONE,
     {kLoginInfoRequest},
     [](Trial& r) {
         // The call names only client 7, yet 8 is finished as well: the ids given to Call do not
         // limit which local clients are moved.
         DoneListIs(r, {"8", "7"});
     }},
    {"PauseWithheld",
     Link::Withheld,
     nullptr,
     [](Trial& r) { return r.caller->Pause("", 0); },
     RESULT_REFUSED,
     {kLoginInfoRequest, kLoginInfoRequest},
     [](Trial& r) { EXPECT_TRUE(r.caller->GetState() & CALLER_PAUSED); }},
    {"AddWaitWithheld",
     Link::Withheld,
     nullptr,
     [](Trial& r) { return r.caller->AddWait("7"); },
     RESULT_REFUSED,
     {kLoginInfoRequest},
     [](Trial& r) { EXPECT_TRUE(r.caller->GetState() & CALLER_WAIT_LIST); }},
    {"RemoveOneWithheld",
     Link::Withheld,
     nullptr,
     [](Trial& r) { return r.caller->RemoveOne(TRUE); },
     RESULT_REFUSED,
     {kLoginInfoRequest},
     nullptr},
    {"ScoreWithheld",
     Link::Withheld,
     nullptr,
     [](Trial& r) { return ScoreOf(r, 1); },
     RESULT_REFUSED,
     {kLoginInfoRequest},
     [](Trial& r) {
         // No worker is logged in and no desk is known in this state, so these fields stay empty,
         // in contrast to ScoreNotConnected.
         EXPECT_EQ(r.score.workerId, "");
         EXPECT_EQ(r.score.windowName, "");
     }},
};

// Names the case in test output (the struct has padding that must not be printed as bytes).
void PrintTo(const CommandCase& c, std::ostream* out) {
    *out << c.name;
}

class CommandText : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CommandText, GoesOutAsWrittenAndReturnsItsCode) {
    const CommandCase& c = GetParam();
    // A new desk for each case keeps states, lists and pending calls of one command from reaching
    // the next.
    Trial trial(c.link);
    if (c.arrange) {
        c.arrange(trial);
        // Reads and drops what the preparation sent. In EndAfterBegin the BeginSrv text would
        // otherwise stand in front of the expected EndSrv.
        trial.desk.Sent();
        trial.desk.window->Clear();
    }
    // The command has to run before Sent, which returns just the texts that arrived since its
    // previous call.
    EXPECT_EQ(c.act(trial), c.result);
    EXPECT_EQ(trial.desk.Sent(), c.wire);
    if (c.check) {
        c.check(trial);
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandText, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CommandCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores here and
                             // needs each name to be unique, so a new case must follow this too.
                             return std::string(info.param.name);
                         });

}  // namespace
