#include "platform/lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/quote.h"
#include "platform/path.h"

namespace marlowkest::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Waits for the lock held by another process until `deadline`. flock
// cannot wait with a time limit, so this asks again and again, a little
// less often each time, up to 20 times a second.
Result<void> lockWaiting(int fd, Clock::time_point deadline, const LockWait& wait,
                         const std::string& shown) {
  auto pause = std::chrono::milliseconds(5);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return std::unexpected(SystemError("lock", shown, errno));
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      return Fail("Another update of " + EscapeControls(shown) + " is still running after " +
                  std::to_string(wait.limit.count()) + " seconds; giving up");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<FileLock> FileLock::Acquire(const std::string& path, const LockWait& wait,
                                   const std::string& shown_path) {
  const std::string& shown = shown_path.empty() ? path : shown_path;
  std::optional<Clock::time_point> deadline;
  // Copied before the file may be made, so that once it is, nothing but
  // registering it allocates, and that is undone by the lock's destructor.
  std::string lock_path = path;
  for (;;) {
    // A lock file this run creates is registered for removal before a
    // signal can end the run; only a wait for another run's lock lets
    // signals through, and then the file is that run's.
    std::optional<DeferSignals> deferred(std::in_place);
    // O_NONBLOCK: a FIFO put at the path must not stall the open.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SystemError("open", shown, errno));
    File file(fd);
    struct stat held;
    if (::fstat(fd, &held) != 0) return std::unexpected(SystemError("stat", shown, errno));
    if (!S_ISREG(held.st_mode)) return std::unexpected(SystemError("open", shown, EINVAL));
    // Another user who made the file can hold its lock as long as they
    // like, and take it away by removing the file.
    if (held.st_uid != ::geteuid()) {
      return Fail("Lock file " + EscapeControls(path) + " belongs to another user (uid " +
                  std::to_string(held.st_uid) + "); not updating " + EscapeControls(shown));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return std::unexpected(SystemError("lock", shown, errno));
      deferred.reset();
      if (!deadline) {
        if (wait.on_wait) wait.on_wait();
        deadline = Clock::now() + wait.limit;
      }
      if (auto locked = lockWaiting(fd, *deadline, wait, shown); !locked) {
        return std::unexpected(locked.error());
      }
      deferred.emplace();
    }
    // The holder before us removes the file as it finishes: a lock on a
    // file that no longer has this name guards nothing, so try again.
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      continue;
    }
    FileLock lock;
    lock.path_ = std::move(lock_path);
    lock.file_ = std::move(file);
    lock.guard_ = RemoveOnSignal(path);
    return lock;
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      guard_(std::move(other.guard_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(file_, other.file_);
  std::swap(guard_, other.guard_);
  return *this;
}

FileLock::~FileLock() {
  if (path_.empty()) return;
  {
    // Unregistered and removed with the signals held back: once the name
    // is free, another run may make its own lock file under it, which a
    // handler of this run must never take.
    DeferSignals deferred;
    guard_.Release();
    // Removed while still held, so no one can lock the old file and
    // believe it still guards the name.
    ::unlink(path_.c_str());
  }
  file_.Close();
}

std::string LockPathFor(const std::string& target) {
  auto [dir, name] = SplitPath(target);
  return JoinPath(dir, "." + name + ".lock");
}

}  // namespace marlowkest::platform
