// The server core as pure logic: command texts in, event texts out per connection and caller.
#include <algorithm>
#include <chrono>

#include "CapturedLog.h"
#include "CoreFixture.h"
#include "ops/Report.h"
#include "protocol/ErrorCodes.h"

namespace qserver {
namespace {

using Texts = std::vector<std::string>;

// The answer is a single event whose text the login marker cuts into three pieces: the event's own
// fields, the desk record and the worker record. Each field is looked up in its own piece, so a
// record in the wrong place fails the test.
TEST_F(CoreTest, LogInWithTheRightPasswordSendsTheDeskAndWorkerRecords) {
    Command(1, "0101", "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end");
    const auto sent = Take();
    const Texts texts = To(sent, 1, "0101");
    ASSERT_EQ(Kinds(texts), Texts{"Login"});
    CStringArray pieces;
    SplitString(CString(texts[0]), pieces, "`login`");
    ASSERT_EQ(pieces.GetSize(), 3);
    EXPECT_EQ(Field(pieces[1].Str(), "/Name"), "Room 1");
    EXPECT_EQ(Field(pieces[1].Str(), "/LcdAddr"), "11");
    EXPECT_EQ(Field(pieces[2].Str(), "/Id"), "1001");
    EXPECT_EQ(Field(pieces[2].Str(), "/QueueIds"), "01,02");
    // Neither the password as typed nor its stored hash may go back to a desk, so the whole text
    // is searched and not one record.
    EXPECT_EQ(texts[0].find("secret"), std::string::npos);
    EXPECT_EQ(texts[0].find(SecretHash()), std::string::npos);
}

// Each case sends a log-in and then a call from the same address. The first error gives the reason
// of the refusal, the second shows that no session was left behind. A wrong password, an empty one
// and an unknown worker share one code, so the answer does not tell which worker ids exist; an
// unknown desk has its own code even with the right password.
TEST_F(CoreTest, LogInIsRefusedForWrongCredentialsAndUnknownDesks) {
    struct Case {
        const char* address;
        const char* login;
        int code;
    };
    const Case cases[] = {
        {"0101", "/Cmd Login /UserId 1001 /Password wrong/CallerStyle Doctor /end",
         SERVER_ERROR_BAD_CREDENTIALS},
        {"0101", "/Cmd Login /UserId 1001 /Password /CallerStyle Doctor /end",
         SERVER_ERROR_BAD_CREDENTIALS},
        {"0101", "/Cmd Login /UserId 7777 /Password secret/CallerStyle Doctor /end",
         SERVER_ERROR_BAD_CREDENTIALS},
        {"0999", "/Cmd Login /UserId 1001 /Password secret/CallerStyle Doctor /end",
         SERVER_ERROR_UNKNOWN_DESK},
    };
    for (const Case& c : cases) {
        Command(1, c.address, c.login);
        Command(1, c.address, "/Cmd Call /QClientId /QueueId /Done FALSE");
        const Texts texts = To(Take(), 1, c.address);
        ASSERT_EQ(Kinds(texts), (Texts{"Error", "Error"})) << c.login;
        EXPECT_EQ(GetIntValue(CString(texts[0]), "/ErrorCode"), c.code) << c.login;
        EXPECT_EQ(GetIntValue(CString(texts[1]), "/ErrorCode"), SERVER_ERROR_NOT_LOGGED_IN)
            << c.login;
    }
}

// An unknown id is answered no sooner than a wrong password for a known one: both verify a hash.
// Without the decoy the unknown id is answered hundreds of times sooner (no hash at all).
TEST_F(CoreTest, AnUnknownIdTakesAsLongAsAWrongPassword) {
    // The test fails seven log-ins in a row from one connection, four for 7777 and three for 1001.
    // With 100 free failures the throttle stays out of the way, so each attempt reaches the
    // password check that is being timed.
    LoginPolicy untroubled;  // every attempt is checked
    untroubled.worker.freeFailures = untroubled.peer.freeFailures = 100;
    m_core->SetLoginPolicy(untroubled);
    // The clock stops before the answer is read and checked, so the time is that of handling the
    // command. The check makes sure that both kinds of attempt end in the same refusal.
    auto timeOf = [&](const char* userId) {
        const auto start = std::chrono::steady_clock::now();
        Command(
            1, "0101",
            std::string("/Cmd Login /UserId ") + userId + " /Password guess/CallerStyle Doctor");
        const auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_BAD_CREDENTIALS);
        return std::chrono::duration<double>(spent).count();
    };
    timeOf("7777");  // the decoy is made on first use
    // The shortest of three runs is kept, as a busy machine can only lengthen a run. The huge
    // start value gives way to the first measurement.
    double unknown = 1e9;
    double wrong = 1e9;
    for (int i = 0; i < 3; ++i) {
        unknown = std::min(unknown, timeOf("7777"));
        wrong = std::min(wrong, timeOf("1001"));
    }
    // A quarter leaves room for noise: if a wrong password takes 0.08 s, the unknown id must take
    // more than 0.02 s, which an answer without any hash would not reach.
    EXPECT_GT(unknown, wrong / 4) << "unknown id " << unknown << " s, wrong password " << wrong
                                  << " s";
}

// The second log-in names another worker with the right password, so it is the address alone that
// is refused. The error goes to the connection that tried, and the one holding the address hears
// nothing.
TEST_F(CoreTest, SameAddressOnASecondConnectionIsRefusedWith12004) {
    LogIn(1, "0101", "1001");
    Take();
    Command(2, "0101", "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end");
    const auto sent = Take();
    EXPECT_EQ(ErrorCode(To(sent, 2, "0101")), SERVER_ERROR_ADDRESS_IN_USE);
    EXPECT_TRUE(To(sent, 1, "0101").empty());
    // The first caller is still logged in and served.
    Ticket("01", "Zhao");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    EXPECT_EQ(Field(First(To(Take(), 1, "0101"), "TransferItem"), "/QClientId"), "A001");
}

// For a worker the latest log-in wins, unlike for an address, where the first one stays. The
// session at the first desk is ended and that desk is told why, while the second gets its log-in
// as usual.
TEST_F(CoreTest, WorkerLoggingInElsewhereLogsTheFirstDeskOffWith12010) {
    LogIn(1, "0101", "1001");
    Ticket("01", "Zhao");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Take();
    LogIn(2, "0102", "1001");
    const auto sent = Take();
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), SERVER_ERROR_LOGGED_IN_ELSEWHERE);
    EXPECT_EQ(Kinds(To(sent, 2, "0102")).front(), "Login");
    // The client called at the first desk waits again at the head of its queue.
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A001"});
    // The client called at the first desk does not follow the worker: the new session starts with
    // an empty list.
    EXPECT_TRUE(m_core->Held("1001").empty());
}

