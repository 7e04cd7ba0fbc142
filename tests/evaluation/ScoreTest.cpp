// The service record that beginning and ending a service leave, the score that reports it, and
// the evaluated flag.
#include <gtest/gtest.h>

#include "workflow/ServedDesk.h"

namespace {

// Follows one service through the caller: a client arrives, BeginDealwith and EndDealWith fill the
// caller's service record, and Score reports that record both in the command it sends and in the
// host's CScoreData. Whether the record is reported depends on the current client: it goes out
// while that client is the recorded one or while there is none, and is withheld once a different
// client is current. Time moves only when a test advances the desk's clock, so expected times are
// kNow plus the seconds advanced. A last test covers the evaluated flag, which shares the caller's
// state word.
const CTime kNow(kDeskNow);
// Unlike each other and unlike kNow, so a begin time that Score overwrote can be told from one it
// left alone.
const CTime kHostBegin(1000);
const CTime kHostSecondBegin(2000);

class ServiceScore : public ::testing::Test {
protected:
    // Scores with a host record whose fields that Score may leave alone hold marks of the host.
    std::vector<CString> Score(int score) {
        // Starts from a fresh record, because Score fills data in place and a test may score
        // twice.
        data = CCaller::CScoreData();
        data.queueId = "host";
        data.beginTime = kHostBegin;
        data.secondBeginTime = kHostSecondBegin;
        data.hostValue = 77;
        data.score = score;
        EXPECT_EQ(desk.caller->Score(data), RESULT_OK);
        EXPECT_EQ(data.hostValue, 77u);
        EXPECT_EQ(data.score, score);
        // Tests discard an earlier desk.Sent() before scoring, so that this list holds the Score
        // command alone.
        return desk.Sent();
    }

    const CCaller::CServiceRecord& Record() { return *desk.caller->GetServiceRecord(); }

