// What the processor offers this process.
#pragma once

namespace marlowkest::platform {

// How many CPUs this process may run on: those of its affinity mask, which
// taskset and cgroup cpusets narrow. At least 1; 1 when the mask cannot be
// read.
unsigned UsableCpuCount();

}  // namespace marlowkest::platform
