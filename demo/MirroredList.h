// CMirroredList: a list control whose rows are mirrored, as they change, into a table of UTF-8
// texts that the terminal shows, the way a host mirrors rows into its toolkit's model. Every
// change goes to the base control first, so the mirror holds exactly what the base accepted.
#pragma once

#include <string>
#include <vector>

#include "varnet.h"

class CMirroredList : public CListCtrl {
public:
    using Row = std::vector<std::string>;

    int InsertColumn(int column, const char* heading, int format = LVCFMT_LEFT, int width = -1,
                     int subItem = -1) override;
    int InsertItem(int item, const char* text, int image = 0) override;
    BOOL DeleteItem(int item) override;
    BOOL DeleteAllItems() override;
    BOOL SetItemText(int item, int subItem, const char* text) override;
    BOOL SetItem(int item, int subItem, UINT mask, const char* text, int image, UINT state,
                 UINT stateMask, LPARAM lParam) override;
    BOOL DestroyWindow() override;

    const Row& Headings() const { return m_headings; }
    const std::vector<Row>& Rows() const { return m_rows; }
    // Whether the mirror shows what the base control holds, cell for cell.
    bool InStep() const;

private:
    void SetCell(int item, int subItem, const char* text);

    Row m_headings;
    std::vector<Row> m_rows;
};
