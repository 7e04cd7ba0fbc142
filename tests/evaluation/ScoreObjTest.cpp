// The evaluation terminal configuration: its text form both ways, the texts it rejects, and the
// worker on duty at a given time.
#include <gtest/gtest.h>

#include "support/CallerHarness.h"

namespace {

// Checks CScoreObj by its outside behaviour: the text it writes, what it takes over from a text,
// and which worker it names for a given time. Slice and Worker are plain values that AddWorker
// turns into the heap objects the score object lists, and Workers flattens that list back into
// strings so that one comparison covers the order and every slice. The text tests write from one
// object and read into another under a fixed clock and time zone. The duty tests load workers
// first and then ask for the id and name at chosen times.
struct Slice {
    int start;
    int length;
    int weekDay;
};

struct Worker {
    CString id;
    CString name;
    std::vector<Slice> slices;
};

// The object's lists hold bare pointers, so the worker and its slices must come from new: locals
// would dangle once this returns. The tests never delete them. Calls append, and the duty tests
// depend on that order.
void AddWorker(CScoreObj& object, const Worker& worker) {
    auto* added = new CScoreObj::CScoreWorker;
    added->Id = worker.id;
    added->Name = worker.name;
    for (const Slice& slice : worker.slices) {
        auto* time = new CScoreObj::CTimeSlice;
        time->Start = slice.start;
        time->Length = slice.length;
        time->WeekDay = slice.weekDay;
        added->TimeSlices.AddTail(time);
    }
    object.GetWorkers().AddTail(added);
}

// The workers as "id|name|start,length,weekday;..." lines, for whole-list comparisons.
std::vector<std::string> Workers(CScoreObj& object) {
    std::vector<std::string> lines;
    CPtrList& workers = object.GetWorkers();
    // GetNext returns the element at pos and moves pos on, so the loop header has no step of its
    // own.
    for (POSITION pos = workers.GetHeadPosition(); pos != nullptr;) {
        auto* worker = static_cast<CScoreObj::CScoreWorker*>(workers.GetNext(pos));
        std::string line = worker->Id.Str() + "|" + worker->Name.Str() + "|";
        for (POSITION s = worker->TimeSlices.GetHeadPosition(); s != nullptr;) {
            auto* slice = static_cast<CScoreObj::CTimeSlice*>(worker->TimeSlices.GetNext(s));
            line += std::to_string(slice->Start) + "," + std::to_string(slice->Length) + "," +
                    std::to_string(slice->WeekDay) + ";";
        }
        lines.push_back(line);
    }
    return lines;
}

class ScoreObjText : public ::testing::Test {
protected:
    ScopedTimeZone timeZone{"CST-8"};
    // Declared before the objects because members are constructed in order, and a new object's
    // last operate time is expected to equal this instant.
    ScopedClock clock{1242799387};
    CScoreObj written;
    CScoreObj read;
};

// The header alone does contain one `Score` marker, yet with nothing after it FromString reports
// RESULT_TEXT_HANDLED and changes nothing. An object without workers therefore cannot be copied
// through its text.
TEST_F(ScoreObjText, ANewObjectIsWrittenAsItsHeaderAloneAndThatTextIsRejected) {
    EXPECT_EQ(written.ToString(), "/Data Score/Addr /WndName `Score`");
    EXPECT_EQ(written.GetBeginTime(), CCaller::NotEndedTime());
    EXPECT_EQ(written.GetEndTime(), CCaller::NotEndedTime());
    EXPECT_EQ(written.GetLastOperateTime(), CTime(1242799387));

    read.SetAddr("kept");
    AddWorker(read, {"1", "Li", {}});
    EXPECT_EQ(read.FromString(written.ToString()), RESULT_TEXT_HANDLED);
    EXPECT_EQ(read.GetAddr(), "kept");
    EXPECT_EQ(Workers(read), std::vector<std::string>{"1|Li|"});
}

TEST_F(ScoreObjText, IsWrittenPieceByPiece) {
    written.SetAddr("21");
    written.SetWndName("Room 1");
    AddWorker(written, {"1001", "Li", {{480, 240, 2}, {-1, 30, 7}}});
    AddWorker(written, {"1002", "Wang", {}});
    // `ScoreWorker` closes a worker's own fields, `Time` closes each slice and `Worker` closes the
    // whole worker. A worker without slices thus ends in two adjoining markers. The space after
    // the Length number is part of the format.
    EXPECT_EQ(written.ToString(),
              "/Data Score/Addr 21/WndName Room 1`Score`"
              "/Data ScoreWorker/Id 1001/Name Li`ScoreWorker`"
              "/Data TimeSlice/Start 480/Length 240 /WeekDay 2`Time`"
              "/Data TimeSlice/Start -1/Length 30 /WeekDay 7`Time``Worker`"
              "/Data ScoreWorker/Id 1002/Name Wang`ScoreWorker``Worker`");
}

TEST_F(ScoreObjText, ReadsBackWhatItWrote) {
    struct Values {
        const char* addr;
        const char* wndName;
        const char* id;
        const char* name;
    };
    // Slashes also introduce fields, and spaces separate a field's name from its value, so these
    // values would be cut or trimmed by a careless parser.
    const Values cases[] = {
        {"21", "Room 1", "1001", "Li"},
        {"a/b", "/Room/", "x/", "//"},
        {" 21", "Room 1 ", " lead", "trail "},
    };
    for (const Values& c : cases) {
        SCOPED_TRACE(c.addr);
        CScoreObj source;
        source.SetAddr(c.addr);
        source.SetWndName(c.wndName);
        // A negative start and a zero length must survive the trip unchanged; reading does not
        // check slices for sense.
        AddWorker(source, {c.id, c.name, {{480, 240, 2}, {-1, 0, 1}}});
        AddWorker(source, {"1002", "Wang", {}});

        CScoreObj copy;
        ASSERT_EQ(copy.FromString(source.ToString()), RESULT_OK) << source.ToString().GetString();
        EXPECT_EQ(copy.GetAddr(), c.addr);
        EXPECT_EQ(copy.GetWndName(), c.wndName);
        EXPECT_EQ(Workers(copy), Workers(source));
    }
}

// RESULT_TEXT_HANDLED does not mean that nothing changed: with a wrong header kind the old workers
// are already gone, and the worker in the text is not taken over either. Compare the next test,
// where the same result leaves the workers in place.
TEST_F(ScoreObjText, AHeaderOfAnotherKindDiscardsTheWorkersAndKeepsTheAddress) {
    read.SetAddr("kept");
    read.SetWndName("kept too");
    AddWorker(read, {"1", "Li", {}});
    EXPECT_EQ(
        read.FromString("/Data Scores/Addr 9`Score`/Data ScoreWorker/Id 2`ScoreWorker``Worker`"),
        RESULT_TEXT_HANDLED);
    EXPECT_EQ(read.GetAddr(), "kept");
    EXPECT_EQ(read.GetWndName(), "kept too");
    EXPECT_TRUE(Workers(read).empty());
}

TEST_F(ScoreObjText, ATextWithoutExactlyOneScoreSectionLeavesTheObjectAsItWas) {
    // In turn: no text, no `Score` marker, and two of them.
    const char* const texts[] = {
        "",
        "/Data Score/Addr 9",
        "/Data Score/Addr 9`Score`/Data ScoreWorker/Id 2`Score`/Data ScoreWorker/Id 3",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        CScoreObj object;
        object.SetAddr("kept");
        AddWorker(object, {"1", "Li", {{1, 2, 3}}});
        EXPECT_EQ(object.FromString(text), RESULT_TEXT_HANDLED);
        EXPECT_EQ(object.GetAddr(), "kept");
        EXPECT_EQ(Workers(object), std::vector<std::string>{"1|Li|1,2,3;"});
    }
}

TEST_F(ScoreObjText, WorkersAndSlicesOfAnotherKindAreLeftOut) {
    AddWorker(read, {"old", "Old", {}});
    EXPECT_EQ(read.FromString("/Data Score/Addr 9/WndName W`Score`"
                              "/Data Other/Id 5/Name X`ScoreWorker``Worker`"
                              "/Data ScoreWorker/Id 6/Name Y`ScoreWorker`"
                              "/Data Slice/Start 1/Length 2 /WeekDay 3`Time`"
                              "/Data TimeSlice/Start 10 /WeekDay 4`Time`"
                              "/Data TimeSlice/Start x/Length 5 /WeekDay 6`Time``Worker`"),
              RESULT_OK);
    EXPECT_EQ(read.GetAddr(), "9");
    // The worker "old" is replaced, worker 5 is dropped for its kind Other, and so is the slice of
    // kind Slice. A missing Length reads as -1 and the unreadable Start "x" as 0, so the two
    // remaining slices become 10,-1,4 and 0,5,6.
    EXPECT_EQ(Workers(read), std::vector<std::string>{"6|Y|10,-1,4;0,5,6;"});
}

// 2009-05-18 is a Monday (week day 2); the time zone is UTC+8.
class WorkerOnDuty : public ::testing::Test {
protected:
    void SetUp() override {
        // Start and Length count minutes from local midnight: 480 for 240 is 08:00 to 12:00.
        // Wang's Monday slice, 600 for 300, is 10:00 to 15:00, so the two overlap from 10:00 to
        // 12:00.
        AddWorker(object, {"1001", "Li", {{480, 240, 2}}});
        AddWorker(object, {"1002", "Wang", {{600, 300, 2}, {480, 240, 3}}});
    }

