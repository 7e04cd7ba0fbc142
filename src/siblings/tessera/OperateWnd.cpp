/*
 * Reads a desk's record into its fields and writes them back, rejecting a text without a name
 * before a field changes.
 */
#include "siblings/tessera/OperateWnd.h"

#include "siblings/tessera/RecordText.h"
#include "text/MessageText.h"

DWORD COperateWnd::FromString(const CString& text) {
    const CString head = RecordHead(text);
    const CString name = GetStrValue(head, "/Name");
    if (name.IsEmpty()) {
        return 1;
    }
    m_name = name;
    // Optional fields that the text lacks become empty instead of keeping their old value.
    m_callName = GetStrValue(head, "/CallName");
    m_lcdAddr = GetStrValue(head, "/LcdAddr");
    m_scoreAddr = GetStrValue(head, "/ScoreAddr");
    ReadList(GetStrValue(head, "/QueueIds"), m_queueIds);
    return 0;
}

CString COperateWnd::ToString() const {
    // Escaping keeps a value that looks like a field from being read as one.
    return FormatString("/Name %s/CallName %s/LcdAddr %s/ScoreAddr %s/QueueIds %s",
                        EscapeValue(m_name).GetString(), EscapeValue(m_callName).GetString(),
                        EscapeValue(m_lcdAddr).GetString(), EscapeValue(m_scoreAddr).GetString(),
                        EscapeValue(JoinList(m_queueIds)).GetString());
}

void COperateWnd::Release() {
    // The object must come from new, and the pointer is dead afterwards.
    delete this;
}

CString COperateWnd::GetCallName() const {
    return m_callName.IsEmpty() ? m_name : m_callName;
}
