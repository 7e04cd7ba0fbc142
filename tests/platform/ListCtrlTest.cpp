// CListCtrl: columns, rows and their cells, item data, state bits and selection.
#include <gtest/gtest.h>

#include <vector>

#include "platform/ListCtrl.h"

namespace {

// Every row's cells of the first three columns, joined with "|", with its item data.
std::vector<std::string> Rows(const CListCtrl& list) {
    // Row 1 of the fixture reads "1|id1||11": index, ID, an empty name, then the item data after
    // the last bar.
    std::vector<std::string> rows;
    for (int i = 0; i < list.GetItemCount(); ++i) {
        std::string row;
        for (int c = 0; c < 3; ++c) {
            row += list.GetItemText(i, c).Str() + "|";
        }
        rows.push_back(row + std::to_string(list.GetItemData(i)));
    }
    return rows;
}

// Each test starts with three columns and four rows. Row i holds its index as text, "id" with the
// index, an empty name and the item data 10 + i, so a row can be recognised after it has moved.
class ListCtrlTest : public testing::Test {
protected:
    void SetUp() override {
        list.InsertColumn(0, "Index");
        list.InsertColumn(1, "ID", LVCFMT_RIGHT, 40);
        list.InsertColumn(2, "name");
        for (int i = 0; i < 4; ++i) {
            const std::string index = std::to_string(i);
            ASSERT_EQ(list.InsertItem(i, index.c_str()), i);
            list.SetItemText(i, 1, ("id" + index).c_str());
            list.SetItemData(i, 10 + i);
        }
    }
    CListCtrl list;
};

TEST_F(ListCtrlTest, KeepsColumnsInOrder) {
    // Index 9 is past the three columns, so the new column is appended at index 3.
    list.InsertColumn(9, "state");
    // Moves ID to index 2, name to 3 and state to 4; the format and width of ID are therefore read
    // at index 2 below.
    list.InsertColumn(1, "first");
    std::vector<std::string> headings;
    for (int c = 0; c < list.GetColumnCount(); ++c) {
        headings.push_back(list.GetColumnHeading(c).Str());
    }
    EXPECT_EQ(headings, (std::vector<std::string>{"Index", "first", "ID", "name", "state"}));
    EXPECT_EQ(list.GetColumnFormat(2), LVCFMT_RIGHT);
    EXPECT_EQ(list.GetColumnWidth(2), 40);
    EXPECT_EQ(list.GetColumnWidth(0), 0);
    EXPECT_EQ(list.SetColumnWidth(3, 120), TRUE);
    EXPECT_EQ(list.GetColumnWidth(3), 120);
    // The five columns have indexes 0 to 4, so 5 is the first one missing.
    EXPECT_EQ(list.SetColumnWidth(5, 10), FALSE);
    EXPECT_EQ(list.GetColumnWidth(5), 0);
    // A negative index is refused, while one past the end is brought down to the end.
    EXPECT_EQ(list.InsertColumn(-1, "bad"), -1);
    // The cells stay with their columns.
    EXPECT_EQ(list.GetItemText(2, 2), "id2");
    EXPECT_EQ(list.GetItemText(2, 1), "");
}

TEST_F(ListCtrlTest, InsertsAndDeletesRows) {
    EXPECT_EQ(list.InsertItem(1, "new"), 1);
    // Five rows exist by now, so 99 becomes index 5.
    EXPECT_EQ(list.InsertItem(99, "last"), 5);
    EXPECT_EQ(list.InsertItem(-1, "bad"), -1);
    // An inserted row has empty cells and item data 0, and the rows below it keep their own data:
    // "1" moves to index 2 still with 11.
    EXPECT_EQ(Rows(list), (std::vector<std::string>{"0|id0||10", "new|||0", "1|id1||11",
                                                    "2|id2||12", "3|id3||13", "last|||0"}));
    EXPECT_EQ(list.DeleteItem(0), TRUE);
    // Five rows are left after the first deletion, so index 4 is "last"; the same index then names
    // no row and the next call fails.
    EXPECT_EQ(list.DeleteItem(4), TRUE);
    EXPECT_EQ(list.DeleteItem(4), FALSE);
    EXPECT_EQ(Rows(list),
              (std::vector<std::string>{"new|||0", "1|id1||11", "2|id2||12", "3|id3||13"}));
    EXPECT_EQ(list.DeleteAllItems(), TRUE);
    EXPECT_EQ(list.GetItemCount(), 0);
}

// Room for rows is only a hint: no row appears or goes, whatever the count.
TEST_F(ListCtrlTest, SetItemCountAddsAndRemovesNoRow) {
    const std::vector<std::string> before = Rows(list);
    // The fixture has four rows, so these counts lie above, at zero, below and under zero.
    for (int count : {1000, 0, 2, -5}) {
        list.SetItemCount(count);
        EXPECT_EQ(Rows(list), before);
    }
    list.SetItemCount(10);
    // The new row lands at index 4, right after the existing rows, and not at the hinted count of
    // 10.
    EXPECT_EQ(list.InsertItem(99, "last"), 4);
    EXPECT_EQ(list.GetItemText(4, 0), "last");
}

TEST_F(ListCtrlTest, OperationsOnMissingRowsOrColumnsChangeNothing) {
    EXPECT_EQ(list.SetItemText(4, 0, "x"), FALSE);
    EXPECT_EQ(list.SetItemText(0, 3, "x"), FALSE);
    EXPECT_EQ(list.SetItemText(0, -1, "x"), FALSE);
    EXPECT_EQ(list.SetItemData(-1, 5), FALSE);
    EXPECT_EQ(list.SetItemState(4, LVIS_SELECTED, LVIS_SELECTED), FALSE);
    // Item data belongs to column 0: nothing of a refused SetItem is applied.
    EXPECT_EQ(list.SetItem(1, 1, LVIF_PARAM | LVIF_TEXT, "x", 0, 0, 0, 99), FALSE);
    EXPECT_EQ(Rows(list),
              (std::vector<std::string>{"0|id0||10", "1|id1||11", "2|id2||12", "3|id3||13"}));
    EXPECT_EQ(list.GetItemText(9, 0), "");
    // 0 is also the data of a row that never had any set, so it doesn't tell a missing row from
    // such a one.
    EXPECT_EQ(list.GetItemData(9), 0u);
    EXPECT_EQ(list.GetItemState(9, LVIS_SELECTED), 0u);
}

TEST_F(ListCtrlTest, SetItemAppliesOnlyTheMaskedMembers) {
    // Sets the focus first, so that the later changes to the selected bit can be seen to leave it
    // alone.
    list.SetItemState(1, LVIS_FOCUSED, LVIS_FOCUSED);
    // The mask holds LVIF_PARAM alone, so only the 77 is taken; the first cell still reads "1"
    // afterwards.
    EXPECT_EQ(list.SetItem(1, 0, LVIF_PARAM, "ignored", 0, LVIS_SELECTED, LVIS_SELECTED, 77), TRUE);
    EXPECT_EQ(list.SetItem(1, 2, LVIF_TEXT, "Wang", 0, 0, 0, 0), TRUE);
    // The null text does no harm here because the mask has no LVIF_TEXT.
    EXPECT_EQ(list.SetItem(1, 0, LVIF_STATE, nullptr, 0, LVIS_SELECTED, LVIS_SELECTED, 0), TRUE);
    EXPECT_EQ(Rows(list)[1], "1|id1|Wang|77");
    EXPECT_EQ(list.GetItemState(1, LVIS_SELECTED | LVIS_FOCUSED), LVIS_SELECTED | LVIS_FOCUSED);

    // Only the bits of the state mask change.
    list.SetItem(1, 0, LVIF_STATE, nullptr, 0, 0, LVIS_SELECTED, 0);
    EXPECT_EQ(list.GetItemState(1, LVIS_SELECTED | LVIS_FOCUSED), LVIS_FOCUSED);
}

TEST_F(ListCtrlTest, FindsSelectedRowsFromAStart) {
    // A start of -1 searches from the first row. Otherwise the search begins after the start row,
    // which is why starting at 1 finds 3 below and not 1 again.
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), -1);
    list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
    list.SetItemState(3, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 1);
    EXPECT_EQ(list.GetNextItem(1, LVNI_SELECTED), 3);
    EXPECT_EQ(list.GetNextItem(3, LVNI_SELECTED), -1);
    // A row must have every state asked for: row 1 is selected but not focused, so row 3 is the
    // answer.
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED | LVNI_FOCUSED), 3);
    // LVNI_ALL sets no condition on the state and simply gives the next row, or -1 after the last.
    EXPECT_EQ(list.GetNextItem(-1, LVNI_ALL), 0);
    EXPECT_EQ(list.GetNextItem(2, LVNI_ALL), 3);
    EXPECT_EQ(list.GetNextItem(3, LVNI_ALL), -1);

    // The selection moves up with its row when a row above it is deleted.
    list.DeleteItem(0);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 0);
    EXPECT_EQ(list.GetItemData(0), 11u);

    // Index -1 applies the change to all rows. The mask names only the selected bit, so the focus
    // of the former row 3, now row 2, stays.
    list.SetItemState(-1, 0, LVIS_SELECTED);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), -1);
    EXPECT_EQ(list.GetItemState(2, LVIS_FOCUSED), LVIS_FOCUSED);
}

TEST_F(ListCtrlTest, DestroyingTheWindowEmptiesIt) {
    // Shown first, so that being invisible afterwards is an effect of DestroyWindow.
    list.ShowWindow(SW_SHOW);
    EXPECT_EQ(list.DestroyWindow(), TRUE);
    EXPECT_EQ(list.GetItemCount(), 0);
    EXPECT_EQ(list.GetColumnCount(), 0);
    EXPECT_EQ(list.IsWindowDestroyed(), TRUE);
    EXPECT_EQ(list.IsWindowVisible(), FALSE);
    EXPECT_EQ(list.DestroyWindow(), FALSE);
}

}  // namespace
