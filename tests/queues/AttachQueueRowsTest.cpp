// The rows of an attached queue's list control, and the attached queue's event operations.
#include <gtest/gtest.h>
#include <iconv.h>

#include <memory>

#include "QueueTestSupport.h"
#include "support/CallerHarness.h"
#include "support/Records.h"

namespace {

using Row = std::vector<CString>;
using QueuePtr = Owned<CQueue>;

// The GBK bytes of a UTF-8 text, converted independently of the library.
CString Gbk(const char* utf8) {
    iconv_t cd = iconv_open("GBK", "UTF-8");
    std::string in(utf8);
    // Twice the input is ample, since GBK needs at most two bytes for a character and never more
    // than UTF-8 does.
    std::string out(in.size() * 2, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    // iconv moves the pointers and lowers the remaining counts, so outLeft is the unused part of
    // the buffer. Two Chinese characters are 6 bytes in UTF-8: the buffer has 12, 4 are written, 8
    // are left, and 12 - 8 = 4 remain.
    out.resize(out.size() - outLeft);
    return CString(out);
}

class AttachQueueRows : public ::testing::Test {
protected:
    // Queue 3 with Wang (7), Zhao (8, suspended) and Sun (9, assigned to queue 5).
    QueuePtr queue{
        MakeQueue("/Id 3/Name Surgery`qClient`/Id 7/Name Wang`qClient`/Id 8/Name Zhao"
                  "/State 16`qClient`/Id 9/Name Sun/NextQueueId 5")};
    // Looked up anew at each call, so a test gets the object that is in the queue now, or null
    // after it was released.
    CQClient* Client(const char* id) { return queue->GetQClient(id, 0, 0); }
    // A client that joins the queue behind the attached queue's back, so it has no row.
    CQClient* AddWithoutRow(const char* record) {
        // The client is handed to the queue and not deleted by the tests. Adding it to the queue
        // directly, and not through the attached queue, is what leaves the list control without a
        // row for it.
        auto* client = new CQClient();
        client->FromString(record);
        queue->AddQClient(client, "", -1, 1);
        return client;
    }
};

TEST_F(AttachQueueRows, ConstructionMakesColumnsAndOneNumberedRowPerClient) {
    // The list control is created with new and passed to the attached queue; the tests do not
    // delete it.
    auto* list = new CListCtrl;
    CCaller::CAttachQueuePtr attach(*queue, list);
    ASSERT_EQ(list->GetColumnCount(), 4);
    EXPECT_EQ(list->GetColumnHeading(0), "Index");
    EXPECT_EQ(list->GetColumnHeading(1), "ID");
    EXPECT_EQ(list->GetColumnHeading(2), "name");
    EXPECT_EQ(list->GetColumnHeading(3), "state");
    // The state column follows from each client's record: neither flag nor next queue for 7, state
    // 16 for 8, and a next queue for 9.
    EXPECT_EQ(Rows(*list), (std::vector<Row>{{"1", "7", "Wang", Gbk("正常")},
                                             {"2", "8", "Zhao", Gbk("挂起")},
                                             {"3", "9", "Sun", Gbk("指定")}}));
    // Each row also remembers its client, which is how a selected row leads back to the client
    // object.
    EXPECT_EQ(RowClients(*list), (std::vector<CQClient*>{Client("7"), Client("8"), Client("9")}));
}

// Words when a row is added, markers when it is refreshed, in both code pages.
TEST(AttachQueueStateText, WordsWhenAddedAndMarkersWhenRefreshed) {
    struct Case {
        const char* fields;
        const char* words;  // UTF-8
        const char* markers;
    };
    // The state is read bit by bit: 48 is 16 + 32 and yields both texts, and a next queue adds the
    // third. Words are joined by commas, markers are not. 64 sets neither bit, so it counts as the
    // normal state.
    const Case cases[] = {
        {"/State 48/NextQueueId 5", "挂起,复诊,指定", "#!>"},
        {"/State 16", "挂起", "#"},
        {"/State 32", "复诊", "!"},
        {"/NextQueueId 5", "指定", ">"},
        {"/State 0", "正常", "-"},
        {"/State 64", "正常", "-"},
    };
    for (int codePage : {CP_GBK, CP_UTF8_MB}) {
        // Set before the queue and its rows are made, because the words are written when a row is
        // added.
        ScopedCodePage page(codePage);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << codePage << " " << c.fields);
            // The fields are appended to the last section of the record, so they belong to client
            // 7 and not to the queue.
            QueuePtr queue(MakeQueue(CString("/Id 3/Name Q`qClient`/Id 7/Name Wang") + c.fields));
            auto* list = new CListCtrl;
            CCaller::CAttachQueuePtr attach(*queue, list);
            EXPECT_EQ(list->GetItemText(0, 3),
                      codePage == CP_GBK ? Gbk(c.words) : CString(c.words));
            // This update carries neither a state nor a next queue, so the client keeps what it
            // had and the row is merely written again, now with markers.
            attach.UpdateClient("/Data QClientState/QClientId 7");
            EXPECT_EQ(list->GetItemText(0, 3), c.markers);
        }
    }
}

