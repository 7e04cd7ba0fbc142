// What the benchmarks read of another process (a server they started): its CPU time in
// nanoseconds, not in the 10 ms clock ticks of /proc/<pid>/stat (which move a per-command figure
// over a few thousand commands in steps of several microseconds), and its memory.
#pragma once

#include <sys/types.h>

// CPU seconds that process pid has used so far, all its threads (ended ones too), in its own
// code and in the kernel on its behalf: its CPU-time clock (clock_getcpuclockid). 0 when the
// clock cannot be read (the process is gone).
double ProcessCpuSeconds(pid_t pid);
// CPU seconds of one thread of process pid, by default its first thread (the server's event
// loop): the run time of /proc/<pid>/task/<tid>/schedstat, in nanoseconds. 0 when it cannot be
// read.
double TaskCpuSeconds(pid_t pid, pid_t tid = 0);
// Its resident memory (VmRSS) in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid);
