// CQueue: one queue with its waiting clients in queue order.
//
// Record text: "/Id", "/Name", "/ShowName" (empty: the name), "/State", "/MaxClients",
// "/MinClients", then zero or more client records (CQClient.h), each introduced by the marker
// "`qClient`". The queue's own fields are read only from the text before the first marker, so a
// client's "/Id" is never taken for the queue's. The queue owns its client records: it disposes
// of them when they leave it and when it is released. A queue is created with new and disposed of
// with Release, never with delete.
#pragma once

#include "platform/CString.h"
#include "platform/PtrList.h"
#include "platform/Wnd.h"

class CQClient;

class CQueue {
public:
    // The window is kept for the host; the library passes null.
    explicit CQueue(HWND window = nullptr);

    // Inserts client at pos (-1 or past the end: the tail) and takes it over. The text and the
    // flag are not used here.
    virtual void AddQClient(CQClient* client, const CString& text, int pos, int flag);
    // Removes the first client with that id and disposes of it; nothing when there is none.
    virtual void ReleaseQClient(CString id, int flag, const CString& text);
    // Moves the first client with that id to index pos of the list (-1 or past the end: the tail).
    virtual void MoveQClient(CString id, int pos, const CString& text);
    // Disposes of the queue and its clients.
    virtual void Release();
    // The first client with that id, or null. The two ints are not used here.
    virtual CQClient* GetQClient(CString id, int form = 0, int flag = 0);
    // Reads a record text: the queue's fields and its clients, which replace the present ones.
    // 0 when read; 1 when rejected (no "/Id"), the queue unchanged. A client record that is
    // rejected is left out.
    virtual DWORD FromString(const CString& text);
    // The text that stands for the queue on a display: the show name, or the name when empty.
    virtual CString GetShowName();
    // The client's index in the client list; -1 when the queue does not hold it.
    virtual int GetQClientPos(CQClient* client);
    // The record text that FromString reads back (values escaped).
    virtual CString ToString() const;

    // The window given at construction.
    HWND GetWindow() const { return m_window; }
    const CString& GetId() const { return m_id; }
    const CString& GetName() const { return m_name; }
    void SetId(const CString& id);
    // Grows by one with every change of any queue's id (SetId, FromString): whoever keeps queues
    // by id (the caller's queue index) compares it to know that no id has changed.
    static uint64_t GetIdChangeCount();
    void SetName(const CString& name) { m_name = name; }
    void SetShowName(const CString& name) { m_showName = name; }

    DWORD GetState() const { return m_state; }
    // Sets the given bits; ClearState clears them.
    void SetState(DWORD bits) { m_state |= bits; }
    void ClearState(DWORD bits) { m_state &= ~bits; }

    DWORD GetMaxClients() const { return m_maxClients; }
    void SetMaxClients(DWORD count) { m_maxClients = count; }
    DWORD GetMinClients() const { return m_minClients; }
    void SetMinClients(DWORD count) { m_minClients = count; }

    // The clients (CQClient pointers) in queue order, head first.
    CPtrList& GetClientList() { return m_clients; }
    // The number of clients; the argument is not used here.
    DWORD GetCount(int kind = 1) const;

protected:
    virtual ~CQueue();

private:
    void ReleaseClients();

    HWND m_window;
    CString m_id;
    CString m_name;
    CString m_showName;
    DWORD m_state = 0;
    DWORD m_maxClients = 0;
    DWORD m_minClients = 0;
    CPtrList m_clients;
};
