// Log-in, log-off and the log-in queries: the commands on the wire, the records built from the
// server's answer, and what the host is shown.
#include <gtest/gtest.h>

#include "caller/CallerTestKit.h"
#include "support/ErrorCodeText.h"

namespace {

constexpr const char* kCallMsgRequest = "/CallerAddr 0101 /Cmd GetMessage /Style CallMsg";
constexpr const char* kQueuesRequest = "/CallerAddr 0101 /Cmd GetMessage /Style Queues";
constexpr const char* kVirtualQueuesRequest =
    "/CallerAddr 0101 /Cmd GetMessage /Style Queues /State WithClient";

class Login : public ::testing::Test {
protected:
    // The members must stay in this order: the initializer of caller uses h and has AddCaller
    // write the host window's address into window. Were window declared after caller, its own
    // nullptr initializer would run later and wipe that address.
    CallerHarness h;
    RecordingWindow* window = nullptr;
    CCaller* caller = h.AddCaller("0101", &window);
};

TEST_F(Login, CommandCarriesThePasswordThatTheHostIsNotShown) {
    EXPECT_EQ(caller->Login("1001", "s3cret", "Doctor"), 0u);
    // The wire text carries the address prefix and the password. The host's copy has neither, but
    // keeps the /Password key, so the field can still be seen to be there.
    EXPECT_EQ(h.Commands(), std::vector<CString>{"/CallerAddr 0101 /Cmd Login /UserId 1001 "
                                                 "/Password s3cret/CallerStyle Doctor /end"});
    EXPECT_EQ(window->RawTexts(),
              std::vector<CString>{"/Cmd Login /UserId 1001 /Password/CallerStyle Doctor /end"});
}

TEST_F(Login, ValuesAreEscapedSoTheyCannotAddOrCutFields) {
    // The password holds what looks like a further field and has spaces at both ends; the id and
    // the style hold a slash. A slash is doubled on the wire, so "10/01" travels as "10//01" and
    // cannot start a new key.
    const CString userId = "10/01";
    const CString password = " pw/CallerStyle Admin ";
    const CString style = "Doc tor/";
    caller->Login(userId, password, style);
    const CString sent = h.NextCommand();
    EXPECT_EQ(GetStrValue(sent, "/UserId"), userId);
    EXPECT_EQ(GetStrValue(sent, "/Password"), password);
    EXPECT_EQ(GetStrValue(sent, "/CallerStyle"), style);
    EXPECT_EQ(
        window->RawTexts(),
        std::vector<CString>{"/Cmd Login /UserId 10//01 /Password/CallerStyle Doc tor// /end"});

    // The same id on its way back: the record's "10//01" is read as 10/01, and LogOff doubles the
    // slash again. The virtual flag keeps the caller alive through LogOff.
    h.LogIn("0101", kDesk, "/Id 10//01 /Name x");
    caller->SetVirtual(TRUE);
    caller->LogOff();
    EXPECT_EQ(h.NextCommand(), "/CallerAddr 0101 /Cmd LogOff /UserId 10//01 /end");
}

TEST_F(Login, AnswerBuildsTheRecordsAndAsksForMore) {
    struct Case {
        const char* name;
        bool isVirtual;
        const char* desk;
        const char* worker;
        int loggedIn;
        const char* wndName;
        std::vector<CString> requests;
    };
    // The two records are not judged alike. A desk without /Name is dropped, but the log-in goes
    // through with an empty window name. A worker without /Id fails the log-in, and then the good
    // desk is not taken either, so the name is empty there too.
    const Case cases[] = {
        {"accepted", false, kDesk, kWorker, 1, "Room One", {kCallMsgRequest, kQueuesRequest}},
        {"accepted, virtual",
         true,
         kDesk,
         kWorker,
         1,
         "Room One",
         {kCallMsgRequest, kVirtualQueuesRequest}},
        {"desk rejected",
         false,
         "/CallName Room One",
         kWorker,
         1,
         "",
         {kCallMsgRequest, kQueuesRequest}},
        {"worker rejected", false, kDesk, "/Name Doctor Li", 0, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CallerHarness link;
        RecordingWindow* host = nullptr;
        CCaller* desk = link.AddCaller("0101", &host);
        // The flag must be set before the answer arrives, because it decides which queue request
        // is sent.
        desk->SetVirtual(c.isVirtual);
        ScopedSleeper sleeper;

        link.Deliver("0101", LoginEvent(c.desk, c.worker));
        EXPECT_EQ(desk->IsLogin(), c.loggedIn);
        EXPECT_EQ(desk->GetWndName(), c.wndName);
        EXPECT_EQ(link.Commands(), c.requests);
        if (c.loggedIn) {
            EXPECT_EQ(desk->GetUserNameA(), "Doctor Li");
            EXPECT_EQ(host->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_LOGIN});
            // One pause of 20 lies between the two requests; a failed log-in neither pauses nor
            // asks.
            EXPECT_EQ(sleeper.pauses(), std::vector<DWORD>{20});
        } else {
            EXPECT_TRUE(host->EventCodes().empty());
            EXPECT_TRUE(sleeper.pauses().empty());
        }
    }
}

// A host that logs many callers in at once defers the pause: its thread never sleeps, and every
// caller's queue request still goes out, after its call message request, once the loop runs. A
// caller logged off before its pause ends asks for nothing more.
TEST(LoginPause, DeferredPauseNeverBlocksTheHostsThreadAndEveryRequestStillGoesOut) {
    constexpr int kCallers = 50;
    CallerHarness link;
    std::vector<CCaller*> callers;
    for (int i = 0; i < kCallers; ++i) {
        char address[8];
        std::snprintf(address, sizeof address, "%04d", 1000 + i);
        callers.push_back(link.AddCaller(address));
        callers.back()->SetDeferLoginPause(1);
    }
    ScopedSleeper sleeper;
    for (int i = 0; i + 1 < kCallers; ++i) {
        link.Deliver(callers[i]->GetPhyAddr(), LoginEvent(kDesk, kWorker));
    }
    // The last caller's log-in answer and the server's 12010 come in one read, so that its pause
    // cannot have run out when it releases itself.
    std::string both;
    for (const CString& event :
         {CString("/CallerAddr 1049 ") + LoginEvent(kDesk, kWorker),
          CString("/CallerAddr 1049 /Data Error " +
                  ErrorCodeField(SERVER_ERROR_LOGGED_IN_ELSEWHERE) + " /String elsewhere")}) {
        // Each text is framed by its length as four bytes, highest first: a text of 300 bytes
        // starts with 0, 0, 1, 44. Both frames are joined into one string and sent with one call.
        const uint32_t length = static_cast<uint32_t>(event.GetLength());
        both += static_cast<char>(length >> 24);
        both += static_cast<char>(length >> 16);
        both += static_cast<char>(length >> 8);
        both += static_cast<char>(length);
        both += event.Str();
    }
    link.peer().SendBytes(both);
    link.Pump();
    EXPECT_TRUE(sleeper.pauses().empty()) << sleeper.pauses().size() << " pauses slept";
    // Every caller but the last sends two requests; the timers fire as the loop runs.
    std::vector<CString> requests;
    // 49 callers with two requests and one with a single request make 2 * 49 + 1 = 99. The limit
    // of 200 turns lets a lost request fail the test instead of keeping it waiting for ever.
    for (int turn = 0; turn < 200 && requests.size() < 2 * (kCallers - 1) + 1; ++turn) {
        link.Pump(20);
        for (const CString& request : link.Commands()) {
            requests.push_back(request);
        }
    }
    link.Pump(50);  // nothing more comes
    for (const CString& request : link.Commands()) {
        requests.push_back(request);
    }
    // Requests of different callers may interleave, so they are sorted by address and only the
    // order within one caller is checked. The address is rebuilt from the index because the last
    // caller has released itself and its pointer must not be followed.
    for (int i = 0; i < kCallers; ++i) {
        SCOPED_TRACE(i);
        const CString address = FormatString("/CallerAddr %04d ", 1000 + i);
        std::vector<CString> mine;
        for (const CString& request : requests) {
            if (request.Find(address) == 0) {
                mine.push_back(request.Mid(address.GetLength()));
            }
        }
        if (i + 1 < kCallers) {
            EXPECT_EQ(mine, (std::vector<CString>{"/Cmd GetMessage /Style CallMsg",
                                                  "/Cmd GetMessage /Style Queues"}));
        } else {
            // The call message request left before the error was handled; the queue request was
            // still waiting for the pause to end and went with the caller.
            EXPECT_EQ(mine, std::vector<CString>{"/Cmd GetMessage /Style CallMsg"});
        }
    }
    EXPECT_TRUE(sleeper.pauses().empty());
}

// Without the option the pause is the default blocking one, once per log-in.
TEST(LoginPause, ByDefaultEachLogInSleepsOnce) {
    CallerHarness link;
    CCaller* first = link.AddCaller("0101");
    CCaller* second = link.AddCaller("0102");
    EXPECT_FALSE(first->IsLoginPauseDeferred());
    ScopedSleeper sleeper;
    link.Deliver("0101", LoginEvent(kDesk, kWorker));
    link.Deliver("0102", LoginEvent(kDesk, kWorker));
    EXPECT_EQ(sleeper.pauses(), (std::vector<DWORD>{20, 20}));
    EXPECT_EQ(link.Commands().size(), 4u);
    (void)second;
}

TEST_F(Login, RejectedWorkerLogsOutAndKeepsTheDesk) {
    h.LogIn("0101", kDesk, kWorker);
    window->Clear();
    // The worker record has no /Id. A caller that is logged in loses its log-in without a notice
    // or a request, and the desk in this answer is ignored in favour of the earlier one.
    h.Deliver("0101", LoginEvent("/Name Room 2", "/Name nobody"));
    EXPECT_EQ(caller->IsLogin(), 0);
    EXPECT_EQ(caller->GetId(), "");
    EXPECT_EQ(caller->GetWndName(), "Room One");
    EXPECT_TRUE(window->EventCodes().empty());
    EXPECT_TRUE(h.Commands().empty());
}

TEST_F(Login, AnswerWithoutBothRecordsIsIgnored) {
    h.LogIn("0101", kDesk, kWorker);
    window->Clear();
    // A single section cannot give both desk and worker, so the answer changes nothing and worker
    // 1001 stays logged in, unlike after a rejected worker record.
    h.Deliver("0101", "/Data Login/`login`/Id 2002/Name Other");
    EXPECT_EQ(caller->GetId(), "1001");
    EXPECT_EQ(caller->GetWndName(), "Room One");
    EXPECT_TRUE(window->EventCodes().empty());
    EXPECT_TRUE(h.Commands().empty());
}

// Neither the commands a caller sends nor the events it receives show a password to the host.
TEST_F(Login, HostIsNeverShownAPassword) {
    caller->Login("1001", "s3cret", "Doctor");
    h.Deliver("0101", LoginEvent(kDesk, kWorker));
    h.Deliver("0101", "/Data Talk/Password s3cret/Text hello");
    const std::vector<CString> shown = window->RawTexts();
    ASSERT_EQ(shown.size(), 5u);  // log-in, answer, two requests, talk
    for (const CString& text : shown) {
        EXPECT_EQ(text.Find("s3cret"), -1) << text.GetString();
    }
    // Only the shown copy is cut: the key stays, its value goes, and the space after the address
    // is kept. The caller's own record still holds the password, as the last check proves.
    EXPECT_EQ(shown[1], " " + LoginEvent(kDesk, "/Id 1001/Name Doctor Li/Password/QueueIds 5"));
    EXPECT_EQ(shown[4], " /Data Talk/Password/Text hello");
    EXPECT_EQ(caller->GetPassword(), "s3cret");
}

TEST_F(Login, LogOffReleasesACallerWithoutTheVirtualFlag) {
    h.LogIn("0101", kDesk, kWorker);
    window->Clear();
    EXPECT_EQ(caller->LogOff(), 0u);
    // The release notice comes twice here, but once for the virtual caller in the next test, which
    // log-off keeps.
    EXPECT_EQ(window->EventCodes(),
              (std::vector<WPARAM>{CALLER_EVENT_RELEASED, CALLER_EVENT_RELEASED}));
    EXPECT_EQ(h.Commands(), std::vector<CString>{"/CallerAddr 0101 /Cmd LogOff /UserId 1001 /end"});
    EXPECT_FALSE(Holds(h.callers(), caller));
    EXPECT_EQ(h.socket()->OnProcess("/CallerAddr 0101 /Data Beep"), RESULT_NO_CALLER);
}

TEST_F(Login, LogOffKeepsAVirtualCallerAndItsQueues) {
    caller->SetVirtual(TRUE);
    h.LogIn("0101", kDesk, kWorker);
    int queuesReleased = 0;
    int clientsReleased = 0;
    // The queue is in two places: the queue list and, through an entry without a list control, the
    // attached queues. Log-off empties the second but leaves the first, so the queue itself must
    // not be released.
    auto* queue = new CountedQueue("3", queuesReleased);
    caller->GetQueues().AddTail(queue);
    caller->GetAttachQueuePtrs().AddTail(new CCaller::CAttachQueuePtr(*queue, nullptr));
    caller->GetCurClients().AddTail(new CountedClient("A1", clientsReleased));
    caller->GetDoneClients().AddTail(new CountedClient("A0", clientsReleased));
    window->Clear();

    EXPECT_EQ(caller->LogOff(), 0u);
    EXPECT_EQ(window->EventCodes(), std::vector<WPARAM>{CALLER_EVENT_RELEASED});
    EXPECT_EQ(caller->IsLogin(), 0);
    EXPECT_EQ(caller->GetWndName(), "");
    EXPECT_EQ(caller->GetClientCount(), 0u);
    EXPECT_EQ(caller->GetDealWithCount(), 0u);
    // Log-off releases the clients it removes: A1 from the current list and A0 from the done list
    // make two.
    EXPECT_EQ(clientsReleased, 2);
    EXPECT_EQ(caller->GetAttachQueuePtrs().GetCount(), 0);
    ASSERT_EQ(caller->GetQueues().GetCount(), 1);
    EXPECT_EQ(caller->GetQueues().GetHead(), queue);
    EXPECT_EQ(queuesReleased, 0);
    EXPECT_TRUE(Holds(h.callers(), caller));

    // Without a worker the id is empty: two spaces stand between the key and "/end".
    caller->LogOff();
    EXPECT_EQ(h.Commands(), (std::vector<CString>{"/CallerAddr 0101 /Cmd LogOff /UserId 1001 /end",
                                                  "/CallerAddr 0101 /Cmd LogOff /UserId  /end"}));

    // The queue list outlives log-off and goes with the caller (the counter lives in this scope).
    caller->Release();
    EXPECT_EQ(queuesReleased, 1);
}

TEST_F(Login, QueriesSendTheirRequests) {
    // Neither query needs a log-in: the fixture's caller has had no answer from the server yet.
    // Both leave out the space before /Style that the requests after a log-in have.
    caller->GetLoginInfo();
    caller->Refurbish();
    EXPECT_EQ(h.Commands(),
              (std::vector<CString>{"/CallerAddr 0101 /Cmd GetMessage/Style LoginInfo",
                                    "/CallerAddr 0101 /Cmd GetMessage/Style CallMsg"}));
}

}  // namespace
