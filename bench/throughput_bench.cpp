// Lines per second of two filters that answer one line per line, on the
// same random addresses, interleaved in one run (bench/throughput): each
// round runs the peer pinned to one CPU and ours pinned to 1 CPU and to
// each other count of CPUs asked for (ours answers on as many threads), in
// an order that changes from round to round, with standard input and output
// on files in a private directory. Before timing, every output must equal
// the peer's byte for byte. Prints the median wall and CPU time of each,
// lines per second, the largest peak resident set and the ratio of the
// medians against the peer.
//   throughput_bench [--log-mix] LINES ROUNDS [CPUS,...] -- OURS... -- PEER...
//   throughput_bench [--log-mix] LINES 0 > addresses   (the input alone, for profiling)
// --log-mix takes a log's clients (makeLogMix) instead of random addresses.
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

// The text of an IPv4 address (the low 32 bits of `low`) or of the IPv6
// address `low`, `high` with its first bytes set by `place`.
template <class Place>
std::string addressText(bool v4, std::uint64_t high, std::uint64_t low, Place place) {
  char text[INET6_ADDRSTRLEN];
  if (v4) {
    const std::uint32_t address = htonl(static_cast<std::uint32_t>(low));
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
  }
  std::uint8_t v6[16];
  for (int b = 0; b < 8; ++b) {
    v6[b] = static_cast<std::uint8_t>(low >> (56 - 8 * b));
    v6[8 + b] = static_cast<std::uint8_t>(high >> (56 - 8 * b));
  }
  place(v6);
  inet_ntop(AF_INET6, v6, text, sizeof text);
  return text;
}

// About 80 % IPv4 addresses drawn from all of IPv4 and 20 % IPv6 addresses
// from the regional registries' big blocks (2400::/12, 2600::/12, ...), as
// canonical texts, one a line; the same for every run.
std::string makeInput(std::size_t lines) {
  std::uint64_t state = 13;
  std::string input;
  for (std::size_t i = 0; i < lines; ++i) {
    const std::uint64_t high = splitmix(state);
    const std::uint64_t low = splitmix(state);
    input.append(addressText(high % 5 != 0, high, low, [](std::uint8_t* v6) {
      static constexpr std::uint8_t kBlocks[] = {0x24, 0x26, 0x28, 0x2a, 0x2c};
      v6[0] = kBlocks[v6[0] % 5];
      v6[1] &= 0x0f;
    }));
    input.push_back('\n');
  }
  return input;
}

