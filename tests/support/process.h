// Running the built program in tests: standard output, standard error and the
// exit status are captured separately.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace marlowkest::testing {

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;         // the exit status, or 128 + the signal number
  long minor_faults = -1;  // page faults that read nothing from disk
};

struct RunOptions {
  // Variables to set (name -> value) or, with std::nullopt, to remove from
  // the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;
  // argv[0] as the program sees it; argv.front() is the file run otherwise.
  std::optional<std::string> argv0;
  // Run as the user and group "nobody" (through setpriv; the test must run
  // as root, and argv0 is then ignored).
  bool as_nobody = false;
  // Standard input: these bytes through a pipe that is closed after them
  // (they are in it when the program starts); with input_pipe, a pipe that
  // also ChildProcess::WriteInput feeds, until CloseInput; or else the
  // file input_file.
  std::optional<std::string> input;
  bool input_pipe = false;
  std::string input_file = "/dev/null";
};

inline RunOptions WithEnv(std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  return options;
}

RunResult RunProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started in the background; its output is collected until Wait.
// The destructor kills and reaps a child that was not waited for.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal);
  // Queues bytes for the program's standard input (RunOptions::input_pipe);
  // they are written while output is collected.
  void WriteInput(const std::string& bytes);
  // Closes standard input once the bytes queued are written.
  void CloseInput();
  // The bytes in the input pipe that the program has not read yet.
  int UnreadInput() const;
  // Collects output until standard output holds `text` (true) or `timeout_ms`
  // pass or the program closes its output (false).
  bool WaitForOutput(const std::string& text, int timeout_ms);
  // Waits for the end and gives everything it wrote.
  RunResult Wait();

 private:
  // Reads what is there within `timeout_ms`, writing queued input; false
  // once both streams ended.
  bool pump(int timeout_ms);
  void writeInput();

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  int input_ = -1;  // our end of the input pipe
  std::string pending_input_;
  bool close_input_ = false;  // once pending_input_ is written
  RunResult result_;
};
// Inside a TEST body `Run` names testing::Test::Run; use RunProgram there.
inline RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {}) {
  return RunProgram(argv, options);
}

// The released build and the build whose endpoints are on loopback.
// Starts `argv` (the file looked up in PATH) with `in` and `out` as its
// standard input and output (-1 keeps the test's), for tests that need the
// other ends of those streams in their own hands; gives the pid, or -1.
pid_t StartWithStreams(const std::vector<std::string>& argv, int in, int out);

// Reads `fd` to its end, calling `after_read` with all read so far after
// each read (to read slowly, say); a read error other than EINTR fails the
// test and ends the reading.
std::string ReadToEnd(int fd, const std::function<void(const std::string&)>& after_read = {});

const char* ProgramPath();
const char* TestBuildPath();

// The real GeoLite2-Country database that scripts/sample-db fetches:
// $MARLOWKEST_SAMPLE_DB, or else sample/ in the source tree; empty when no
// file is there, and a test that needs it skips with kNoSampleDatabase.
std::string SampleDatabasePath();
inline constexpr char kNoSampleDatabase[] =
    "no sample database: run scripts/sample-db, or set MARLOWKEST_SAMPLE_DB to a "
    "GeoLite2-Country.mmdb, to check against real data";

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
// The names in `dir`, sorted.
std::vector<std::string> ListDir(const std::string& dir);

// Takes the lock at `path` (creating its file) as another run of an update
// would; gives the descriptor that holds it, or -1 (and the test fails).
int HoldLock(const std::string& path);
// Lets it go as that run does when it ends: removes the file, then closes.
void ReleaseLock(const std::string& path, int fd);

// Does to the one private directory of a run in `parent` what another user
// who may write `parent` can do: renames it to `moved_to` and makes a
// directory of their own under its name (owned by nobody when the test runs
// as root) holding `files` (name, bytes). Gives that directory's path.
std::string SwapPrivateDir(const std::string& parent, const std::string& moved_to,
                           const std::vector<std::pair<std::string, std::string>>& files);

// Whether `err` is the one time-stamped line a run writes on standard error
// when its standard output refused a write for lack of space, after
// `prefix` (the journal's priority, say).
bool IsLostOutputLine(const std::string& err, const std::string& prefix = "");

// Whether `done` came true within `timeout_ms`, asking every millisecond.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms);

// strace, which some tests use to hold the program at one system call
// while they act; "" when it is not installed.
std::string StracePath();

// The process that `parent` (strace) started, once it runs `program`; -1
// when none does within ten seconds. (strace starts short-lived children
// of its own first.)
pid_t ChildRunning(pid_t parent, const std::string& program);

// Whether the process `pid` stands in the system call `number` (as a
// tracer holds it there) for at least `for_ms`, not merely passing through,
// and `about` (when given) holds for the call's arguments.
bool HeldInSystemCall(
    pid_t pid, long number,
    const std::function<bool(const std::vector<unsigned long>& arguments)>& about = {},
    int for_ms = 50);

// What the process `pid` has open as descriptor `fd`, as /proc shows it.
std::string DescriptorPath(pid_t pid, unsigned long fd);
// The NUL-terminated text at `address` in the memory of the process `pid`.
std::string TextInProcess(pid_t pid, unsigned long address);

}  // namespace marlowkest::testing
