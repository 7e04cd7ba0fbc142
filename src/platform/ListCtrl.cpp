/*
 * Keeps the list as a vector of columns and a vector of rows, each row with its own cells, data,
 * image and state. A row may have fewer cells than there are columns: writing a text grows them,
 * and reading past them gives an empty text. Indexes are plain positions, so inserting or deleting
 * a row shifts the rows after it.
 */
#include "platform/ListCtrl.h"

#include <algorithm>

namespace {

// Bits outside mask stay as they were: old 3, state 0 and mask 2 give 1.
UINT MergeState(UINT old, UINT state, UINT mask) {
    return (old & ~mask) | (state & mask);
}

}  // namespace

int CListCtrl::InsertColumn(int column, const char* heading, int format, int width,
                            int /*subItem*/) {
    if (column < 0) {
        return -1;
    }
    // An index past the end is brought back to it, so with 2 columns an index of 9 appends at 2.
    const int at = std::min(column, GetColumnCount());
    m_columns.insert(m_columns.begin() + at, Column{heading, format, width > 0 ? width : 0});
    // The cells of the columns after the new one move with their columns.
    for (Row& row : m_rows) {
        // A row whose cells end before the new column needs no new cell, as GetItemText already
        // reads a missing one as empty.
        if (at < static_cast<int>(row.cells.size())) {
            row.cells.insert(row.cells.begin() + at, CString());
        }
    }
    return at;
}

int CListCtrl::GetColumnCount() const {
    return static_cast<int>(m_columns.size());
}

CString CListCtrl::GetColumnHeading(int column) const {
    return HasColumn(column) ? m_columns[column].heading : CString();
}

int CListCtrl::GetColumnFormat(int column) const {
    return HasColumn(column) ? m_columns[column].format : -1;
}

BOOL CListCtrl::SetColumnWidth(int column, int width) {
    if (!HasColumn(column)) {
        return FALSE;
    }
    m_columns[column].width = width > 0 ? width : 0;
    return TRUE;
}

int CListCtrl::GetColumnWidth(int column) const {
    return HasColumn(column) ? m_columns[column].width : 0;
}

int CListCtrl::GetItemCount() const {
    return static_cast<int>(m_rows.size());
}

void CListCtrl::SetItemCount(int count) {
    if (count > 0) {
        m_rows.reserve(static_cast<size_t>(count));
    }
}

int CListCtrl::InsertItem(int item, const char* text, int image) {
    if (item < 0) {
        return -1;
    }
    const int at = std::min(item, GetItemCount());
    Row row;
    // Room for a cell per column, so that filling the row's cells allocates once.
    row.cells.reserve(std::max<size_t>(1, m_columns.size()));
    row.cells.emplace_back(text);
    row.image = image;
    m_rows.insert(m_rows.begin() + at, std::move(row));
    return at;
}

BOOL CListCtrl::DeleteItem(int item) {
    if (!HasRow(item)) {
        return FALSE;
    }
    m_rows.erase(m_rows.begin() + item);
    return TRUE;
}

BOOL CListCtrl::DeleteAllItems() {
    m_rows.clear();
    return TRUE;
}

BOOL CListCtrl::SetItemText(int item, int subItem, const char* text) {
    if (!HasRow(item) || !HasCell(subItem)) {
        return FALSE;
    }
    std::vector<CString>& cells = m_rows[item].cells;
    // Cells between the old end and subItem come in empty: writing cell 3 of a row with 1 cell
    // leaves cells 1 and 2 blank.
    if (subItem >= static_cast<int>(cells.size())) {
        cells.resize(subItem + 1);
    }
    cells[subItem] = text;
    return TRUE;
}

CString CListCtrl::GetItemText(int item, int subItem) const {
    if (!HasRow(item) || subItem < 0) {
        return CString();
    }
    const std::vector<CString>& cells = m_rows[item].cells;
    return subItem < static_cast<int>(cells.size()) ? cells[subItem] : CString();
}

BOOL CListCtrl::SetItemData(int item, DWORD_PTR data) {
    if (!HasRow(item)) {
        return FALSE;
    }
    m_rows[item].data = data;
    return TRUE;
}

DWORD_PTR CListCtrl::GetItemData(int item) const {
    return HasRow(item) ? m_rows[item].data : 0;
}

BOOL CListCtrl::SetItem(int item, int subItem, UINT mask, const char* text, int image, UINT state,
                        UINT stateMask, LPARAM lParam) {
    // The indexes are tested before any change, so a refused call leaves the row as it was. Data
    // belongs to the row and not to a cell, hence subItem 0 for LVIF_PARAM.
    if (!HasRow(item) || !HasCell(subItem) || ((mask & LVIF_PARAM) != 0 && subItem != 0)) {
        return FALSE;
    }
    if ((mask & LVIF_TEXT) != 0) {
        SetItemText(item, subItem, text);
    }
    Row& row = m_rows[item];
    if ((mask & LVIF_IMAGE) != 0) {
        row.image = image;
    }
    if ((mask & LVIF_PARAM) != 0) {
        row.data = static_cast<DWORD_PTR>(lParam);
    }
    if ((mask & LVIF_STATE) != 0) {
        row.state = MergeState(row.state, state, stateMask);
    }
    return TRUE;
}

UINT CListCtrl::GetItemState(int item, UINT mask) const {
    return HasRow(item) ? m_rows[item].state & mask : 0;
}

BOOL CListCtrl::SetItemState(int item, UINT state, UINT mask) {
    if (item == -1) {
        for (Row& row : m_rows) {
            row.state = MergeState(row.state, state, mask);
        }
        return TRUE;
    }
    // SetItem checks the row, so an index below -1 or past the last row gives FALSE.
    return SetItem(item, 0, LVIF_STATE, nullptr, 0, state, mask, 0);
}

int CListCtrl::GetNextItem(int start, int flags) const {
    // Returning here also keeps start + 1 below from overflowing.
    if (start >= GetItemCount()) {
        return -1;
    }
    UINT wanted = 0;
    if ((flags & LVNI_SELECTED) != 0) {
        wanted |= LVIS_SELECTED;
    }
    if ((flags & LVNI_FOCUSED) != 0) {
        wanted |= LVIS_FOCUSED;
    }
    // The row at start is not looked at, so passing each result back as start walks through the
    // matches. Without flags wanted is 0 and every row matches.
    for (int item = std::max(start + 1, 0); item < GetItemCount(); ++item) {
        if ((m_rows[item].state & wanted) == wanted) {
            return item;
        }
    }
    return -1;
}

BOOL CListCtrl::DestroyWindow() {
    // The rows and columns are emptied before the base call, whatever that call returns.
    m_rows.clear();
    m_columns.clear();
    return CWnd::DestroyWindow();
}
