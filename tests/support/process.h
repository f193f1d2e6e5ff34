// Running the built program in tests: standard output, standard error and the
// exit status are captured separately.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace marlowkest::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal number
};

struct RunOptions {
  // Variables to set (name -> value) or, with std::nullopt, to remove from
  // the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  // argv[0] as the program sees it; argv.front() is the file run otherwise.
  std::optional<std::string> argv0;
};

inline RunOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});
// Inside a TEST body `Run` names testing::Test::Run; use RunProgram there.
inline RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  return RunProgram(argv, options);
}

// The released build and the build whose endpoints are on loopback.
const char* ProgramPath();
const char* TestBuildPath();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& bytes, int mode = 0644);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

}  // namespace marlowkest::testing
