// What the benchmarks read of another process (a server they started) from /proc.
#pragma once

#include <sys/types.h>

// CPU seconds that process pid (all its threads) has used so far: in its own code (user) and in
// the kernel on its behalf (system: its sends, receives and file writes).
struct CpuSeconds {
    double user = 0;
    double system = 0;
    double Total() const { return user + system; }
};
CpuSeconds ProcessCpuTimes(pid_t pid);
inline double ProcessCpuSeconds(pid_t pid) {
    return ProcessCpuTimes(pid).Total();
}
// Its resident memory (VmRSS) in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t pid);
