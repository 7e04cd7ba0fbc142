// Per-thread services of the platform: the last-error value and sleeping.
#pragma once

#include <functional>

#include "platform/Types.h"

// The calling thread's last-error value (thread-local; 0 initially).
void SetLastError(DWORD error);
DWORD GetLastError();

// Blocks the calling thread for the given milliseconds, or calls the installed sleeper instead.
void Sleep(DWORD milliseconds);
// Replaces what Sleep does for the whole process (tests record or skip the pauses); a null sleeper
// restores real sleeping.
void SetSleeper(std::function<void(DWORD)> sleeper);