TEST_F(CoreTest, AnotherWorkerLoggingInAtTheDeskTakesOverWithoutTheFirstOnesClients) {
    LogIn(1, "0101", "1001");
    Ticket("01", "Zhao");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    LogIn(1, "0101", "1001");  // the same worker again keeps the client
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    Take();
    // A different worker at the same desk and connection replaces the session instead of being
    // refused. The release names 1001, the list of the worker who leaves, and comes before the new
    // log-in, so the desk drops the old client before it shows the new worker.
    Command(1, "0101", "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end");
    const Texts texts = To(Take(), 1, "0101");
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(Field(texts[0], "/Data"), "ReleaseItem");
    EXPECT_EQ(Field(texts[0], "/QueueId"), "1001");
    EXPECT_EQ(Field(texts[1], "/Data"), "Login");
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A001"});
}

// Two limits are tried in turn: callers on one connection, then callers logged in altogether. Each
// reload hands the changed configuration to the running core and must return an empty text, which
// means that it was accepted.
TEST_F(CoreTest, CallersAreBoundedPerConnectionAndLoggedIn) {
    m_config.limits.callersPerConnection = 2;
    ASSERT_EQ(m_core->Reload(m_config), "");
    KioskLogIn(1, "k1");
    KioskLogIn(1, "k2");
    Command(1, "k1", "/Cmd AddClient /QueueId 01 /Name a");
    Command(1, "k2", "/Cmd AddClient /QueueId 01 /Name b");
    KioskLogIn(2, "k3");
    // This would be the third caller of connection 1, where two are allowed. The same address has
    // a place on connection 2, so its ticket is issued there and becomes A003.
    Command(1, "k3", "/Cmd KioskLogin /KioskId K1 /Secret secret");
    Command(2, "k3", "/Cmd AddClient /QueueId 01 /Name d");
    const auto sent = Take();
    EXPECT_EQ(ErrorCode(To(sent, 1, "k3")), SERVER_ERROR_LIMIT);
    EXPECT_EQ(Kinds(To(sent, 2, "k3")), Texts{"Ticket"});
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A002", "A003"}));

    m_config.limits.callers = 1;
    ASSERT_EQ(m_core->Reload(m_config), "");
    LogIn(3, "0101", "1001");
    Take();
    // Connection 4 has no other caller, so the limit per connection cannot be the cause; the total
    // of one is already used up.
    Command(4, "0102", "/Cmd Login /UserId 1002 /Password secret/CallerStyle Doctor /end");
    EXPECT_EQ(ErrorCode(To(Take(), 4, "0102")), SERVER_ERROR_LIMIT);
}

