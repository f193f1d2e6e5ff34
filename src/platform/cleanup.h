// Files that must not outlive a run that is interrupted. The update commands
// register what they create (their private directory and the files in it, a
// replacement being written beside an installed file, a lock file); when
// SIGINT, SIGTERM or SIGHUP ends the process, the handler removes whatever
// is still registered and then lets the signal take its default course. On
// every other way out the owners remove their files themselves.
//
// A library that calls exit in the middle of a run has them removed too.
//
// SIGKILL cannot be caught: what a killed run leaves is cleared by the next
// run (see PrivateDir::SweepStale and RemoveStaleReplacements).
#pragma once

#include <string_view>

namespace marlowkest::platform {

class RemoveOnSignal {
 public:
  enum class Kind { kFile, kDirectory };

  RemoveOnSignal() = default;
  // Registers `path` (absolute or relative to the working directory, which
  // the program never changes). Directories are removed after the files, so
  // an empty private directory goes too.
  explicit RemoveOnSignal(std::string_view path, Kind kind = Kind::kFile);
  // Registers `name` in the directory open as `dir_fd`, which must stay
  // open while this is registered: what is removed is then the entry in
  // that very directory, wherever its path leads meanwhile.
  RemoveOnSignal(int dir_fd, std::string_view name, Kind kind = Kind::kFile);
  RemoveOnSignal(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal& operator=(RemoveOnSignal&& other) noexcept;
  RemoveOnSignal(const RemoveOnSignal&) = delete;
  RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;
  // Unregisters; the path itself is left as it is.
  ~RemoveOnSignal();

  // Unregisters now, for a file that was renamed into place or removed.
  void Release();

 private:
  int slot_ = -1;
};

// Kills the process group `group` with SIGKILL while it lives, when SIGINT,
// SIGTERM or SIGHUP ends the run: a program that the run started in a group
// of its own gets no signal from the terminal, and must not outlive it. One
// group at a time.
class KillOnSignal {
 public:
  explicit KillOnSignal(int group);
  ~KillOnSignal();
  KillOnSignal(const KillOnSignal&) = delete;
  KillOnSignal& operator=(const KillOnSignal&) = delete;
};

// Holds SIGINT, SIGTERM and SIGHUP back while it lives, so that a file is
// never created without being registered: make the file and its
// RemoveOnSignal inside one such scope.
class DeferSignals {
 public:
  DeferSignals();
  ~DeferSignals();
  DeferSignals(const DeferSignals&) = delete;
  DeferSignals& operator=(const DeferSignals&) = delete;

 private:
  unsigned long long old_[16];  // a sigset_t, without the header
};

}  // namespace marlowkest::platform
