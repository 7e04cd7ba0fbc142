// The client's evaluation of a service, sent with the service that the caller recorded last, and
// the flag that tells the host whether the current client has been evaluated.
#include "caller/Caller.h"
#include "text/MessageText.h"

namespace {

// A time as the server reads it: local year, month, day, hour, minute and second.
CString TimeText(const CTime& time) {
    return FormatString("%04d,%02d,%02d,%02d,%02d,%02d", time.GetYear(), time.GetMonth(),
                        time.GetDay(), time.GetHour(), time.GetMinute(), time.GetSecond());
}

}  // namespace

DWORD CCaller::Score(CScoreData& data) {
    // The record still describes the last service after a new call, until the next service
    // begins or a client is transferred into the worker's list (which empties its client id).
    const CServiceRecord& record = *m_serviceRecord;
    const bool recorded = !record.clientId.IsEmpty();
    CString text;
    if (recorded) {
        text = FormatString("/Cmd Score/Score %d/QClientId %s/Begin %s/End %s", data.score,
                            EscapeValue(record.clientId).GetString(),
                            TimeText(record.beginTime).GetString(),
                            TimeText(record.endTime).GetString());
        data.queueId = record.queueId;
    } else {
        text = FormatString("/Cmd Score/Score %d", data.score);
    }
    DWORD result = SendString(text);
    data.clientId = record.clientId;
    data.windowName = GetWndName();
    data.workerId = GetId();
    if (recorded) {
        data.beginTime = record.beginTime;
        data.secondBeginTime = record.beginTime;
        data.endTime = record.endTime;
    } else {
        data.endTime = CTime::GetCurrentTime();
    }
    return result;
}

int CCaller::IsEvaed() {
    if (GetCurClient() == nullptr) {
        return TRUE;
    }
    return (m_state & CALLER_EVALUATED) ? TRUE : FALSE;
}

void CCaller::SetEva(int evaluated) {
    if (evaluated) {
        SetState(CALLER_EVALUATED);
    } else {
        ClearState(CALLER_EVALUATED);
    }
}