TEST_F(AttachQueueRows, UpdateClientChangesTheClientAndRefreshesOnlyItsRow) {
    auto* list = new CListCtrl;
    CCaller::CAttachQueuePtr attach(*queue, list);
    attach.UpdateClient("/Data QClientState/QClientId 7/State 32/NextQueueId 4");
    EXPECT_EQ(Client("7")->GetState(), 32u);
    EXPECT_EQ(Client("7")->GetNextQueueId(), "4");
    // State 32 gives "!" and the next queue gives ">". The other two rows still show the words
    // from when they were added, which proves that they were not rewritten.
    EXPECT_EQ(Rows(*list), (std::vector<Row>{{"1", "7", "Wang", "!>"},
                                             {"2", "8", "Zhao", Gbk("挂起")},
                                             {"3", "9", "Sun", Gbk("指定")}}));

    // A client without a row changes, and no row does.
    CQClient* late = AddWithoutRow("/Id 10/Name Late");
    attach.UpdateClient("/Data QClientState/QClientId 10/State 16");
    EXPECT_EQ(late->GetState(), 16u);
    EXPECT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(list->GetItemText(0, 3), "!>");
}

TEST_F(AttachQueueRows, AssignerDrRefillsTheNextQueuesAndRefreshesTheRow) {
    auto* list = new CListCtrl;
    CCaller::CAttachQueuePtr attach(*queue, list);
    // An entry is put in beforehand so that the check can tell replacing the list from adding to
    // it.
    Client("9")->GetAllNextQueues().Add("old");
    attach.AssignerDr("/Data pre_AssignDr/QueueId 3/QClientId 9/NextQueues 4, ,6");
    const CStringArray& next = Client("9")->GetAllNextQueues();
    // "4, ,6" has three parts, and the blank one in the middle is dropped, which leaves two
    // entries.
    ASSERT_EQ(next.GetSize(), 2);
    EXPECT_EQ(next[0], "4");
    EXPECT_EQ(next[1], "6");
    EXPECT_EQ(Rows(*list)[2], (Row{"3", "9", "Sun", ">"}));
}

