/*
 * Converts a client between record text and fields, and applies partial updates from events.
 * FromString replaces the whole record and demands an id, whereas UpdateState touches just the
 * state and the next queue. ToString writes the same fields that FromString reads.
 */
#include "siblings/tessera/QClient.h"

#include "siblings/tessera/RecordText.h"
#include "text/FieldIndex.h"
#include "text/MessageText.h"

DWORD CQClient::FromString(const CString& text) {
    const CString head = RecordHead(text);
    const CFieldIndex fields(head);
    const CString id = GetStrValue(head, "/Id");
    if (id.IsEmpty()) {
        return 1;
    }
    m_id = id;
    m_name = GetStrValue(head, "/Name");
    m_state = ReadWord(head, "/State ");
    m_nextQueueId = GetStrValue(head, "/NextQueueId");
    ReadList(GetStrValue(head, "/NextQueues"), m_nextQueues);
    m_lastQueueId = GetStrValue(head, "/LastQueueId");
    return 0;
}

CString CQClient::ToString() const {
    return FormatString("/Id %s/Name %s/State %u/NextQueueId %s/NextQueues %s/LastQueueId %s",
                        EscapeValue(m_id).GetString(), EscapeValue(m_name).GetString(),
                        static_cast<unsigned>(m_state), EscapeValue(m_nextQueueId).GetString(),
                        EscapeValue(JoinList(m_nextQueues)).GetString(),
                        EscapeValue(m_lastQueueId).GetString());
}

DWORD CQClient::UpdateState(const CString& event) {
    // The key test separates an absent field, which keeps its value, from a present one. An event
    // with "/State 16" and no "/NextQueueId" sets the suspended bit alone and leaves the next
    // queue as it was.
    if (HasKey(event, "/State")) {
        m_state = ReadWord(event, "/State ");
    }
    if (HasKey(event, "/NextQueueId")) {
        m_nextQueueId = GetStrValue(event, "/NextQueueId");
    }
    return 0;
}

void CQClient::Release() {
    delete this;
}

CString CQClient::GetId(int) const {
    return m_id;
}

CString CQClient::GetName(int) const {
    return m_name;
}

CString CQClient::GetLastQueueId(CQueuePool*) const {
    return m_lastQueueId;
}