    ServedDesk desk;
    CCaller::CScoreData data;
};

TEST_F(ServiceScore, AServiceBegunAndNotEndedIsReportedWithTheNotEndedTime) {
    desk.ClientArrives("7");
    EXPECT_EQ(desk.caller->BeginDealwith(), RESULT_OK);
    EXPECT_EQ(Record().clientId, "7");
    EXPECT_EQ(Record().queueId, "3");
    EXPECT_EQ(Record().beginTime, kNow);
    EXPECT_EQ(Record().endTime, CCaller::NotEndedTime());
    desk.Sent();

    // A service still open has no real end, so the not-ended time itself goes out, written as
    // 1977,07,07,07,07,07.
    EXPECT_EQ(Score(5),
              std::vector<CString>{"/CallerAddr 0101 /Cmd Score/Score 5/QClientId 7/Begin "
                                   "2009,05,20,14,03,07/End 1977,07,07,07,07,07"});
    EXPECT_EQ(data.workerId, "1001");
    EXPECT_EQ(data.clientId, "7");
    EXPECT_EQ(data.windowName, "Room 1");
    EXPECT_EQ(data.queueId, "3");
    EXPECT_EQ(data.beginTime, kNow);
    EXPECT_EQ(data.secondBeginTime, kNow);
    EXPECT_EQ(data.endTime, CCaller::NotEndedTime());
}

TEST_F(ServiceScore, EndingTheBegunServiceRecordsItsEnd) {
    desk.ClientArrives("7");
    desk.caller->BeginDealwith();
    desk.clock.Advance(300);
    EXPECT_EQ(desk.caller->EndDealWith("3"), RESULT_OK);
    EXPECT_EQ(Record().beginTime, kNow);
    EXPECT_EQ(Record().endTime, kNow + CTimeSpan(300));
    desk.Sent();

    // 300 seconds after 14:03:07 is 14:08:07.
    EXPECT_EQ(Score(4),
              std::vector<CString>{"/CallerAddr 0101 /Cmd Score/Score 4/QClientId 7/Begin "
                                   "2009,05,20,14,03,07/End 2009,05,20,14,08,07"});
    EXPECT_EQ(data.endTime, kNow + CTimeSpan(300));
}

TEST_F(ServiceScore, EndingWithoutBeginningRecordsAServiceOfZeroLength) {
    desk.ClientArrives("7");
    // RESULT_DONE is no sign that nothing happened: the record is filled all the same. Without a
    // begin, the moment of ending serves as both times.
    EXPECT_EQ(desk.caller->EndDealWith(""), RESULT_DONE);
    EXPECT_EQ(Record().clientId, "7");
    EXPECT_EQ(Record().queueId, "3");
    EXPECT_EQ(Record().beginTime, kNow);
    EXPECT_EQ(Record().endTime, kNow);
    desk.Sent();

    EXPECT_EQ(Score(3),
              std::vector<CString>{"/CallerAddr 0101 /Cmd Score/Score 3/QClientId 7/Begin "
                                   "2009,05,20,14,03,07/End 2009,05,20,14,03,07"});
}

TEST_F(ServiceScore, EndingWhileAnotherClientIsCurrentKeepsTheRecord) {
    desk.ClientArrives("7");
    desk.ClientArrives("8");
    desk.caller->BeginDealwith();
    // Position 0 makes client 8 the current one while the record still names 7. Ending now must
    // not stamp an end on the service of 7.
    desk.Feed("/Data MoveQClient/QueueId 1001/QClientId 8/NewPos 0");
    ASSERT_EQ(desk.caller->GetCurClientId(), "8");
    desk.clock.Advance(60);

    EXPECT_EQ(desk.caller->EndDealWith(""), RESULT_DONE);
    EXPECT_EQ(Record().clientId, "7");
    EXPECT_EQ(Record().beginTime, kNow);
    EXPECT_EQ(Record().endTime, CCaller::NotEndedTime());
}

TEST_F(ServiceScore, BeginningAgainRestartsTheService) {
    desk.ClientArrives("7");
    desk.caller->BeginDealwith();
    desk.clock.Advance(60);
    desk.caller->EndDealWith("");
    desk.clock.Advance(60);

    EXPECT_EQ(desk.caller->BeginDealwith(), RESULT_OK);
    // 60 seconds to the end and 60 more to the new begin. The earlier end is wiped, so the same
    // client's service counts as open again.
    EXPECT_EQ(Record().beginTime, kNow + CTimeSpan(120));
    EXPECT_EQ(Record().endTime, CCaller::NotEndedTime());
}

TEST_F(ServiceScore, BeginningKeepsTheQueueWhenTheClientsQueueIsUnknown) {
    desk.ClientArrives("7");
    desk.caller->BeginDealwith();
    desk.caller->Call("", "", FALSE);
    desk.ClientArrives("9", "77");

    desk.caller->BeginDealwith();
    EXPECT_EQ(Record().clientId, "9");
    // Client 9 replaces 7 in the record, but queue 77 cannot be resolved, so the 3 from the
    // previous service stays beside the new client.
    EXPECT_EQ(Record().queueId, "3");
}

TEST_F(ServiceScore, AfterACallTheScoreReportsThePreviousServiceUntilTheNextClientArrives) {
    desk.ClientArrives("7");
    desk.caller->BeginDealwith();
    desk.clock.Advance(60);
    desk.caller->EndDealWith("");
    desk.clock.Advance(60);
    desk.caller->Call("", "", FALSE);
    desk.Sent();

    EXPECT_EQ(Score(5),
              std::vector<CString>{"/CallerAddr 0101 /Cmd Score/Score 5/QClientId 7/Begin "
                                   "2009,05,20,14,03,07/End 2009,05,20,14,04,07"});

    desk.ClientArrives("8");
    desk.Sent();
    // Client 8 is now current and the record belongs to 7, so the command carries the score
    // without client or times. In the host's record the client is emptied and the end set to the
    // present, 60 + 60 seconds on, while the queue and both begin times keep the host's marks.
    EXPECT_EQ(Score(5), std::vector<CString>{"/CallerAddr 0101 /Cmd Score/Score 5"});
    EXPECT_EQ(data.clientId, "");
    EXPECT_EQ(data.endTime, kNow + CTimeSpan(120));
    EXPECT_EQ(data.queueId, "host");
    EXPECT_EQ(data.beginTime, kHostBegin);
    EXPECT_EQ(data.secondBeginTime, kHostSecondBegin);
    EXPECT_EQ(data.workerId, "1001");
    EXPECT_EQ(data.windowName, "Room 1");
}

TEST_F(ServiceScore, WithoutACurrentClientNeitherBeginNorEndTouchesTheRecord) {
    // The result matches that of an end which did record something, so only the untouched record
    // proves the point.
    EXPECT_EQ(desk.caller->BeginDealwith(), RESULT_DONE);
    EXPECT_EQ(desk.caller->EndDealWith(""), RESULT_DONE);
    EXPECT_EQ(Record().clientId, "");
    EXPECT_EQ(Record().queueId, "");
}

TEST(Evaluated, AnEmptyClientListCountsAsEvaluated) {
    ServedDesk desk;
    // Clearing the flag has no visible effect while the client list is empty; it shows once a
    // client arrives.
    desk.caller->SetEva(FALSE);
    EXPECT_EQ(desk.caller->IsEvaed(), TRUE);

    desk.ClientArrives("7");
    EXPECT_EQ(desk.caller->IsEvaed(), FALSE);
    desk.caller->SetState(CALLER_PAUSED);
    desk.caller->SetEva(TRUE);
    EXPECT_EQ(desk.caller->IsEvaed(), TRUE);
    // The flag is one bit of the state, so setting and clearing it must leave CALLER_PAUSED
    // standing.
    EXPECT_EQ(desk.caller->GetState(), CALLER_PAUSED | CALLER_EVALUATED);
    desk.caller->SetEva(FALSE);
    EXPECT_EQ(desk.caller->IsEvaed(), FALSE);
    EXPECT_EQ(desk.caller->GetState(), CALLER_PAUSED);
}

}  // namespace