// A move and a release change the queue with or without a list control; with one, the rows
// follow the queue.
TEST_F(AttachQueueRows, MoveAndReleaseChangeTheQueueWithOrWithoutAList) {
    for (bool withList : {false, true}) {
        SCOPED_TRACE(withList ? "with a list control" : "without a list control");
        // A queue of its own for each pass, since the moves and releases below change it.
        QueuePtr q(
            MakeQueue("/Id 3/Name Q`qClient`/Id 7/Name Wang`qClient`/Id 8/Name Zhao"
                      "`qClient`/Id 9/Name Sun"));
        auto* list = withList ? new CListCtrl : nullptr;
        CCaller::CAttachQueuePtr attach(*q, list);

        // Position 0 is the head: 7, 8, 9 becomes 9, 7, 8, and releasing 7 then leaves 9, 8.
        attach.MoveClient("/Data pre_MoveQClient/QClientId 9/NewPos 0");
        EXPECT_EQ(ClientIds(q->GetClientList()), (std::vector<CString>{"9", "7", "8"}));
        attach.ReleaseClient("/Data ReleaseItem/QClientId 7");
        EXPECT_EQ(ClientIds(q->GetClientList()), (std::vector<CString>{"9", "8"}));
        // An id that is not in the queue must leave the order alone and must not fail, with or
        // without a list control.
        attach.MoveClient("/Data pre_MoveQClient/QClientId 99/NewPos 0");
        attach.ReleaseClient("/Data ReleaseItem/QClientId 99");
        EXPECT_EQ(ClientIds(q->GetClientList()), (std::vector<CString>{"9", "8"}));
        if (withList) {
            // The index column is numbered again after the changes, so Sun is now row 1. The moved
            // row shows the words and not the markers, as a newly added row does.
            EXPECT_EQ(Rows(*list), (std::vector<Row>{{"1", "9", "Sun", Gbk("正常")},
                                                     {"2", "8", "Zhao", Gbk("正常")}}));
        }
    }
}

TEST_F(AttachQueueRows, MoveOfAClientWithoutARowGivesItARowAtItsNewPlace) {
    auto* list = new CListCtrl;
    CCaller::CAttachQueuePtr attach(*queue, list);
    CQClient* late = AddWithoutRow("/Id 10/Name Late");
    attach.MoveClient("/Data pre_MoveQClient/QClientId 10/NewPos 1");
    // The new row goes in at place 1, between 7 and 8, and the rows after it are renumbered so
    // that the index column runs from 1 to 4 without a gap.
    EXPECT_EQ(RowClients(*list),
              (std::vector<CQClient*>{Client("7"), late, Client("8"), Client("9")}));
    EXPECT_EQ((std::vector<CString>{list->GetItemText(0, 0), list->GetItemText(1, 0),
                                    list->GetItemText(2, 0), list->GetItemText(3, 0)}),
              (std::vector<CString>{"1", "2", "3", "4"}));
}

TEST_F(AttachQueueRows, ReleaseOfAClientWithoutARowStillReleasesIt) {
    auto* list = new CListCtrl;
    CCaller::CAttachQueuePtr attach(*queue, list);
    AddWithoutRow("/Id 10/Name Late");
    attach.ReleaseClient("/Data ReleaseItem/QClientId 10");
    // The queue is changed even though the list control has nothing to remove.
    EXPECT_EQ(queue->GetQClient("10", 0, 0), nullptr);
    EXPECT_EQ(list->GetItemCount(), 3);
}

