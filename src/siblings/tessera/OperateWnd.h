// COperateWnd: the service window (the desk) of a service point.
//
// Record text: "/Name", "/CallName", "/LcdAddr", "/ScoreAddr" and "/QueueIds" (entries separated
// by ",", each "queueId" or "queueId|more"), read from the text before its first section marker.
// Created with new, filled with FromString, disposed of with Release.
#pragma once

#include "platform/CString.h"
#include "platform/StringArray.h"

class COperateWnd {
public:
    COperateWnd() = default;

    // 0 when read; 1 when rejected (no "/Name"), the record unchanged.
    virtual DWORD FromString(const CString& text);
    virtual CString ToString() const;
    virtual void Release();

    const CString& GetName() const { return m_name; }
    // The call name, or the name when the call name is empty.
    CString GetCallName() const;
    const CString& GetLcdAddr() const { return m_lcdAddr; }
    const CString& GetScoreAddr() const { return m_scoreAddr; }
    // The queue entries of the desk, in priority order.
    CStringArray& GetQueueIds() { return m_queueIds; }
    const CStringArray& GetQueueIds() const { return m_queueIds; }

protected:
    virtual ~COperateWnd() = default;

private:
    CString m_name;
    CString m_callName;
    CString m_lcdAddr;
    CString m_scoreAddr;
    CStringArray m_queueIds;
};
