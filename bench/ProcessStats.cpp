/*
 * Reads a process's CPU time and resident memory from the kernel's CPU clocks and /proc, each call
 * opening its source afresh.
 */
#include "ProcessStats.h"

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <string>

double ProcessCpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec now{};
    // A failed lookup yields 0, which a caller can't tell from no CPU time used.
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) {
        return 0;
    }
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double TaskCpuSeconds(pid_t pid, pid_t tid) {
    // A tid of 0 picks the main thread, whose id equals the pid.
    const std::string task = std::to_string(tid == 0 ? pid : tid);
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + task + "/schedstat");
    // Its fields: time on the CPU, time waiting for it (both ns), time slices run.
    unsigned long long onCpu = 0;
    if (!(schedstat >> onCpu)) {
        return 0;
    }
    return static_cast<double>(onCpu) * 1e-9;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // Skips the six characters of the label; strtol passes over the padding and stops at
            // the unit, so "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    // Reached when the status can't be opened or has no such line.
    return -1;
}
