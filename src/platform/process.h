// Running another program for a moment and learning how it ended: how
// self-update sees that a new executable starts on this machine before it
// installs it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace marlowkest::platform {

// How a program run by RunBriefly ended.
struct BriefRun {
  enum class End { kExited, kKilled, kTimedOut };
  End end = End::kExited;
  int status = 0;  // the exit status (kExited) or the signal's number (kKilled)
  // The first line it wrote to its standard output or error, without the
  // line end, cut at kMaxFirstLine bytes.
  std::string first_line;
};

inline constexpr size_t kMaxFirstLine = 512;

// Runs the file `path` with `argv` (its argv[0] included) and no variables
// but `env` ("NAME=value"): standard input from /dev/null, standard output
// and error into one pipe, no other descriptor of this process, a process
// group of its own, every signal's default action and none blocked. What it
// writes past the first line is read and dropped, so that it never waits on
// a full pipe. When it has not ended after `limit`, it and its process group
// are killed with SIGKILL (kTimedOut); when it has, what it left running in
// its group is killed. A signal that ends this process meanwhile kills them
// too.
//
// Fails only when it cannot be started: "start <path>: <reason>".
Result<BriefRun> RunBriefly(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, std::chrono::milliseconds limit);

// "SIGSEGV" for SIGSEGV, "signal 70" for a number without a name.
std::string SignalName(int signal);

}  // namespace marlowkest::platform
