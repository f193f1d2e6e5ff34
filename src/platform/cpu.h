// What the processor offers this process.
#pragma once

#include <cstdint>

namespace marlowkest::platform {

// How many CPUs this process may run on: those of its affinity mask, which
// taskset and cgroup cpusets narrow, and no more than a CPU quota of its
// cgroup or an ancestor's allows (cgroup v2's cpu.max, v1's
// cpu.cfs_quota_us), as the JVM and Go runtimes count them. At least 1; 1
// when the mask cannot be read.
unsigned UsableCpuCount();

// The CPUs that a quota of `quota` microseconds in every `period` lets run,
// rounded up; 0 for no limit (a quota or period of 0 or less).
unsigned CpusOfQuota(std::int64_t quota, std::int64_t period);

}  // namespace marlowkest::platform
