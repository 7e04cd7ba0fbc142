// CCaller::CAttachQueuePtr: one queue that the caller serves, bound to an optional list control
// of the host that mirrors the queue's waiting clients in its rows.
//
// Ownership: the queue is not owned (the caller's queue list owns it). The list control is owned
// from construction or assignment on, shared by every copy of the attached queue: the control's
// window is destroyed and the control deleted when its last owner lets it go (Release, the
// destructor, or an assignment that replaces it). Copies and their source may be destroyed and
// released in any order.
//
// A host gives one of the caller's attached queues a list control by assigning to it an attached
// queue that it constructed over the same queue with its control:
//
//   CCaller::CAttachQueuePtr withList(*queue, new MyListCtrl);   // fills the rows
//   *caller->GetAttachPtr(queue->GetId()) = withList;            // the caller's copy shares it
//
// Rows: four columns "Index", "ID", "name", "state"; one row per client that the queue shows, in
// the queue's order; each row's item data is the CQClient it shows (never owned by the row).
#pragma once

#include <memory>

#include "caller/Caller.h"
#include "platform/ListCtrl.h"

class CCaller::CAttachQueuePtr {
public:
    // Takes over list (may be null: no list control; the caller's own attached queues have
    // none). With a list control, adds the four columns and one row per client of the queue.
    CAttachQueuePtr(CQueue& queue, CListCtrl* list);
    CAttachQueuePtr(const CAttachQueuePtr& other);
    CAttachQueuePtr& operator=(const CAttachQueuePtr& other);
    virtual ~CAttachQueuePtr();

    // Lets go of the list control (destroying it when this was its last owner) and deletes this
    // attached queue. Returns 0. REQUIRES: the object was made with new.
    virtual int Release();

    CQueue& GetQueue() const { return *m_queue; }
    // The list control, or null.
    CListCtrl* GetList() const { return m_list.get(); }

    // For the host; each does nothing without a list control.
    void ClearSelect();
    CQClient* GetCurSel();
    void AdjustColumn(const CRect& rect);

    // Server events about one client of the queue, applied to the queue and the rows (the queue
    // changes also without a list control).
    void UpdateClient(const CString& event);
    void AssignerDr(const CString& event);
    void MoveClient(const CString& event);
    void ReleaseClient(const CString& event);
    void TransferClient(const CString& event);

    // Gives client to the queue (which takes it over; flag is the queue's own argument) and adds
    // its row.
    void AddQClient(CQClient* client, int flag);
    // Deletes the row of the queue's client with that id, if it has one, then has the queue
    // release that id (the queue decides whether it holds it) and renumbers the rows. The row
    // goes first, so that no row ever shows a disposed client.
    void ReleaseQClient(const CString& clientId);

protected:
    void AddClientToList(CQClient* client);
    void UpdateClientInList(CQClient* client);
    void UpdateOrder();
    // The first row that shows client; -1 when none does, for a null client and without a list
    // control.
    int FindRow(CQClient* client) const;

private:
    CQueue* m_queue;
    std::shared_ptr<CListCtrl> m_list;
};
