// Whole-process timing of several commands, interleaved: every round starts
// each command once, in a shuffled order, so a change in the machine's load
// falls on all of them alike. Prints each command's median wall time and its
// ratio to the first command's.
//   spawn_bench ROUNDS -- cmd1 args... -- cmd2 args... [-- ...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

// Splits the arguments after ROUNDS into one argument list per "--" and hands each to runOnce,
// which starts a process, waits for it and gives the wall time. Warm-up results are dropped; later
// ones are kept by command, whatever the shuffled order. A command that fails to start or exits
// nonzero ends the whole program, so no table is printed from partial results.
extern char** environ;

namespace {

// Gives microseconds from before the spawn until the child is reaped. argv must end in a null
// pointer, and argv[0] must be a path, since posix_spawn does not search PATH.
double runOnce(const std::vector<char*>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    std::perror(argv[0]);
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  clock_gettime(CLOCK_MONOTONIC, &end);
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0]);
    std::exit(1);
  }
  // The nanosecond difference may be negative: 1.9 s to 2.1 s gives 1000000 - 800000 = 200000 us.
  return static_cast<double>(end.tv_sec - start.tv_sec) * 1e6 +
         static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  // Requiring "--" here means the loop below creates a command before back() is first used.
  if (argc < 4 || std::string(argv[2]) != "--") {
    std::fprintf(stderr, "usage: %s ROUNDS -- cmd args... [-- cmd args...]\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char*>> commands;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) == "--") {
      commands.emplace_back();
    } else {
      commands.back().push_back(argv[i]);
    }
  }
  for (auto& command : commands) command.push_back(nullptr);

  std::vector<std::vector<double>> times(commands.size());
  std::vector<size_t> order(commands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(12345);
  for (int warm = 0; warm < 20; ++warm) {
    for (const auto& command : commands) runOnce(command);
  }
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(order.begin(), order.end(), random);
    for (size_t i : order) times[i].push_back(runOnce(commands[i]));
  }
  std::vector<double> medians;
  for (auto& t : times) {
    // With an even count this takes the upper middle: of 10 times, t[5], the sixth smallest.
    std::sort(t.begin(), t.end());
    medians.push_back(t[t.size() / 2]);
  }
  for (size_t i = 0; i < commands.size(); ++i) {
    std::string shown;
    for (char* arg : commands[i]) {
      if (arg != nullptr) shown += std::string(shown.empty() ? "" : " ") + arg;
    }
    std::printf("%8.0f us  %.2fx  %s\n", medians[i], medians[i] / medians[0], shown.c_str());
  }
  return 0;
}