    ScopedTimeZone timeZone{"CST-8"};
    CScoreObj object;
};

TEST_F(WorkerOnDuty, IsTheFirstWorkerWithASliceOpenAtThatTime) {
    struct Query {
        CTime time;
        const char* id;
        const char* name;
    };
    // Both ends of a slice are exclusive: nobody is on duty at 08:00:00 sharp, Li is one second
    // later, and at 12:00:00 Li's slice is over and Wang's still open. At 11:59:59 both are open
    // and Li wins by standing first in the list. The 2011 date is another Monday, which shows that
    // slices repeat weekly.
    const Query cases[] = {
        {CTime(2009, 5, 18, 8, 0, 0), "", ""},
        {CTime(2009, 5, 18, 8, 0, 1), "1001", "Li"},
        {CTime(2009, 5, 18, 11, 59, 59), "1001", "Li"},
        {CTime(2009, 5, 18, 12, 0, 0), "1002", "Wang"},
        {CTime(2009, 5, 18, 15, 0, 0), "", ""},
        {CTime(2009, 5, 19, 9, 0, 0), "1002", "Wang"},
        {CTime(2009, 5, 20, 9, 0, 0), "", ""},
        {CTime(2011, 3, 7, 9, 0, 0), "1001", "Li"},
    };
    for (const Query& c : cases) {
        SCOPED_TRACE(c.time.Format("%Y-%m-%d %H:%M:%S").GetString());
        EXPECT_EQ(object.GetWorkerId(c.time), c.id);
        EXPECT_EQ(object.GetWorkerName(c.time), c.name);
    }
}

TEST(WorkerOnDutyCount, OneWorkerIsAlwaysOnDutyAndNoWorkerNever) {
    // Set before any CTime is built from calendar fields, since that constructor reads them as
    // local time.
    ScopedTimeZone timeZone("CST-8");
    CScoreObj object;
    const CTime sunday(2009, 5, 17, 3, 0, 0);
    EXPECT_EQ(object.GetWorkerId(sunday), "");
    EXPECT_EQ(object.GetWorkerName(sunday), "");
    AddWorker(object, {"1001", "Li", {{480, 240, 2}}});
    // Sunday 03:00 lies outside Li's only slice, a Monday one. With a single worker in the list
    // the slices do not count.
    EXPECT_EQ(object.GetWorkerId(sunday), "1001");
    EXPECT_EQ(object.GetWorkerName(sunday), "Li");
}

}  // namespace
