// The evaluation terminal configuration: its text form and the worker on duty at a given time.
#include "evaluation/ScoreObj.h"

#include "caller/Caller.h"
#include "platform/StringArray.h"
#include "text/MessageText.h"

// The list holds untyped pointers, so each is cast back to its real type before the delete.
// GetNext moves pos on first, so the loop never reads a position through a deleted slice.
CScoreObj::CScoreWorker::~CScoreWorker() {
    for (POSITION pos = TimeSlices.GetHeadPosition(); pos != nullptr;) {
        delete static_cast<CTimeSlice*>(TimeSlices.GetNext(pos));
    }
}

CScoreObj::CScoreObj()
    : m_lastOperateTime(CTime::GetCurrentTime()),
      m_beginTime(CCaller::NotEndedTime()),
      m_endTime(CCaller::NotEndedTime()) {}

CScoreObj::~CScoreObj() {
    ReleaseWorkers();
}

void CScoreObj::Release() {
    delete this;
}

// Shared by the destructor and FromString. Worker pointers that a host took from GetWorkers dangle
// after this call.
void CScoreObj::ReleaseWorkers() {
    for (POSITION pos = m_workers.GetHeadPosition(); pos != nullptr;) {
        delete static_cast<CScoreWorker*>(m_workers.GetNext(pos));
    }
    // FromString goes on using the list, so the deleted pointers must not stay in it, or the
    // destructor would delete them again.
    m_workers.RemoveAll();
}

// Markers close what they follow, from the inside out: one worker with one slice gives the header,
// `Score`, the worker header, `ScoreWorker`, the slice, `Time`, `Worker`. FromString splits in the
// order `Score`, `Worker`, `ScoreWorker`, `Time`, so a marker changed here must change there too.
CString CScoreObj::ToString() const {
    CString text = FormatString("/Data Score/Addr %s/WndName %s", EscapeValue(m_addr).GetString(),
                                EscapeValue(m_wndName).GetString());
    text += "`Score`";
    for (POSITION pos = m_workers.GetHeadPosition(); pos != nullptr;) {
        const auto* worker = static_cast<const CScoreWorker*>(m_workers.GetNext(pos));
        text += FormatString("/Data ScoreWorker/Id %s/Name %s", EscapeValue(worker->Id).GetString(),
                             EscapeValue(worker->Name).GetString());
        text += "`ScoreWorker`";
        for (POSITION slicePos = worker->TimeSlices.GetHeadPosition(); slicePos != nullptr;) {
            const auto* slice =
                static_cast<const CTimeSlice*>(worker->TimeSlices.GetNext(slicePos));
            text += FormatString("/Data TimeSlice/Start %d/Length %d /WeekDay %d", slice->Start,
                                 slice->Length, slice->WeekDay);
            text += "`Time`";
        }
        text += "`Worker`";
    }
    return text;
}

DWORD CScoreObj::FromString(const CString& text) {
    CStringArray sections;
    SplitString(text, sections, "`Score`");
    if (sections.GetSize() != 2) {
        return RESULT_TEXT_HANDLED;
    }
    // The workers are rebuilt, not merged, so reading the same text twice does not double them.
    ReleaseWorkers();
    const CString header = sections[0];
    if (GetStrValue(header, "/Data") != "Score") {
        return RESULT_TEXT_HANDLED;
    }
    m_addr = GetStrValue(header, "/Addr");
    m_wndName = GetStrValue(header, "/WndName");

    CStringArray workerTexts;
    SplitString(sections[1], workerTexts, "`Worker`");
    for (int i = 0; i < workerTexts.GetSize(); ++i) {
        CStringArray parts;
        SplitString(workerTexts[i], parts, "`ScoreWorker`");
        const CString workerHeader = parts.GetSize() > 0 ? parts[0] : CString();
        if (GetStrValue(workerHeader, "/Data") != "ScoreWorker") {
            continue;
        }
        // Allocated only after the kind check, so a skipped section leaves nothing to free;
        // AddTail below hands the worker to the list.
        auto* worker = new CScoreWorker;
        worker->Id = GetStrValue(workerHeader, "/Id");
        worker->Name = GetStrValue(workerHeader, "/Name");
        CStringArray sliceTexts;
        // A worker section without a slice part still yields a worker, with an empty slice list.
        SplitString(parts.GetSize() > 1 ? parts[1] : CString(), sliceTexts, "`Time`");
        for (int j = 0; j < sliceTexts.GetSize(); ++j) {
            const CString sliceText = sliceTexts[j];
            if (GetStrValue(sliceText, "/Data") != "TimeSlice") {
                continue;
            }
            auto* slice = new CTimeSlice;
            // The numbers are stored as read, with no range check here.
            slice->Start = GetIntValue(sliceText, "/Start");
            slice->Length = GetIntValue(sliceText, "/Length");
            slice->WeekDay = GetIntValue(sliceText, "/WeekDay");
            worker->TimeSlices.AddTail(slice);
        }
        m_workers.AddTail(worker);
    }
    return RESULT_OK;
}

CScoreObj::CScoreWorker* CScoreObj::WorkerOnDuty(const CTime& time) {
    if (m_workers.IsEmpty()) {
        return nullptr;
    }
    // Slices begin to count once there is a second worker; adding one can therefore leave the
    // first off duty at times when it was returned before.
    if (m_workers.GetCount() == 1) {
        return static_cast<CScoreWorker*>(m_workers.GetHead());
    }
    // The time of day on the wall clock, so that a slice means the same hours on every date.
    const int weekDay = time.GetDayOfWeek();
    const long long offset = time.GetHour() * 3600LL + time.GetMinute() * 60LL + time.GetSecond();
    for (POSITION pos = m_workers.GetHeadPosition(); pos != nullptr;) {
        auto* worker = static_cast<CScoreWorker*>(m_workers.GetNext(pos));
        for (POSITION slicePos = worker->TimeSlices.GetHeadPosition(); slicePos != nullptr;) {
            const auto* slice =
                static_cast<const CTimeSlice*>(worker->TimeSlices.GetNext(slicePos));
            const long long start = slice->Start * 60LL;
            // Widened before the addition, so a large Start plus Length cannot overflow int. Start
            // 540 and Length 60 give 32400 and 36000: 09:00:00 does not match, 09:00:01 and
            // 09:59:59 do, 10:00:00 does not.
            const long long end = (static_cast<long long>(slice->Start) + slice->Length) * 60LL;
            if (slice->WeekDay == weekDay && start < offset && offset < end) {
                return worker;
            }
        }
    }
    return nullptr;
}

// An empty result can also mean a worker on duty whose Id is empty.
CString CScoreObj::GetWorkerId(const CTime& time) {
    CScoreWorker* worker = WorkerOnDuty(time);
    return worker != nullptr ? worker->Id : CString();
}

CString CScoreObj::GetWorkerName(const CTime& time) {
    CScoreWorker* worker = WorkerOnDuty(time);
    return worker != nullptr ? worker->Name : CString();
}
