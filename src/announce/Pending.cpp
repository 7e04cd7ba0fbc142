// TEMPORARY link stand-ins while the announcements are being built; removed by their implementation.
#include "caller/Caller.h"

int CCaller::ReFillClientShowMsg(CQClient*, CMediaMsg&) { return 0; }
void CCaller::OnClientAdd(CQClient*) {}
int CCaller::FillMainShowMsg(CQClient*, CMediaTextShow*, CMediaMsg&) { return 0; }
void CCaller::OnSound(const CString&) {}
