/*
 * Repeats changes made to a list control on a table of UTF-8 strings, so that headings and rows
 * can be read without asking the control. For inserts, single deletions and text changes, the base
 * call's result decides whether the mirror follows. New texts of existing rows pass through
 * SetCell, and InStep compares both sides afterwards.
 */
#include "MirroredList.h"

namespace {

std::string Utf8(const char* text) {
    return ToUtf8(CString(text != nullptr ? text : "")).GetString();
}

}  // namespace

int CMirroredList::InsertColumn(int column, const char* heading, int format, int width,
                                int subItem) {
    const int index = CListCtrl::InsertColumn(column, heading, format, width, subItem);
    if (index >= 0) {
        m_headings.insert(m_headings.begin() + index, Utf8(heading));
        for (Row& row : m_rows) {
            // A row may hold fewer cells than there are columns. Inserting at 1 turns {x, y} into
            // {x, "", y}; inserting at 2 leaves that row alone, as it has nothing to shift.
            if (index < static_cast<int>(row.size())) {
                row.insert(row.begin() + index, std::string());
            }
        }
    }
    return index;
}

int CMirroredList::InsertItem(int item, const char* text, int image) {
    const int index = CListCtrl::InsertItem(item, text, image);
    if (index >= 0) {
        // At least one cell, so that row[0] exists even before the first column is inserted.
        Row row(m_headings.empty() ? 1 : m_headings.size());
        row[0] = Utf8(text);
        m_rows.insert(m_rows.begin() + index, row);
    }
    return index;
}

BOOL CMirroredList::DeleteItem(int item) {
    const BOOL deleted = CListCtrl::DeleteItem(item);
    if (deleted) {
        m_rows.erase(m_rows.begin() + item);
    }
    return deleted;
}

BOOL CMirroredList::DeleteAllItems() {
    const BOOL deleted = CListCtrl::DeleteAllItems();
    m_rows.clear();
    return deleted;
}

BOOL CMirroredList::SetItemText(int item, int subItem, const char* text) {
    const BOOL set = CListCtrl::SetItemText(item, subItem, text);
    if (set) {
        SetCell(item, subItem, text);
    }
    return set;
}

BOOL CMirroredList::SetItem(int item, int subItem, UINT mask, const char* text, int image,
                            UINT state, UINT stateMask, LPARAM lParam) {
    const BOOL set = CListCtrl::SetItem(item, subItem, mask, text, image, state, stateMask, lParam);
    // Without LVIF_TEXT the text argument carries no new text, so the mirrored cell must stay.
    if (set && (mask & LVIF_TEXT) != 0) {
        SetCell(item, subItem, text);
    }
    return set;
}

BOOL CMirroredList::DestroyWindow() {
    m_rows.clear();
    m_headings.clear();
    return CListCtrl::DestroyWindow();
}

void CMirroredList::SetCell(int item, int subItem, const char* text) {
    Row& row = m_rows[static_cast<size_t>(item)];
    // Grows the row with empty cells up to the one being set: a row of one cell becomes four cells
    // for subItem 3.
    if (static_cast<int>(row.size()) <= subItem) {
        row.resize(static_cast<size_t>(subItem) + 1);
    }
    row[static_cast<size_t>(subItem)] = Utf8(text);
}

bool CMirroredList::InStep() const {
    // Equal counts are needed first, as the loop indexes m_rows by the control's row numbers.
    if (static_cast<int>(m_rows.size()) != GetItemCount()) {
        return false;
    }
    for (int item = 0; item < GetItemCount(); ++item) {
        const Row& row = m_rows[static_cast<size_t>(item)];
        for (int column = 0; column < static_cast<int>(row.size()); ++column) {
            if (row[static_cast<size_t>(column)] != Utf8(GetItemText(item, column))) {
                return false;
            }
        }
    }
    return true;
}
