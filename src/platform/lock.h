// One update at a time per target: an advisory lock (flock) on a lock file
// beside the file being replaced. The kernel releases it when the holder
// ends, however it ends, so a crashed run never blocks the next one.
#pragma once

#include <fcntl.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "platform/cleanup.h"
#include "platform/file.h"

namespace marlowkest::platform {

// How long Acquire waits for another holder, and what it does first.
struct LockWait {
  // Runs once, before the first wait, when there is one.
  std::function<void()> on_wait;
  // The longest wait in all; then Acquire gives up.
  std::chrono::seconds limit{0};
};

class FileLock {
 public:
  // Locks `path` (created 0600 when missing, never through a symbolic link),
  // waiting while another process holds it, for at most `wait.limit`. With
  // `dir_fd`, the directory open there holds the lock file, under the last
  // element of `path`, wherever `path` leads meanwhile. `shown_path` (or
  // `path`, when it is empty) names the file the lock guards in messages:
  // "Lock file <path> belongs to another user (uid N); not updating
  // <shown>" for a lock file someone else made, which anyone holding it
  // could keep locked for ever; "Another update of <shown> is still running
  // after N seconds; giving up"; and "lock <shown>: <reason>". A lock file
  // that cannot be made or opened is named itself, as the file that
  // failed: "create <path>: <reason>" when there is none, "open <path>:
  // <reason>" when there is.
  static Result<FileLock> Acquire(const std::string& path, const LockWait& wait,
                                  const std::string& shown_path = {}, int dir_fd = AT_FDCWD);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Removes the lock file and releases the lock.
  ~FileLock();

 private:
  FileLock() = default;

  std::string path_;
  std::string name_;  // in dir_, when it is open
  File dir_;
  File file_;
  RemoveOnSignal guard_;
};

// The lock file that guards replacing `target`: ".<name>.lock" beside it.
std::string LockPathFor(const std::string& target);

}  // namespace marlowkest::platform