// A call with neither client nor queue means "next". The worker serves 01 and then 02, and the
// order of the queues goes before the time of arrival: B001 took the first ticket of all but is
// called last, once 01 is empty.
TEST_F(CoreTest, CallNextTakesTheWorkersQueuesInPriorityOrder) {
    LogIn(1, "0101", "1001");
    Ticket("02", "Early in surgery");
    Ticket("01", "Later in internal");
    Ticket("01", "Last in internal");
    Take();
    std::vector<std::string> called;
    for (int i = 0; i < 3; ++i) {
        Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
        const std::string transfer = First(To(Take(), 1, "0101"), "TransferItem");
        // A called client moves from the queue to the worker's own list, which goes by the
        // worker's id in the events.
        EXPECT_EQ(Field(transfer, "/NewQueueId"), "1001");
        called.push_back(Field(transfer, "/QClientId") + " from " + Field(transfer, "/OldQueueId"));
    }
    EXPECT_EQ(called, (Texts{"A001 from 01", "A002 from 01", "B001 from 02"}));
    // The call fails as nobody is left, yet its Done TRUE still closes the visit of B001: the
    // worker holds no one afterwards.
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_NOBODY_WAITING);
    EXPECT_TRUE(m_core->Held("1001").empty());
}

// Desk and display share one connection, so the events are told apart by caller address. Both
// lists are compared whole, since a screen applies the events in the order they come; a new,
// missing or moved event must be changed here too.
TEST_F(CoreTest, CallTellsTheWatchersAndTheCallerInOrder) {
    LogIn(1, "0101", "1001");
    LogIn(1, "0900", "9001", true);
    Ticket("01", "Zhao");
    Take();
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    const auto sent = Take();
    const Texts display = To(sent, 1, "0900");
    EXPECT_EQ(Kinds(display), (Texts{"pre_ReleaseItem", "Sound", "WaitCount", "ChildCount",
                                     "CallMsg", "DeskState"}));
    // The hall learns that the room serves a patient now.
    EXPECT_EQ(display[5], "/Data DeskState/All FALSE/`desk`/PhyAddr 0101/WndName " +
                              Field(display[1], "/WndName") + "/State serving");
    EXPECT_EQ(Field(display[1], "/PhyAddr"), "0101");
    EXPECT_EQ(Field(display[1], "/QClientId"), "A001");
    // Every queue is listed with its count, the empty ones as well. Zhao has left 01 for the
    // worker's list, so all three counts are 0 while the child count is 1.
    EXPECT_EQ(Field(display[2], "/AllQueue"), "01,0`|`02,0`|`03,0");
    EXPECT_EQ(GetIntValue(CString(display[3]), "/Count"), 1);
    const Texts desk = To(sent, 1, "0101");
    ASSERT_EQ(Kinds(desk), (Texts{"TransferItem", "WaitCount", "ChildCount", "CallMsg"}));
    // The desk gets the client's full record behind the marker, including the queue the client was
    // called from.
    CStringArray pieces;
    SplitString(CString(desk[0]), pieces, "`QClientData`");
    ASSERT_EQ(pieces.GetSize(), 2);
    EXPECT_EQ(Field(pieces[1].Str(), "/Name"), "Zhao");
    EXPECT_EQ(Field(pieces[1].Str(), "/LastQueueId"), "01");
}

TEST_F(CoreTest, CallOfAGivenClientAndTheFateOfThePreviousOne) {
    LogIn(1, "0101", "1001");
    Ticket("01", "A");
    Ticket("01", "B");
    Ticket("01", "C");
    // Naming a client calls them out of turn: A002 is taken although A001 waits in front.
    Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
    EXPECT_EQ(m_core->Held("1001"), Texts{"A002"});
    // Not done: the previous client waits again at the tail and leaves the caller's lists.
    Take();
    Command(1, "0101", "/Cmd Call /QClientId A003/QueueId /Done FALSE");
    const Texts texts = To(Take(), 1, "0101");
    EXPECT_EQ(Field(First(texts, "ReleaseItem"), "/QClientId"), "A002");
    // With A002 and A003 out, the queue was down to A001; A002 is put behind it, not back at the
    // head as after a log-off.
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A002"}));
    // Done: the previous client is finished.
    Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done TRUE");
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A002"});
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
    // A client that does not wait is refused and nothing else changes.
    Take();
    Command(1, "0101", "/Cmd Call /QClientId Z999/QueueId /Done FALSE");
    EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_BAD_ARGUMENT);
}

