// TEMPORARY link stand-ins while the worker's commands are being built; removed by their
// implementation.
#include "caller/Caller.h"

// These bodies send no text and change no list or state; the parameters stay unnamed because
// nothing reads them.
DWORD CCaller::Call(const CString&, const CString&, int) { return 0; }
DWORD CCaller::CallAgain() { return 0; }
DWORD CCaller::BeginDealwith() { return 0; }
DWORD CCaller::EndDealWith(const CString&) { return 0; }
DWORD CCaller::FishOne() { return 0; }
DWORD CCaller::HandUp(const CString&) { return 0; }
// An empty id is also what the implementation in CallCommands.cpp returns when there is no current
// client, so code testing for emptiness takes its no-client path.
CString CCaller::GetCurClientId() { return CString(); }
void CCaller::Timer(int) {}
DWORD CCaller::Transfer(const CString&, const CString&, DWORD) { return 0; }
DWORD CCaller::MoveBack(CQClient*, int) { return 0; }
DWORD CCaller::Pause(const CString&, DWORD) { return 0; }
DWORD CCaller::RemoveOne(int) { return 0; }
DWORD CCaller::AddWait(const CString&) { return 0; }
DWORD CCaller::ClearWaitClient() { return 0; }
DWORD CCaller::ChangeQueueState(CQueue*) { return 0; }
void CCaller::ShowString(const CString&) {}
