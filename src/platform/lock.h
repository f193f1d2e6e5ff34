// One update at a time per target: an advisory lock (flock) on a lock file
// beside the file being replaced. The kernel releases it when the holder
// ends, however it ends, so a crashed run never blocks the next one.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/cleanup.h"
#include "platform/file.h"

namespace marlowkest::platform {

class FileLock {
 public:
  // Locks `path` (created 0600 when missing, never through a symbolic link),
  // waiting while another process holds it; `on_wait` runs once, before the
  // wait, when there is one. Errors read "open <shown_path>: <reason>", with
  // `path` when `shown_path` is empty.
  static Result<FileLock> Acquire(const std::string& path, const std::function<void()>& on_wait,
                                  const std::string& shown_path = {});

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Removes the lock file and releases the lock.
  ~FileLock();

 private:
  FileLock() = default;

  std::string path_;
  File file_;
  RemoveOnSignal guard_;
};

// The lock file that guards replacing `target`: ".<name>.lock" beside it.
std::string LockPathFor(const std::string& target);

}  // namespace marlowkest::platform