// The queue named at the end of service is where the client goes next. The desk sees the client
// leave the worker's list, 1001, for queue 02, and the display is told of the arrival there.
TEST_F(CoreTest, EndServiceWithMinQueueIdSendsTheClientOnToThatQueue) {
    LogIn(1, "0101", "1001");
    LogIn(2, "0900", "9001", true);
    Ticket("02", "Waiting in surgery");
    Ticket("01", "Zhao");
    Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
    Command(1, "0101", "/Cmd BeginSrv");
    Take();
    Command(1, "0101", "/Cmd EndSrv /MinQueueId 02");
    const auto sent = Take();
    const std::string leave = First(To(sent, 1, "0101"), "TransferItem");
    EXPECT_EQ(Field(leave, "/OldQueueId"), "1001");
    EXPECT_EQ(Field(leave, "/NewQueueId"), "02");
    EXPECT_EQ(Field(leave, "/QClientId"), "A001");
    const std::string added = First(To(sent, 2, "0900"), "pre_AddItem");
    EXPECT_EQ(Field(added, "/NewQueueId"), "02");
    // Positions count from 0: B001 already waits at 0, so A001 joins at 1.
    EXPECT_EQ(GetIntValue(CString(added), "/NewPos"), 1);
    EXPECT_EQ(m_core->Waiting("02"), (Texts{"B001", "A001"}));
    EXPECT_TRUE(m_core->Held("1001").empty());

    Command(1, "0101", "/Cmd Call /QClientId /QueueId 01/Done FALSE");
    Take();
    Command(1, "0101", "/Cmd EndSrv /MinQueueId ");
    EXPECT_EQ(Field(First(To(Take(), 1, "0101"), "TransferItem"), "/NewQueueId"), "");
    EXPECT_TRUE(m_core->Waiting("01").empty());
}

// Covers where a transfer puts its clients: at a position counted from 0, or at the tail for -1 or
// no position. Refused transfers in between must leave the order as it was, since each step builds
// on the result of the last.
TEST_F(CoreTest, TransferPutsTheClientAtThePositionGiven) {
    LogIn(1, "0101", "1001");
    LogIn(2, "0900", "9001", true);
    for (const char* name : {"A", "B", "C", "X"}) {
        Ticket("01", name);
    }
    Command(1, "0101", "/Cmd Call /QClientId A004/QueueId 01/Done FALSE");
    Take();
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A004/AimQueueId 01 /Position 1");
    const auto sent = Take();
    // The held client A004 goes in at 1 among A001, A002 and A003, so A001 stays in front and the
    // other two move back one place.
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A004", "A002", "A003"}));
    EXPECT_EQ(Field(First(To(sent, 1, "0101"), "TransferItem"), "/NewQueueId"), "01");
    const Texts display = To(sent, 2, "0900");
    EXPECT_EQ(Field(First(display, "pre_AddItem"), "/QClientId"), "A004");
    // The display learns of the new client from one event and of their place from another, so both
    // are checked.
    EXPECT_EQ(GetIntValue(CString(First(display, "pre_MoveQClient")), "/NewPos"), 1);

    // Moving within a queue, and to the tail with position -1.
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A001,A002/AimQueueId 01 /Position -1");
    // Both clients are taken out first, which leaves A004 and A003, and then added at the end in
    // the order of the command.
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A004", "A003", "A001", "A002"}));
    // An unknown aim or client moves nothing.
    Take();
    // A list is moved whole or not at all: A001 could go to 02, but the unknown Z9 beside it
    // refuses them both.
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A001,Z9/AimQueueId 02 /Position 0");
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A001/AimQueueId 77 /Position 0");
    EXPECT_EQ(Kinds(To(Take(), 1, "0101")), (Texts{"Error", "Error"}));
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A004", "A003", "A001", "A002"}));
    // A position that is not a whole number is refused, naming it; nothing moves.
    for (const std::string bad : {"abc", "", "1x", "+", "-", "99999999999999999999"}) {
        // Names the position under test in any failure below, as the checks are the same for each
        // one.
        SCOPED_TRACE(bad);
        // The long number has twenty digits and exceeds a 64-bit integer, so overflow is refused
        // like letters are, not cut down to some valid place. An empty value is refused as well,
        // unlike a position left out.
        Command(1, "0101", "/Cmd TransferQClient /QClientIds A001/AimQueueId 01 /Position " + bad);
        const Texts answer = To(Take(), 1, "0101");
        ASSERT_EQ(Kinds(answer), Texts{"Error"});
        EXPECT_EQ(GetIntValue(CString(answer[0]), "/ErrorCode"), SERVER_ERROR_BAD_ARGUMENT);
        EXPECT_NE(Field(answer[0], "/String").find("/Position"), std::string::npos);
        EXPECT_EQ(m_core->Waiting("01"), (Texts{"A004", "A003", "A001", "A002"}));
    }
    // Without a position the clients go to the tail, as with -1.
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A004/AimQueueId 01");
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A003", "A001", "A002", "A004"}));
}

