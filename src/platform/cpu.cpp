#include "platform/cpu.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace marlowkest::platform {

unsigned UsableCpuCount() {
  // The system call itself, which gives the mask's length in bytes: the C
  // library's wrapper and its CPU_COUNT would be two more imports that
  // every run resolves at start.
  std::uint64_t mask[16] = {};  // 1024 CPUs
  const long bytes = ::syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
  if (bytes <= 0) return 1;
  unsigned count = 0;
  for (long i = 0; i < (bytes + 7) / 8; ++i) {
    for (std::uint64_t word = mask[i]; word != 0; word &= word - 1) ++count;
  }
  return count > 0 ? count : 1;
}

}  // namespace marlowkest::platform
