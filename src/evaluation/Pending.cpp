// TEMPORARY link stand-ins while the score is being built; removed by its implementation.
#include "caller/Caller.h"

DWORD CCaller::Score(CScoreData&) { return 0; }
int CCaller::IsEvaed() { return 1; }
void CCaller::SetEva(int) {}