// The id of a logged-in worker can stand as the aim of a transfer. The client goes straight from
// queue 01 to that worker's list without being called, and the other desk is told by the same
// event that a call would send.
TEST_F(CoreTest, TransferToALoggedInWorkerJoinsTheirOwnList) {
    LogIn(1, "0101", "1001");
    LogIn(1, "0102", "1002");
    Ticket("01", "A");
    Take();
    Command(1, "0101", "/Cmd TransferQClient /QClientIds A001/AimQueueId 1002 /Position 0");
    const std::string joined = First(To(Take(), 1, "0102"), "TransferItem");
    EXPECT_EQ(Field(joined, "/OldQueueId"), "01");
    EXPECT_EQ(Field(joined, "/NewQueueId"), "1002");
    EXPECT_EQ(m_core->Held("1002"), Texts{"A001"});
}

// A pause is told to virtual callers that share a queue with the desk. The pausing desk itself
// gets no answer, and 0103 shows that being virtual is not enough.
TEST_F(CoreTest, PauseTellsVirtualCallersAndTheNextCallEndsIt) {
    LogIn(1, "0101", "1001");
    LogIn(1, "0900", "9001", true);
    LogIn(2, "0103", "1003", true);  // virtual, but shares no queue with desk 0101
    Take();
    Command(1, "0101", "/Cmd Pause");
    auto sent = Take();
    EXPECT_EQ(Field(First(To(sent, 1, "0900"), "PauseState"), "/Pause"), "TRUE");
    EXPECT_EQ(Field(First(To(sent, 1, "0900"), "PauseState"), "/PhyAddr"), "0101");
    EXPECT_TRUE(To(sent, 1, "0101").empty());
    EXPECT_TRUE(To(sent, 2, "0103").empty());
    Ticket("01", "A");
    // No command ends the pause as such; calling a client does it, and the display is told with
    // the same event, now FALSE.
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    sent = Take();
    EXPECT_EQ(Field(First(To(sent, 1, "0900"), "PauseState"), "/Pause"), "FALSE");
}

// The wait list puts a client aside without costing them their place: A001 goes back to the head
// of 01, but the next call passes over them and takes A002.
TEST_F(CoreTest, WaitListSkipsTheClientUntilCleared) {
    LogIn(1, "0101", "1001");
    Ticket("01", "A");
    Ticket("01", "B");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Take();
    // With an empty client id the command is about the client the worker holds, here A001.
    Command(1, "0101", "/Cmd AddWaitQClient /QClientId ");
    EXPECT_EQ(Field(First(To(Take(), 1, "0101"), "ReleaseItem"), "/QClientId"), "A001");
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A002"}));
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    EXPECT_EQ(m_core->Held("1001"), Texts{"A002"});
    Command(1, "0101", "/Cmd ClearWaitClient");
    // Once the list is cleared, A001 is first in line again; Done TRUE closes A002, who would
    // otherwise go back to the queue.
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done TRUE");
    EXPECT_EQ(m_core->Held("1001"), Texts{"A001"});
}

