// The CPU quota of the process's control group, and the number of worker
// threads the program allows itself.
//
// The quota is read the way the kernel exposes it: the process's cgroup from
// /proc/self/cgroup, then cpu.max (cgroup v2) or cpu.cfs_quota_us and
// cpu.cfs_period_us (cgroup v1) of that cgroup under /sys/fs/cgroup. Where a
// container shows its own cgroup at the mount's top (a v1 mount of a sub-tree
// without a cgroup namespace), the files at the controller's top are used.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace qv6 {

// The CPU quota of the process's cgroup as a whole number of processors
// (quota ÷ period rounded down, at least 1), read below `root` (a folder that
// stands for "/"). nullopt when no quota is set or the system has no CPU
// controller files. An error when /proc/self/cgroup or a quota file cannot be
// read or understood.
Result<std::optional<unsigned>> cpuQuotaFrom(const std::string& root);

// The start-up step: caps the worker threads at the quota of the running
// process. When the quota cannot be read it writes
// "error setting max procs: <reason>\n" to standard output and leaves the cap
// unchanged; it never stops the program. `root` stands for "/" (tests).
void capThreadsAtCpuQuota(const std::string& root = {});

// The cap set by capThreadsAtCpuQuota (0 when none is set).
unsigned cpuQuotaCap();

// How many worker threads the program may run: the processors it may run on,
// at most the quota cap, at least 1.
unsigned workerThreadLimit();

}  // namespace qv6