// A web server log's clients: 130 000 addresses, 5 % of them IPv6 in
// 2000::/3 (making some 5 % of the lines), each line's drawn with a Zipf-like weight (the client of
// rank r with weight 1 / (r + 1)), so that a few clients make most lines and the same answers come
// again and again; the same for every run.
std::string makeLogMix(std::size_t lines) {
  constexpr std::size_t kClients = 130000;
  std::uint64_t state = 29;
  std::vector<std::string> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    const std::uint64_t high = splitmix(state);
    const std::uint64_t low = splitmix(state);
    // Every twentieth rank from the sixth on: some 5 % of the lines.
    clients.push_back(addressText(i % 20 != 5, high, low, [](std::uint8_t* v6) {
      v6[0] = static_cast<std::uint8_t>(0x20 | (v6[0] & 0x1f));
    }));
  }
  std::vector<double> cumulative(kClients);
  double total = 0;
  for (std::size_t r = 0; r < kClients; ++r)
    cumulative[r] = total += 1.0 / static_cast<double>(r + 1);
  std::string input;
  for (std::size_t i = 0; i < lines; ++i) {
    const double u = static_cast<double>(splitmix(state) >> 11) / 9007199254740992.0 * total;
    const auto rank = static_cast<std::size_t>(
        std::upper_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
    input.append(clients[std::min(rank, kClients - 1)]).push_back('\n');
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
// output, pinned to `cpus`.
Sample run(const std::vector<char*>& argv, const std::string& in, const std::string& out,
           const cpu_set_t& cpus) {
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    sched_setaffinity(0, sizeof cpus, &cpus);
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

// Where the answers of two outputs part, for the report.
void reportDifference(const std::string& in, const std::string& ours, const std::string& peer,
                      const char* which) {
  const std::string input = readFile(in);
  std::size_t line = 1, at = 0;
  while (at < ours.size() && at < peer.size() && ours[at] == peer[at]) {
    if (ours[at++] == '\n') ++line;
  }
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) start = input.find('\n', start) + 1;
  std::fprintf(stderr, "%s: the answers differ from line %zu on (%s)\n", which, line,
               input.substr(start, input.find('\n', start) - start).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // --log-mix: the log's clients instead of random addresses.
  const bool log_mix = argc > 1 && std::strcmp(argv[1], "--log-mix") == 0;
  if (log_mix) {
    argv[1] = argv[0];
    ++argv;
    --argc;
  }
  const auto input = [log_mix](std::size_t count) {
    return log_mix ? makeLogMix(count) : makeInput(count);
  };
  std::vector<std::vector<char*>> commands;
  std::vector<int> cpu_counts = {1};
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      commands.emplace_back();
    } else if (!commands.empty()) {
      commands.back().push_back(argv[i]);
    } else {
      for (const char* p = argv[i]; *p != '\0';) {
        char* end = nullptr;
        const long count = std::strtol(p, &end, 10);
        if (end == p || count < 1) break;
        if (count != 1) cpu_counts.push_back(static_cast<int>(count));
        p = *end == ',' ? end + 1 : end;
      }
    }
  }
  const auto lines = static_cast<std::size_t>(argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 0);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : -1;
  if (rounds == 0) {
    const std::string text = input(lines);
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
  }
  if (rounds < 0 || commands.size() != 2 || commands[0].empty() || commands[1].empty()) {
    std::fprintf(stderr, "usage: %s LINES ROUNDS [CPUS,...] -- OURS... -- PEER...\n", argv[0]);
    return 2;
  }
  for (auto& command : commands) command.push_back(nullptr);

  // The CPUs this process may use, the last first: one of them for the
  // peer and for ours on one CPU, the last k for ours on k CPUs.
  cpu_set_t allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  std::vector<int> usable;
  for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
    if (CPU_ISSET(c, &allowed)) usable.push_back(c);
  }
  struct Config {
    const char* name;
    const std::vector<char*>* command;
    int cpus;
    std::vector<Sample> samples;
  };
  std::vector<Config> configs;
  configs.push_back({"peer", &commands[1], 1, {}});
  for (int count : cpu_counts) {
    if (static_cast<std::size_t>(count) > usable.size()) {
      std::fprintf(stderr, "only %zu CPUs to run on; skipping %d\n", usable.size(), count);
      continue;
    }
    configs.push_back({"ours", &commands[0], count, {}});
  }
  auto cpusOf = [&](int count) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int i = 0; i < count; ++i) CPU_SET(usable[static_cast<std::size_t>(i)], &set);
    return set;
  };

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
  const std::string out = dir + "/answers";
  writeFile(in, input(lines));
  writeFile(out, "");

  // The same answers from every run, or the times compare different work.
  int status = 0;
  run(commands[1], in, out, cpusOf(1));
  std::string peer_answers = readFile(out);
  for (std::size_t i = 1; i < configs.size() && status == 0; ++i) {
    run(*configs[i].command, in, out, cpusOf(configs[i].cpus));
    const std::string answers = readFile(out);
    if (answers != peer_answers) {
      const std::string which = "ours on " + std::to_string(configs[i].cpus) + " CPUs";
      reportDifference(in, answers, peer_answers, which.c_str());
      status = 1;
    }
  }
  if (status == 0) {
    std::size_t found = 0;
    for (std::size_t at = 0; at + 1 < peer_answers.size(); ++at) {
      if (peer_answers[at] != '\n' && peer_answers[at + 1] == '\n') ++found;
    }
    std::printf("%zu lines (%s), %zu with a country code, the same answers from all\n", lines,
                log_mix ? "a log's clients" : "random addresses", found);
    // A child's peak resident set counts what it shares with this process
    // until it starts its program.
    std::string().swap(peer_answers);

    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < configs.size(); ++k) {
        Config& config = configs[(static_cast<std::size_t>(round) + k) % configs.size()];
        config.samples.push_back(run(*config.command, in, out, cpusOf(config.cpus)));
      }
    }
    double peer_wall = 0;
    for (const Config& config : configs) {
      std::vector<double> walls, cpus;
      long rss = 0;
      for (const Sample& s : config.samples) {
        walls.push_back(s.wall);
        cpus.push_back(s.cpu);
        rss = std::max(rss, s.max_rss_kb);
      }
      const double wall = median(walls);
      if (&config == &configs.front()) peer_wall = wall;
      std::printf(
          "%s on %d CPU%s: %s\n  median %.1f ms wall, %.1f ms CPU; %.2f million lines/s; peak "
          "RSS %.1f MB",
          config.name, config.cpus, config.cpus == 1 ? "" : "s", (*config.command)[0], wall * 1e3,
          median(cpus) * 1e3, static_cast<double>(lines) / wall / 1e6,
          static_cast<double>(rss) / 1024);
      if (&config != &configs.front()) {
        std::printf("; lines per second / peer's on 1 CPU = %.2f", peer_wall / wall);
      }
      std::printf("\n");
    }
    std::printf("(medians of %d interleaved rounds; one CPU: %d)\n", rounds, usable.front());
  }
  unlink(in.c_str());
  unlink(out.c_str());
  rmdir(dir.c_str());
  return status;
}
