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
// the queue's order; each row's item data is the CQClient it shows (never owned by the row), and
// column 0 its 1-based number.
//
// Cost: every operation writes only the rows whose place changes, each once: attaching a queue of
// n clients makes n rows (O(n)); an add at the tail writes one row; a release writes the rows
// below the released one; a move writes the new row and those between its old and new places.
// The rows are kept numbered by these operations alone: a row whose number a host writes itself
// keeps that text until an operation moves it. A client's row is found at its place in the
// queue (a walk of the queue up to it; the tail at once), or, when the row there shows another
// client, by a scan from the top.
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
    // changes also without a list control). An event about a client the queue does not hold, or
    // a transfer that adds no client, changes no row.
    void UpdateClient(const CString& event);
    void AssignerDr(const CString& event);
    void MoveClient(const CString& event);
    void ReleaseClient(const CString& event);
    void TransferClient(const CString& event);

    // Gives client to the queue at its tail (the queue takes it over; flag is the queue's own
    // argument) and adds its row.
    void AddQClient(CQClient* client, int flag);
    // Deletes the row of the queue's client with that id, if it has one, then has the queue
    // release that id (the queue decides whether it holds it) and numbers the rows below anew.
    // The row goes first, so that no row ever shows a disposed client.
    void ReleaseQClient(const CString& clientId);

protected:
    // Inserts the client's row at its place in the queue and numbers the rows below it anew;
    // nothing without a list control, for a null client or one the queue does not hold.
    void AddClientToList(CQClient* client);
    void UpdateClientInList(CQClient* client);
    // Numbers the rows fromRow to toRow (-1: the last) by their places. REQUIRES nothing of the
    // range: rows outside the list are skipped; without a list control nothing happens.
    void UpdateOrder(int fromRow = 0, int toRow = -1);
    // The row that shows client: -1 when none does, for a null client and without a list control.
    int FindRow(CQClient* client) const;

private:
    // Inserts a row for client before row pos (past the last row: appended) with all four cells
    // and its item data; returns its row, -1 when the control refused it. REQUIRES a list control.
    int InsertRow(CQClient* client, int pos);
    // The client's index in the queue (the tail without a walk); -1 when the queue lacks it.
    int QueuePosition(CQClient* client) const;

private:
    CQueue* m_queue;
    std::shared_ptr<CListCtrl> m_list;
};