// Shows three ways for a client to leave the worker: hung up and gone, put back to wait, and
// removed for good. Clients of queues the worker does not serve stay out of reach.
TEST_F(CoreTest, HangUpAndRemoveTakeTheCurrentClientAway) {
    LogIn(1, "0101", "1001");
    Ticket("01", "A");
    Ticket("01", "B");
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Take();
    Command(1, "0101", "/Cmd HandUp /QClientId A001");
    EXPECT_EQ(Field(First(To(Take(), 1, "0101"), "ReleaseItem"), "/QClientId"), "A001");
    EXPECT_TRUE(m_core->Held("1001").empty());
    // A client of a queue the caller does not serve is not the caller's to hang up.
    Ticket("03", "Elsewhere");
    Take();
    // Worker 1001 serves 01 and 02, so C001 of queue 03 is refused and keeps waiting.
    Command(1, "0101", "/Cmd HandUp /QClientId C001");
    EXPECT_EQ(ErrorCode(To(Take(), 1, "0101")), SERVER_ERROR_BAD_ARGUMENT);
    EXPECT_EQ(m_core->Waiting("03"), Texts{"C001"});
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Command(1, "0101", "/Cmd RemoveQClient /Done FALSE");
    // A001 was hung up and is not in the queue any more, so the call took A002, and Done FALSE put
    // A002 back to wait.
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A002"});
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    Take();
    // Type Over ends the visit instead: A002 leaves the worker's list and does not return to 01.
    Command(1, "0101", "/Cmd RemoveQClient/Type Over");
    EXPECT_EQ(Field(First(To(Take(), 1, "0101"), "TransferItem"), "/OldQueueId"), "1001");
    EXPECT_TRUE(m_core->Held("1001").empty());
    EXPECT_TRUE(m_core->Waiting("01").empty());
}

TEST_F(CoreTest, QueueStateReachesEveryCallerOfTheQueueAndClosesItForCallNext) {
    LogIn(1, "0101", "1001");
    LogIn(2, "0102", "1002");
    Ticket("01", "A");
    Ticket("02", "B");
    Take();
    Command(1, "0101", "/Cmd QueueState/QueueId 01/State 1");
    const auto sent = Take();
    // The desk that closed the queue is told as well, so its screen follows the event and not its
    // own command.
    EXPECT_EQ(GetIntValue(CString(First(To(sent, 1, "0101"), "QueueState")), "/State"), 1);
    EXPECT_TRUE(To(sent, 2, "0102").empty());
    // Queue 01 comes first for this worker and A001 waits there, but it is closed, so the next
    // client is B001 from 02.
    Command(1, "0101", "/Cmd Call /QClientId /QueueId /Done FALSE");
    EXPECT_EQ(m_core->Held("1001"), Texts{"B001"});
}

