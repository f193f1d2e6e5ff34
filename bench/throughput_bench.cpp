// Lines per second of two filters that answer one line per line, on the
// same random addresses, interleaved in one run (bench/throughput): each
// round runs both, in an order that alternates, each pinned to the same one
// CPU, with standard input and output on files in a private directory.
// Before timing, their outputs must be equal byte for byte. Prints the
// median wall and CPU time of each, lines per second, the largest peak
// resident set and the ratio of the medians.
//   throughput_bench LINES ROUNDS -- OURS... -- PEER...
//   throughput_bench LINES 0 > addresses   (the input alone, for profiling)
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// About 80 % IPv4 addresses drawn from all of IPv4 and 20 % IPv6 addresses
// from the regional registries' big blocks (2400::/12, 2600::/12, ...), as
// canonical texts, one a line; the same for every run.
std::string makeInput(std::size_t lines) {
  std::uint64_t state = 13;
  std::string input;
  char text[INET6_ADDRSTRLEN];
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint64_t high = splitmix(state);
    const std::uint64_t low = splitmix(state);
    if (high % 5 != 0) {
      const std::uint32_t v4 = htonl(static_cast<std::uint32_t>(low));
      inet_ntop(AF_INET, &v4, text, sizeof text);
    } else {
      std::uint8_t v6[16];
      for (int b = 0; b < 8; ++b) {
        v6[b] = static_cast<std::uint8_t>(low >> (56 - 8 * b));
        v6[8 + b] = static_cast<std::uint8_t>(high >> (56 - 8 * b));
      }
      static constexpr std::uint8_t kBlocks[] = {0x24, 0x26, 0x28, 0x2a, 0x2c};
      v6[0] = kBlocks[v6[0] % 5];
      v6[1] &= 0x0f;
      inet_ntop(AF_INET6, v6, text, sizeof text);
    }
    input.append(text).push_back('\n');
  }
  return input;
}

void writeFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wbx");
  if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
      std::fclose(file) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

std::string readFile(const std::string& path) {
  std::string bytes;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return bytes;
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // user and system seconds
  long max_rss_kb = 0;
};

// Runs `argv` with `in` as standard input and `out` (truncated) as standard
// output, pinned to `cpu`.
Sample run(const std::vector<char*>& argv, const std::string& in, const std::string& out, int cpu) {
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
    const int in_fd = open(in.c_str(), O_RDONLY);
    const int out_fd = open(out.c_str(), O_WRONLY | O_TRUNC);
    if (in_fd < 0 || out_fd < 0 || dup2(in_fd, 0) < 0 || dup2(out_fd, 1) < 0) _exit(126);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  clock_gettime(CLOCK_MONOTONIC, &end);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0], status);
    std::exit(1);
  }
  Sample sample;
  sample.wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  sample.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  sample.max_rss_kb = usage.ru_maxrss;
  return sample;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::vector<char*>> commands;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else if (!commands.empty()) {
      commands.back().push_back(argv[i]);
    }
  }
  const auto lines = static_cast<std::size_t>(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : -1;
  if (rounds == 0) {
    const std::string input = makeInput(lines);
    return std::fwrite(input.data(), 1, input.size(), stdout) == input.size() ? 0 : 1;
  }
  if (rounds < 0 || commands.size() != 2 || commands[0].empty() || commands[1].empty()) {
    std::fprintf(stderr, "usage: %s LINES ROUNDS -- OURS... -- PEER...\n", argv[0]);
    return 2;
  }
  for (auto& command : commands) command.push_back(nullptr);

  const char* tmpdir = std::getenv("TMPDIR");
  std::string pattern = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                        "/marlowkest-throughput-XXXXXX";
  std::vector<char> dir_name(pattern.begin(), pattern.end());
  dir_name.push_back('\0');
  if (mkdtemp(dir_name.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = dir_name.data();
  const std::string in = dir + "/addresses";
  const std::string outs[2] = {dir + "/ours", dir + "/peer"};
  writeFile(in, makeInput(lines));
  for (const std::string& out : outs) writeFile(out, "");

  // One CPU that this process may use, the same for both programs.
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  int cpu = 0;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &allowed)) {
      cpu = c;
      break;
    }
  }

  // The same answers, or the times compare different work.
  for (int i = 0; i < 2; ++i) run(commands[i], in, outs[i], cpu);
  const std::string answers[2] = {readFile(outs[0]), readFile(outs[1])};
  int status = 0;
  if (answers[0] != answers[1]) {
    const std::string input = readFile(in);
    std::size_t line = 1, at = 0;
    while (at < answers[0].size() && at < answers[1].size() && answers[0][at] == answers[1][at]) {
      if (answers[0][at++] == '\n') ++line;
    }
    std::size_t start = 0;
    for (std::size_t l = 1; l < line; ++l) start = input.find('\n', start) + 1;
    std::fprintf(stderr, "the answers differ from line %zu on (%s)\n", line,
                 input.substr(start, input.find('\n', start) - start).c_str());
    status = 1;
  } else {
    std::size_t found = 0;
    for (std::size_t at = 0; at + 1 < answers[0].size(); ++at) {
      if (answers[0][at] != '\n' && answers[0][at + 1] == '\n') ++found;
    }
    std::printf("%zu lines, %zu with a country code, the same answers from both\n", lines, found);

    std::vector<Sample> samples[2];
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const int i = (round + k) % 2;
        samples[i].push_back(run(commands[i], in, outs[i], cpu));
      }
    }
    const char* names[2] = {"ours", "peer"};
    double wall[2];
    for (int i = 0; i < 2; ++i) {
      std::vector<double> walls, cpus;
      long rss = 0;
      for (const Sample& s : samples[i]) {
        walls.push_back(s.wall);
        cpus.push_back(s.cpu);
        rss = std::max(rss, s.max_rss_kb);
      }
      wall[i] = median(walls);
      std::printf(
          "%s: %s\n  median %.1f ms wall, %.1f ms CPU; %.2f million lines/s; peak RSS %.1f MB\n",
          names[i], commands[i][0], wall[i] * 1e3, median(cpus) * 1e3,
          static_cast<double>(lines) / wall[i] / 1e6, static_cast<double>(rss) / 1024);
    }
    std::printf("ours / peer lines per second = %.2f (medians of %d interleaved rounds, CPU %d)\n",
                wall[1] / wall[0], rounds, cpu);
  }
  unlink(in.c_str());
  for (const std::string& out : outs) unlink(out.c_str());
  rmdir(dir.c_str());
  return status;
}
