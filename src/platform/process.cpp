#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/cleanup.h"
#include "platform/file.h"

namespace marlowkest::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a wait for output lasts before the program's end is looked
// for again: a program that exits while a child of its own keeps the pipe
// open is still seen to have ended.
constexpr std::chrono::milliseconds kWaitSlice{20};

// What the program wrote: the first line kept, the rest dropped.
struct FirstLine {
  std::string text;
  bool complete = false;

  void Add(std::string_view piece) {
    if (complete) return;
    const size_t end = piece.find('\n');
    const size_t room = kMaxFirstLine - text.size();
    text.append(piece.substr(0, std::min(end, room)));
    complete = end != std::string_view::npos || text.size() == kMaxFirstLine;
  }
};

// Reads what the pipe holds now; false once it reached its end (or failed).
bool drain(int fd, FirstLine& line) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      line.Add(std::string_view(buffer, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// How `pid` ended, once it has, without waiting and without reaping it:
// until it is reaped, its number names no other process or group. An error
// when there is no such child.
Result<std::optional<BriefRun>> ended(pid_t pid, const std::string& path) {
  siginfo_t info{};
  int done;
  do {
    done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (done < 0 && errno == EINTR);
  if (done < 0) return std::unexpected(SystemError("wait for", path, errno));
  if (info.si_pid != pid) return std::nullopt;
  BriefRun run;
  if (info.si_code == CLD_EXITED) {
    run.status = info.si_status;
  } else {
    run.end = BriefRun::End::kKilled;
    run.status = info.si_status;
  }
  return run;
}

// While it lives, SIGCHLD has its default action: a run started with it
// ignored (which a parent may leave to its children) would have its
// children reaped by the kernel, and their status lost.
class ChildStatusKept {
 public:
  ChildStatusKept() {
    ::sigaction(SIGCHLD, nullptr, &inherited_);
    if (inherited_.sa_handler != SIG_IGN) return;
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    changed_ = ::sigaction(SIGCHLD, &by_default, nullptr) == 0;
  }
  ~ChildStatusKept() {
    if (changed_) ::sigaction(SIGCHLD, &inherited_, nullptr);
  }
  ChildStatusKept(const ChildStatusKept&) = delete;
  ChildStatusKept& operator=(const ChildStatusKept&) = delete;

 private:
  struct sigaction inherited_ {};
  bool changed_ = false;
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The parts of posix_spawn's request, released however the start goes.
struct SpawnRequest {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  SpawnRequest() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnRequest() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnRequest(const SpawnRequest&) = delete;
  SpawnRequest& operator=(const SpawnRequest&) = delete;
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
  std::vector<char*> list;
  list.reserve(texts.size() + 1);
  for (const std::string& text : texts) list.push_back(const_cast<char*>(text.c_str()));
  list.push_back(nullptr);
  return list;
}

}  // namespace

Result<BriefRun> RunBriefly(const std::string& path, const std::vector<std::string>& argv,
                            const std::vector<std::string>& env, std::chrono::milliseconds limit) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    return std::unexpected(SystemError("start", path, errno));
  }
  File reader(ends[0]);
  File writer(ends[1]);

  ChildStatusKept child_status;
  SpawnRequest request;
  // The program's standard output and error are the pipe, its input reads
  // nothing, and every other descriptor stays here, whether or not it was
  // opened close-on-exec: a lock or a directory of this run is not the
  // program's to hold.
  posix_spawn_file_actions_addopen(&request.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&request.actions, writer.fd(), 1);
  posix_spawn_file_actions_adddup2(&request.actions, writer.fd(), 2);
  posix_spawn_file_actions_addclosefrom_np(&request.actions, 3);
  // A group of its own, so that whatever it starts is killed with it; and
  // signals as a program expects them, whatever this run holds back or
  // ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&request.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&request.attributes, 0);
  posix_spawnattr_setsigmask(&request.attributes, &none);
  posix_spawnattr_setsigdefault(&request.attributes, &all);

  const std::vector<char*> arguments = pointers(argv);
  const std::vector<char*> variables = pointers(env);
  pid_t pid = -1;
  std::optional<KillOnSignal> kill_on_signal;
  {
    // Registered before a signal can end this run with the program left
    // running.
    DeferSignals deferred;
    if (int err = ::posix_spawn(&pid, path.c_str(), &request.actions, &request.attributes,
                                arguments.data(), variables.data());
        err != 0) {
      return std::unexpected(SystemError("start", path, err));
    }
    kill_on_signal.emplace(pid);
  }
  writer.Close();

  const Clock::time_point deadline = Clock::now() + limit;
  FirstLine line;
  bool open = true;
  BriefRun run;
  for (;;) {
    auto end = ended(pid, path);
    if (!end) {
      ::kill(-pid, SIGKILL);
      return std::unexpected(end.error());
    }
    if (const std::optional<BriefRun>& ended_run = *end) {
      // What it wrote just before its end is in the pipe still.
      if (open) drain(reader.fd(), line);
      // Whatever it started and left in its group goes too.
      ::kill(-pid, SIGKILL);
      reap(pid);
      run = *ended_run;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      // Not reaped yet, so the group's number is still the program's.
      ::kill(-pid, SIGKILL);
      reap(pid);
      run.end = BriefRun::End::kTimedOut;
      break;
    }
    const auto wait = std::min(left, kWaitSlice);
    if (open) {
      pollfd ready{reader.fd(), POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(wait.count())) > 0) open = drain(reader.fd(), line);
    } else {
      const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(wait).count())};
      ::nanosleep(&pause, nullptr);
    }
  }
  run.first_line = std::move(line.text);
  return run;
}

std::string SignalName(int signal) {
  if (const char* name = ::sigabbrev_np(signal)) return "SIG" + std::string(name);
  return "signal " + std::to_string(signal);
}

}  // namespace marlowkest::platform