// A disconnect keeps the session for the grace period (SessionTest); without one it is a log-off.
TEST_F(CoreTest, LogOffAndADisconnectWithoutGraceGiveHeldClientsBackToTheHeadOfTheirQueue) {
    // With no grace a dropped connection takes effect at once, so the queue can be checked right
    // after it.
    m_config.sessions.graceSeconds = 0;
    ASSERT_EQ(m_core->Reload(m_config), "");
    Ticket("01", "A");
    Ticket("01", "B");
    LogIn(1, "0101", "1001");
    // A002 is called out of turn on purpose: giving them back to the head yields A002, A001, which
    // neither the order of arrival nor a return to the tail would.
    Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done FALSE");
    Command(1, "0101", "/Cmd LogOff /UserId 1001 /end");
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A002", "A001"}));
    LogIn(3, "0101", "1001");
    // Now A001 stands second and is called from there, so its return to the head again changes the
    // order and the disconnect is tested as strictly as the log-off.
    Command(3, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
    m_core->OnDisconnect(3);
    EXPECT_EQ(m_core->Waiting("01"), (Texts{"A001", "A002"}));
    // The address is free again for another connection.
    Take();
    LogIn(4, "0101", "1001");
    EXPECT_EQ(Kinds(To(Take(), 4, "0101")), (Texts{"Login", "Queues"}));
}

// A "Login" with an empty worker id at a desk is a log-off: of the worker logged in there (its
// clients back at the head of their queue), or of nobody, with the answer a log-off gets (none);
// never a failed log-in, logged, counted or throttled.
TEST_F(CoreTest, ALoginWithoutAWorkerIdIsALogOff) {
    m_config.sessions.graceSeconds = 0;
    ASSERT_EQ(m_core->Reload(m_config), "");
    Ticket("01", "A");
    LogIn(1, "0101", "1001");
    Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
    Take();
    // Made after the real log-in and before the loop, so the text holds what the empty log-ins
    // wrote. Log lines go to its file until it is destroyed at the end of the test.
    CapturedLog log;
    // The count is kept from before the loop, so the check is that it did not grow, whatever it
    // was.
    const uint64_t failed = m_core->Metrics().failedLogins;
    for (int i = 0; i < 30; ++i) {  // more than the throttle's free failures for a host
        Command(1, "0101", "/Cmd Login /UserId  /Password /CallerStyle Doctor /end");
        Command(2, "0102", "/Cmd Login /UserId  /Password /CallerStyle Doctor /end");
    }
    EXPECT_TRUE(Take().empty());
    // The desk check comes first, as for every log-in: how a desk learns that its address is none.
    Command(3, "0999", "/Cmd Login /UserId  /Password /CallerStyle Doctor /end");
    const Texts unknown = To(Take(), 3, "0999");
    ASSERT_EQ(Kinds(unknown), Texts{"Error"});
    EXPECT_EQ(GetIntValue(CString(unknown[0]), "/ErrorCode"), SERVER_ERROR_UNKNOWN_DESK);
    EXPECT_EQ(m_core->Waiting("01"), Texts{"A001"});
    EXPECT_EQ(m_core->LoggedIn(), 0u);
    EXPECT_EQ(m_core->Metrics().failedLogins, failed);
    const std::string lines = log.Text();
    EXPECT_EQ(lines.find("level=warn"), std::string::npos) << lines;
    EXPECT_NE(lines.find("event=logoff worker=1001"), std::string::npos) << lines;
    // Nothing was throttled: the desk logs in at once.
    LogIn(1, "0101", "1001");
    EXPECT_EQ(Kinds(To(Take(), 1, "0101")), (Texts{"Login", "Queues"}));
}

// How a visit ended is what the worker did: served after a begin, "hungup" when the client was
// sent away as not come, and "passed" when the worker called the next without either: the
// report counts it as its own outcome, not as a client who did not come.
TEST_F(CoreTest, CallingTheNextWithoutABeginLeavesTheOutcomeUnrecorded) {
    for (const char* name : {"A", "B", "C", "D"}) {
        Ticket("01", name);
    }
    LogIn(1, "0101", "1001");
    Command(1, "0101", "/Cmd Call /QClientId A001/QueueId 01/Done FALSE");
    Command(1, "0101", "/Cmd Call /QClientId A002/QueueId 01/Done TRUE");  // A001 passed
    Command(1, "0101", "/Cmd BeginSrv /QClientId A002");
    Command(1, "0101", "/Cmd Call /QClientId A003/QueueId 01/Done TRUE");  // A002 served
    Command(1, "0101", "/Cmd RemoveQClient /QClientId A003 /Type Over");   // A003 did not come
    // The report is built from the store and not from the core's lists, so it shows how each visit
    // was recorded. The fourth client is not called and must appear under no outcome.
    const Report report = BuildReport(*m_store);
    EXPECT_EQ(report.served, 1u);
    // The whole map is compared, so an outcome filed under any other kind would fail as well.
    EXPECT_EQ(report.notServedByKind,
              (std::map<std::string, size_t>{{"hungup", 1}, {"passed", 1}}));
    const std::string text = FormatReport(report, &m_config);
    EXPECT_NE(text.find("closed as called, outcome not recorded"), std::string::npos) << text;
    EXPECT_NE(text.find("closed as hungup"), std::string::npos) << text;
}

// The waiting clients travel inside the record of their queue. Queue 02 has none but still gets a
// record, so there are three in the order 01, 02, 03, with A001 in the first and C001 in the
// third.
TEST_F(CoreTest, QueuesWithClientsCarryTheWaitingClientRecords) {
    Ticket("01", "A");
    Ticket("03", "C");
    LogIn(1, "0900", "9001", true);
    const std::string queues = First(To(Take(), 1, "0900"), "Queues");
    CStringArray pieces;
    SplitString(CString(queues), pieces, "`QueueData`");
    ASSERT_EQ(pieces.GetSize(), 2);
    CStringArray records;
    SplitString(pieces[1], records, "`qData`");
    ASSERT_EQ(records.GetSize(), 3);
    EXPECT_NE(records[0].Find("`qClient`/Id A001"), -1);
    EXPECT_EQ(records[1].Find("`qClient`"), -1);
    EXPECT_NE(records[2].Find("`qClient`/Id C001"), -1);
}

// The two callers tell a missing session from a bad argument: desk 0101 is logged in, but not as a
// kiosk, so it may not issue tickets, while the kiosk may and fails on the values it sends.
TEST_F(CoreTest, RefusedTextsGetAnErrorEvent) {
    LogIn(1, "0101", "1001");
    KioskLogIn(1, "kiosk");
    Take();
    struct Case {
        std::string text;
        int code;
    };
    // An address that is missing, empty or 65 characters long counts as no routing field. Among
    // the names, one holds a marker that separates records, one ends in the middle of a UTF-8
    // character, and one has a zero byte; its length of 56 is given because the text would
    // otherwise stop at "Li" and be a valid command.
    const Case cases[] = {
        {"/CallerAddr 0101 /Cmd Fly /To moon", SERVER_ERROR_UNKNOWN_COMMAND},
        {"/CallerAddr 0101 /Data Beep", SERVER_ERROR_UNKNOWN_COMMAND},
        {"/Cmd Call /QClientId /QueueId /Done FALSE", SERVER_ERROR_NO_ROUTING_FIELD},
        {"/CallerAddr  /Cmd Call", SERVER_ERROR_NO_ROUTING_FIELD},
        {"/CallerAddr " + std::string(65, '7') + " /Cmd Login", SERVER_ERROR_NO_ROUTING_FIELD},
        {"", SERVER_ERROR_NO_ROUTING_FIELD},
        {"/CallerAddr 0777 /Cmd BeginSrv", SERVER_ERROR_NOT_LOGGED_IN},
        {"/CallerAddr 0101 /Cmd GetMessage /Style Nothing", SERVER_ERROR_BAD_ARGUMENT},
        {"/CallerAddr 0101 /Cmd QueueState/QueueId 01", SERVER_ERROR_BAD_ARGUMENT},
        {"/CallerAddr 0101 /Cmd Score/QClientId A001", SERVER_ERROR_BAD_ARGUMENT},
        {"/CallerAddr 0101 /Cmd AddClient /QueueId 01 /Name x", SERVER_ERROR_NOT_LOGGED_IN},
        {"/CallerAddr kiosk /Cmd AddClient /QueueId 99 /Name x", SERVER_ERROR_BAD_ARGUMENT},
        {"/CallerAddr kiosk /Cmd AddClient /QueueId 01 /Name `qData`", SERVER_ERROR_BAD_ARGUMENT},
        {"/CallerAddr kiosk /Cmd AddClient /QueueId 01 /Name Zhang\xD5", SERVER_ERROR_BAD_ARGUMENT},
        {std::string("/CallerAddr kiosk /Cmd AddClient /QueueId 01 /Name Li\0Si", 56),
         SERVER_ERROR_BAD_ARGUMENT},
    };
    for (const Case& c : cases) {
        // The texts go to the core as they stand, since some of them test the caller address
        // itself.
        m_core->OnText(1, c.text);
        const auto sent = Take();
        // A refusal is exactly one event, so nothing was done or announced besides the error.
        ASSERT_EQ(sent.size(), 1u) << c.text;
        EXPECT_EQ(GetIntValue(CString(sent[0].second), "/ErrorCode"), c.code) << c.text;
    }
}

TEST_F(CoreTest, TicketCommandAnswersWithTheNewTicketAndIsBounded) {
    KioskLogIn(5, "kiosk");
    Command(5, "kiosk", "/Cmd AddClient /QueueId 02 /Name Li//Si#(20)");
    const std::string ticket = First(To(Take(), 5, "kiosk"), "Ticket");
    EXPECT_EQ(Field(ticket, "/QClientId"), "B001");
    // The name is sent escaped: a doubled slash stands for one, and #(20) for the character with
    // hexadecimal code 20, a space. The space at the end is kept.
    EXPECT_EQ(Field(ticket, "/Name"), "Li/Si ");
    EXPECT_EQ(m_core->Waiting("02"), Texts{"B001"});

    // B001 still waits and counts, so "second" fills the limit of two and "third" is refused.
    m_config.limits.clients = 2;
    ASSERT_EQ(m_core->Reload(m_config), "");
    Command(5, "kiosk", "/Cmd AddClient /QueueId 02 /Name second");
    Command(5, "kiosk", "/Cmd AddClient /QueueId 02 /Name third");
    const Texts texts = To(Take(), 5, "kiosk");
    EXPECT_EQ(Kinds(texts), (Texts{"Ticket", "Error"}));
    EXPECT_EQ(ErrorCode(texts), SERVER_ERROR_LIMIT);
}

// The callers sit on separate connections, and each must get the error under its own address. The
// log-in events are taken away first, so what is read afterwards comes from the shutdown.
TEST_F(CoreTest, ShutdownTellsEveryCaller12016) {
    LogIn(1, "0101", "1001");
    LogIn(2, "0102", "1002");
    Take();
    m_core->Shutdown();
    const auto sent = Take();
    EXPECT_EQ(ErrorCode(To(sent, 1, "0101")), SERVER_ERROR_SHUTDOWN);
    EXPECT_EQ(ErrorCode(To(sent, 2, "0102")), SERVER_ERROR_SHUTDOWN);
}

}  // namespace
}  // namespace qserver
