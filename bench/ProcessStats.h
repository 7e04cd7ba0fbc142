// What the benchmarks read of another process (a server they started) from /proc.
#pragma once

#include <sys/types.h>

// CPU seconds (user and system, all its threads) that process pid has used so far.
double ProcessCpuSeconds(pid_t pid);
// Its resident memory (VmRSS) in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid);
