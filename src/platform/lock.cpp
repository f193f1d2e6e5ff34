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
                                   const std::string& shown_path, int dir_fd) {
  const std::string& shown = shown_path.empty() ? path : shown_path;
  // The lock file's name where it is opened: in the directory given, or
  // the path itself.
  const std::string name = dir_fd == AT_FDCWD ? path : SplitPath(path).second;
  File dir;
  if (dir_fd != AT_FDCWD) {
    // The lock's own hold on the directory, to remove the file from it.
    int held_dir = ::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (held_dir < 0) return std::unexpected(SystemError("open", shown, errno));
    dir = File(held_dir);
  }
  const int at = dir.is_open() ? dir.fd() : AT_FDCWD;
  std::optional<Clock::time_point> deadline;
  // Copied before the file may be made, so that once it is, nothing but
  // registering it allocates, and that is undone by the lock's destructor.
  std::string lock_path = path;
  std::string lock_name = name;
  for (;;) {
    // A lock file this run creates is registered for removal before a
    // signal can end the run; only a wait for another run's lock lets
    // signals through, and then the file is that run's.
    std::optional<DeferSignals> deferred(std::in_place);
    // O_NONBLOCK: a FIFO put at the path must not stall the open.
    int fd =
        ::openat(at, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
      // The lock file is what failed, not the file it guards, which the
      // user may well be able to write.
      const int error = errno;
      struct stat there;
      const bool exists = ::fstatat(at, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      return std::unexpected(SystemError(exists ? "open" : "create", path, error));
    }
    File file(fd);
    struct stat held;
    if (::fstat(fd, &held) != 0) return std::unexpected(SystemError("stat", shown, errno));
    if (!S_ISREG(held.st_mode)) return std::unexpected(SystemError("open", path, EINVAL));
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
    if (::fstatat(at, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;
    }
    FileLock lock;
    lock.path_ = std::move(lock_path);
    lock.name_ = std::move(lock_name);
    lock.dir_ = std::move(dir);
    lock.file_ = std::move(file);
    lock.guard_ = lock.dir_.is_open() ? RemoveOnSignal(lock.dir_.fd(), lock.name_)
                                      : RemoveOnSignal(lock.path_);
    return lock;
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      name_(std::exchange(other.name_, {})),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      guard_(std::move(other.guard_)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(name_, other.name_);
  std::swap(dir_, other.dir_);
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
    ::unlinkat(dir_.is_open() ? dir_.fd() : AT_FDCWD, name_.c_str(), 0);
  }
  file_.Close();
  dir_.Close();
}

std::string LockPathFor(const std::string& target) {
  auto [dir, name] = SplitPath(target);
  return JoinPath(dir, "." + name + ".lock");
}

}  // namespace marlowkest::platform