TEST_F(AttachQueueRows, TransferClientAddsARecordForThisQueueOnly) {
    struct Case {
        const char* event;
        bool adds;
    };
    // A client is added only if the event names this queue, brings a record, that record has an
    // id, and the event's client is not in the queue already. Each of the last four cases breaks
    // one of these conditions.
    const Case cases[] = {
        {"/Data TransferItem/NewQueueId 3/QClientId 30`Queue`/Id 30/Name New", true},
        {"/Data TransferItem/NewQueueId 5/QClientId 30`Queue`/Id 30/Name New", false},
        {"/Data TransferItem/NewQueueId 3/QClientId 30", false},
        {"/Data TransferItem/NewQueueId 3/QClientId 7`Queue`/Id 30/Name New", false},
        {"/Data TransferItem/NewQueueId 3/QClientId 30`Queue`/Name NoId", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        QueuePtr q(MakeQueue("/Id 3/Name Q`qClient`/Id 7/Name Wang"));
        auto* list = new CListCtrl;
        CCaller::CAttachQueuePtr attach(*q, list);
        // A text the host wrote into a row whose place does not change stays: an add at the
        // tail writes only the new row, and a transfer that adds nothing writes none.
        list->SetItemText(0, 0, "stale");
        attach.TransferClient(c.event);
        if (c.adds) {
            EXPECT_EQ(Rows(*list), (std::vector<Row>{{"stale", "7", "Wang", Gbk("正常")},
                                                     {"2", "30", "New", Gbk("正常")}}));
            EXPECT_EQ(RowClients(*list)[1], q->GetQClient("30", 0, 0));
        } else {
            EXPECT_EQ(Rows(*list), (std::vector<Row>{{"stale", "7", "Wang", Gbk("正常")}}));
            EXPECT_EQ(q->GetCount(1), 1u);
        }
    }
}

TEST_F(AttachQueueRows, SelectionReadsAndClearsOnlyTheSelectedBit) {
    auto* list = new CListCtrl;
    CCaller::CAttachQueuePtr attach(*queue, list);
    EXPECT_EQ(attach.GetCurSel(), nullptr);
    // Two rows are selected, and the first also has the focus. GetCurSel returns the upper one,
    // row 1, which is client 8.
    list->SetItemState(1, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    list->SetItemState(2, LVIS_SELECTED, LVIS_SELECTED);
    EXPECT_EQ(attach.GetCurSel(), Client("8"));
    attach.ClearSelect();
    // Row 2 was selected too, so a null result shows that every selected row was cleared and not
    // just the current one.
    EXPECT_EQ(attach.GetCurSel(), nullptr);
    EXPECT_EQ(list->GetItemState(1, LVIS_SELECTED | LVIS_FOCUSED), LVIS_FOCUSED);
}

TEST_F(AttachQueueRows, WithoutAListControlTheHostOperationsDoNothing) {
    CCaller::CAttachQueuePtr attach(*queue, nullptr);
    attach.ClearSelect();
    attach.AdjustColumn(CRect(0, 0, 600, 400));
    EXPECT_EQ(attach.GetCurSel(), nullptr);
    EXPECT_EQ(attach.GetList(), nullptr);
}

// A list control whose client area is narrower than its window (a border on each side).
class BorderedList : public CListCtrl {
public:
    explicit BorderedList(int border) : m_border(border) {}
    BOOL MoveWindow(int x, int y, int width, int height, BOOL repaint) override {
        BOOL result = CListCtrl::MoveWindow(x, y, width, height, repaint);
        // This has to follow the base call, because MoveWindow sets the client area to the full
        // window size and would undo a size set earlier.
        SetClientSize(width - 2 * m_border, height - 2 * m_border);
        return result;
    }

private:
    int m_border;
};

TEST_F(AttachQueueRows, AdjustColumnPlacesTheControlAndFitsTheColumnsToItsClientArea) {
    struct Case {
        int width;
        int border;
        std::vector<int> widths;
    };
    // The first two columns are each a sixth of the client width, rounded down, and the four
    // together make six times that. 606 / 6 = 101 fills all 606 pixels, while 601 / 6 = 100 uses
    // 600 and leaves one over. A width of 610 with a border of 5 has a client area of 610 - 2 * 5
    // = 600, hence the same columns as the first case.
    const Case cases[] = {
        {600, 0, {100, 100, 112, 288}},
        {601, 0, {100, 100, 112, 288}},
        {606, 0, {101, 101, 113, 291}},
        {610, 5, {100, 100, 112, 288}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        auto* list = new BorderedList(c.border);
        CCaller::CAttachQueuePtr attach(*queue, list);
        const CRect rect(10, 20, 10 + c.width, 320);
        attach.AdjustColumn(rect);
        CRect placed;
        list->GetWindowRect(&placed);
        EXPECT_EQ(placed, rect);
        EXPECT_EQ((std::vector<int>{list->GetColumnWidth(0), list->GetColumnWidth(1),
                                    list->GetColumnWidth(2), list->GetColumnWidth(3)}),
                  c.widths);
    }
}

}  // namespace
