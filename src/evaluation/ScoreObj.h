// CScoreObj: the configuration of one evaluation terminal: its address, the name of the desk it
// belongs to, and the workers who serve at that desk with their weekly duty time slices, so that
// the worker on duty at a given time can be found.
//
// Text form (ToString writes it, FromString reads it):
//   "/Data Score/Addr <addr>/WndName <name>" "`Score`"
//   per worker: "/Data ScoreWorker/Id <id>/Name <name>" "`ScoreWorker`"
//               per slice: "/Data TimeSlice/Start <n>/Length <n> /WeekDay <n>" "`Time`"
//               "`Worker`"
// Values are written escaped (text/MessageText.h), so that they read back exactly.
//
// Ownership: the object owns its workers, each worker owns its slices. The three times are for
// the host and are not part of the text.
#pragma once

#include "platform/CString.h"
#include "platform/PtrList.h"
#include "platform/Time.h"
#include "platform/Types.h"

class CScoreObj : public CObject {
public:
    // A duty slice: the minutes from local midnight at which it starts, its length in minutes,
    // and its day of the week (1 = Sunday ... 7 = Saturday).
    class CTimeSlice {
    public:
        int Start = 0;
        int Length = 0;
        int WeekDay = 0;
    };

    // A worker of the desk and its duty slices (CTimeSlice pointers, owned).
    class CScoreWorker {
    public:
        CScoreWorker() = default;
        ~CScoreWorker();
        CScoreWorker(const CScoreWorker&) = delete;
        CScoreWorker& operator=(const CScoreWorker&) = delete;

        CString Id;
        CString Name;
        CPtrList TimeSlices{10};
    };

    CScoreObj();
    ~CScoreObj() override;
    CScoreObj(const CScoreObj&) = delete;
    CScoreObj& operator=(const CScoreObj&) = delete;

    // Deletes the object. REQUIRES: it was made with new.
    void Release();

    void SetAddr(const CString& addr) { m_addr = addr; }
    CString GetAddr() const { return m_addr; }
    void SetWndName(const CString& name) { m_wndName = name; }
    CString GetWndName() const { return m_wndName; }
    // CScoreWorker pointers, owned by the object; a host may add workers made with new.
    CPtrList& GetWorkers() { return m_workers; }

    void SetLastOperateTime(const CTime& time) { m_lastOperateTime = time; }
    const CTime& GetLastOperateTime() const { return m_lastOperateTime; }
    void SetBeginTime(const CTime& time) { m_beginTime = time; }
    CTime GetBeginTime() const { return m_beginTime; }
    void SetEndTime(const CTime& time) { m_endTime = time; }
    CTime GetEndTime() const { return m_endTime; }

    // 0 when the text was read; 57463 when it does not split into its header and one "`Score`"
    // section (the object unchanged) or its header is not a "Score" header (the workers are then
    // discarded, the address and desk name kept). Workers and slices of another kind are left out.
    DWORD FromString(const CString& text);
    CString ToString() const;

    // The id or name of the worker on duty at time: none without workers; the only worker
    // whatever the time; else the first worker (in list order) with a slice of that weekday whose
    // open interval (Start, Start + Length) in minutes holds the time of day. Empty when none.
    CString GetWorkerId(const CTime& time);
    CString GetWorkerName(const CTime& time);

private:
    CScoreWorker* WorkerOnDuty(const CTime& time);
    void ReleaseWorkers();

    CString m_addr;
    CString m_wndName;
    CPtrList m_workers{10};
    CTime m_lastOperateTime;
    CTime m_beginTime;
    CTime m_endTime;
};
