// Readers that turn the library's lists and list controls into plain vectors for assertions,
// and a list control that tells when it is destroyed.
#pragma once

#include <vector>

#include "varnet.h"

// The ids of the clients (CQClient pointers) of a list, in order.
inline std::vector<CString> ClientIds(const CPtrList& clients) {
    std::vector<CString> ids;
    for (POSITION pos = clients.GetHeadPosition(); pos != nullptr;) {
        ids.push_back(static_cast<CQClient*>(clients.GetNext(pos))->GetId(0));
    }
    return ids;
}

// Every row of a list control as its four cell texts.
inline std::vector<std::vector<CString>> Rows(const CListCtrl& list) {
    std::vector<std::vector<CString>> rows;
    for (int row = 0; row < list.GetItemCount(); ++row) {
        rows.push_back({list.GetItemText(row, 0), list.GetItemText(row, 1),
                        list.GetItemText(row, 2), list.GetItemText(row, 3)});
    }
    return rows;
}

// The clients that the rows of a list control show (their item data), top to bottom.
inline std::vector<CQClient*> RowClients(const CListCtrl& list) {
    std::vector<CQClient*> clients;
    for (int row = 0; row < list.GetItemCount(); ++row) {
        clients.push_back(reinterpret_cast<CQClient*>(list.GetItemData(row)));
    }
    return clients;
}

// Creates a queue from its record text; released by the caller of this function.
inline CQueue* MakeQueue(const CString& record) {
    auto* queue = new CQueue(nullptr);
    queue->FromString(record);
    return queue;
}

class WatchedList : public CListCtrl {
public:
    explicit WatchedList(bool* destroyed) : m_destroyed(destroyed) {}
    ~WatchedList() override { *m_destroyed = true; }

private:
    bool* m_destroyed;
};
