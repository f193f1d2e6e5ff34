#include "platform/cpu.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace marlowkest::platform {
namespace {

// The start of a small file's text, or nothing when it cannot be read.
std::string readSmall(const std::string& path) {
  char buffer[512];
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The number at the start of `text` (after `at`), or -1: "max" and "-1"
// read as no limit alike.
std::int64_t numberAt(std::string_view text, std::size_t& at) {
  std::int64_t value = 0;
  bool digits = false;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9' && value < (INT64_MAX / 10 - 9)) {
    value = value * 10 + (text[at++] - '0');
    digits = true;
  }
  return digits ? value : -1;
}

// The fewest CPUs that the quotas of the cgroup at `path` (a directory
// under a controller's mount) and its ancestors allow, or 0 for none.
unsigned quotaCpus(std::string path, bool v2) {
  unsigned fewest = 0;
  const std::size_t top = path.find("/cgroup/") + 7;
  for (;;) {
    std::int64_t quota = -1, period = -1;
    if (v2) {
      const std::string text = readSmall(path + "/cpu.max");
      std::size_t at = 0;
      quota = numberAt(text, at);
      if (at < text.size() && text[at] == ' ')
        ++at;
      else if (text.starts_with("max "))
        at = 4;
      period = numberAt(text, at);
    } else {
      std::size_t at = 0;
      quota = numberAt(readSmall(path + "/cpu.cfs_quota_us"), at);
      at = 0;
      period = numberAt(readSmall(path + "/cpu.cfs_period_us"), at);
    }
    const unsigned cpus = CpusOfQuota(quota, period);
    if (cpus != 0 && (fewest == 0 || cpus < fewest)) fewest = cpus;
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash <= top) return fewest;
    path.resize(slash);
  }
}

// The CPUs that the quotas of this process's cgroups allow, or 0 for no
// limit: from the lines of /proc/self/cgroup, "0::PATH" for cgroup v2 and
// "N:CONTROLLERS:PATH" for v1, whose cpu controller is mounted as
// cpu,cpuacct or cpu.
unsigned cgroupCpus() {
  const std::string lines = readSmall("/proc/self/cgroup");
  unsigned fewest = 0;
  for (std::size_t start = 0; start < lines.size();) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    const std::string_view line(lines.data() + start, end - start);
    start = end + 1;
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string path(line.substr(second + 1));
    if (path == "/") path.clear();
    unsigned cpus = 0;
    if (controllers.empty()) {
      cpus = quotaCpus("/sys/fs/cgroup" + path, true);
    } else if (controllers == "cpu" || controllers.starts_with("cpu,") ||
               controllers.find(",cpu,") != std::string_view::npos ||
               controllers.ends_with(",cpu")) {
      cpus = quotaCpus("/sys/fs/cgroup/cpu,cpuacct" + path, false);
      if (cpus == 0) cpus = quotaCpus("/sys/fs/cgroup/cpu" + path, false);
    }
    if (cpus != 0 && (fewest == 0 || cpus < fewest)) fewest = cpus;
  }
  return fewest;
}

}  // namespace

unsigned CpusOfQuota(std::int64_t quota, std::int64_t period) {
  if (quota <= 0 || period <= 0) return 0;
  const std::int64_t cpus = quota / period + (quota % period != 0);
  return cpus > 4096 ? 4096u : static_cast<unsigned>(cpus);
}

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
  // A quota of 1.5 CPUs lets two threads run, each some of the time.
  const unsigned quota = cgroupCpus();
  if (quota != 0 && quota < count) count = quota;
  return count > 0 ? count : 1;
}

}  // namespace marlowkest::platform
