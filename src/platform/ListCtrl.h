// CListCtrl: a complete in-memory list view (report style): columns, rows of cell texts, and per
// row an item data value and state bits.
//
// Its operations are virtual so that a host can mirror the rows into its own toolkit (a Qt model,
// a GTK list store, a terminal table): override, call the base, then update the mirror. Row and
// column indexes are 0-based; an operation on an index that does not exist fails (FALSE, -1 or an
// empty text) and changes nothing.
#pragma once

#include <vector>

#include "platform/CString.h"
#include "platform/Wnd.h"

constexpr int LVCFMT_LEFT = 0x0000;
constexpr int LVCFMT_RIGHT = 0x0001;
constexpr int LVCFMT_CENTER = 0x0002;

constexpr UINT LVIF_TEXT = 0x0001;
constexpr UINT LVIF_IMAGE = 0x0002;
constexpr UINT LVIF_PARAM = 0x0004;
constexpr UINT LVIF_STATE = 0x0008;

constexpr UINT LVIS_FOCUSED = 0x0001;
constexpr UINT LVIS_SELECTED = 0x0002;

constexpr int LVNI_ALL = 0x0000;
constexpr int LVNI_FOCUSED = 0x0001;
constexpr int LVNI_SELECTED = 0x0002;

class CListCtrl : public CWnd {
public:
    CListCtrl() = default;
    ~CListCtrl() override = default;

    // Inserts a column before index (past the end appends); width -1 means "not set" (0).
    // Returns the new column's index, -1 on a negative index.
    virtual int InsertColumn(int column, const char* heading, int format = LVCFMT_LEFT,
                             int width = -1, int subItem = -1);
    virtual int GetColumnCount() const;
    virtual CString GetColumnHeading(int column) const;
    virtual int GetColumnFormat(int column) const;
    virtual BOOL SetColumnWidth(int column, int width);
    // 0 for a column that does not exist.
    virtual int GetColumnWidth(int column) const;

    virtual int GetItemCount() const;
    // Makes room for count rows in all, so that adding that many allocates the row table once;
    // adds no row (a hint, as for a Windows list view). A count below the present one does
    // nothing.
    virtual void SetItemCount(int count);
    // Inserts a row before item (past the last row appends) with its first-column text; returns
    // the new row's index, -1 on a negative index.
    virtual int InsertItem(int item, const char* text, int image = 0);
    virtual BOOL DeleteItem(int item);
    virtual BOOL DeleteAllItems();

    virtual BOOL SetItemText(int item, int subItem, const char* text);
    virtual CString GetItemText(int item, int subItem) const;
    virtual BOOL SetItemData(int item, DWORD_PTR data);
    // 0 for a row that does not exist.
    virtual DWORD_PTR GetItemData(int item) const;
    // Sets the members named by mask: LVIF_TEXT (text of subItem), LVIF_IMAGE, LVIF_PARAM (item
    // data, subItem 0 only), LVIF_STATE (the bits of stateMask take those of state).
    virtual BOOL SetItem(int item, int subItem, UINT mask, const char* text, int image, UINT state,
                         UINT stateMask, LPARAM lParam);
    virtual UINT GetItemState(int item, UINT mask) const;
    // The bits of mask take those of state; item -1 changes every row (SetItemState(-1, 0,
    // LVIS_SELECTED) clears the selection).
    virtual BOOL SetItemState(int item, UINT state, UINT mask);
    // The first row after start (-1: from the top) whose state has every bit of flags
    // (LVNI_ALL: any row); -1 when there is none.
    virtual int GetNextItem(int start, int flags) const;

    // Destroying the window also empties the rows and columns.
    BOOL DestroyWindow() override;

private:
    struct Column {
        CString heading;
        int format;
        int width;
    };
    struct Row {
        std::vector<CString> cells;
        DWORD_PTR data = 0;
        UINT state = 0;
        int image = 0;
    };
    bool HasRow(int item) const { return item >= 0 && item < static_cast<int>(m_rows.size()); }
    bool HasColumn(int column) const {
        return column >= 0 && column < static_cast<int>(m_columns.size());
    }
    // Column 0 holds the row's own text even before any column is inserted.
    bool HasCell(int subItem) const { return subItem == 0 || HasColumn(subItem); }

    std::vector<Column> m_columns;
    std::vector<Row> m_rows;
};
