// CQClient: one client (a patient) of the queue world, as the server describes it.
//
// Record text: "/Id", "/Name", "/State" (decimal), "/NextQueueId", "/NextQueues" (a comma list)
// and "/LastQueueId" fields, read from the text before its first section marker (a record that
// follows is never read as this one). A record is created with new, filled with FromString and
// disposed of with Release, never with delete.
#pragma once

#include "platform/CString.h"
#include "platform/StringArray.h"

class CQueuePool;

// Client state bits.
constexpr DWORD QCLIENT_SUSPENDED = 0x10;
constexpr DWORD QCLIENT_RETURN_VISIT = 0x20;

class CQClient {
public:
    CQClient() = default;

    // Reads a record text. 0 when read; 1 when rejected (no "/Id"), the record unchanged.
    virtual DWORD FromString(const CString& text);
    // The record text that FromString reads back to the same fields (values escaped).
    virtual CString ToString() const;
    // Takes "/State" when the key is present and "/NextQueueId" when the key is present (also
    // with an empty value, which clears the next queue) from an event text. Returns 0.
    virtual DWORD UpdateState(const CString& event);
    // Disposes of the record.
    virtual void Release();

    // The argument selects a decorated form in other deployments; every value gives the plain id
    // or name here.
    CString GetId(int form = 0) const;
    CString GetName(int form = 0) const;
    void SetId(const CString& id) { m_id = id; }
    void SetName(const CString& name) { m_name = name; }

    DWORD GetState() const { return m_state; }
    void SetState(DWORD state) { m_state = state; }
    // Empty when no next queue is assigned.
    const CString& GetNextQueueId() const { return m_nextQueueId; }
    void SetNextQueueId(const CString& id) { m_nextQueueId = id; }
    // The next queue ids assigned to the client, in order; the caller may empty and refill it.
    CStringArray& GetAllNextQueues() { return m_nextQueues; }
    const CStringArray& GetAllNextQueues() const { return m_nextQueues; }
    // The id of the queue the client last waited in. The pool is not used (null everywhere).
    CString GetLastQueueId(CQueuePool* pool = nullptr) const;
    void SetLastQueueId(const CString& id) { m_lastQueueId = id; }

protected:
    virtual ~CQClient() = default;

private:
    CString m_id;
    CString m_name;
    DWORD m_state = 0;
    CString m_nextQueueId;
    CStringArray m_nextQueues;
    CString m_lastQueueId;
};
