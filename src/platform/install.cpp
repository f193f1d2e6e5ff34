#include "platform/install.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "base/quote.h"
#include "platform/cleanup.h"
#include "platform/path.h"

namespace marlowkest::platform {
namespace {

constexpr int kDigits = 9;

std::string replacementPrefix(const std::string& name) { return "." + name + ".new"; }

bool isReplacementName(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kDigits || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one path

// The directory part of `path` as written: unlike SplitPath it keeps ".."
// elements, which only the file system can resolve when links lie before
// them.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether no one but root and the user the process runs as can have made
// the link `link`, found in `dir`, or put another in its place.
bool trustedLink(const struct stat& link, const std::string& dir) {
  const uid_t self = ::geteuid();
  if (link.st_uid == 0 || link.st_uid == self) return true;
  struct stat holder;
  if (::stat(dir.c_str(), &holder) != 0) return false;
  return (holder.st_uid == 0 || holder.st_uid == self) &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Gives the new file what the administrator set on the old one.
Result<void> copyAttributes(const File& file, const std::optional<struct stat>& old,
                            const InstallOptions& options, const std::string& shown) {
  if (old) {
    // Owner and group first: changing them may clear the mode's set-id bits.
    if (::fchown(file.fd(), old->st_uid, old->st_gid) != 0) {
      // An unprivileged run can still give the file its group, when it is
      // one of the user's; otherwise the file keeps the run's own.
      if (::fchown(file.fd(), static_cast<uid_t>(-1), old->st_gid) != 0) {
      }
    }
    if (::fchmod(file.fd(), old->st_mode & 07777) != 0) {
      return std::unexpected(SystemError("chmod", shown, errno));
    }
    return {};
  }
  const mode_t mode = static_cast<mode_t>(options.new_file_mode) & ~currentUmask();
  if (::fchmod(file.fd(), mode) != 0) return std::unexpected(SystemError("chmod", shown, errno));
  return {};
}

// Gives `file` the modification time `time`, or, where its file system
// stores another (one that holds no date so late clamps it), the time of
// the install: a date that no one gave, which the next run's comparison
// never meets, would be worse than none.
Result<void> setModifiedTime(const File& file, std::time_t time, const std::string& shown) {
  const timespec times[2] = {{0, UTIME_NOW}, {time, 0}};
  if (::futimens(file.fd(), times) != 0) {
    return std::unexpected(SystemError("chtimes", shown, errno));
  }
  struct stat st;
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(SystemError("stat", shown, errno));
  if (st.st_mtime == time) return {};
  if (::futimens(file.fd(), nullptr) != 0) {
    return std::unexpected(SystemError("chtimes", shown, errno));
  }
  return {};
}

// Removes a file of this run together with its registration, with the
// signals held back: once the name is free for others, the handler must no
// longer take it.
void removeRegistered(RemoveOnSignal& guard, const std::string& path) {
  DeferSignals deferred;
  guard.Release();
  ::unlink(path.c_str());
}

}  // namespace

bool IsStorableFileTime(std::time_t time) { return time > 0 && time <= kLatestFileTime; }

Result<InstallTarget> ResolveInstallTarget(const std::string& named) {
  std::string path = named;
  for (int links = 0;; ++links) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      // A missing file is installed anew; a link that leads nowhere is not
      // followed into a file made at its end.
      if (errno == ENOENT && links == 0) return InstallTarget{named, named};
      return std::unexpected(SystemError("open", named, errno));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (links == 0) return InstallTarget{named, named};
      break;
    }
    if (links == kMaxLinks) return std::unexpected(SystemError("open", named, ELOOP));
    const std::string dir = directoryOf(path);
    if (!trustedLink(st, dir)) {
      return Fail(EscapeControls(path) + " is a symbolic link of another user (uid " +
                  std::to_string(st.st_uid) +
                  ") in a directory others can write; not following it");
    }
    char text[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
    if (n < 0) return std::unexpected(SystemError("open", named, errno));
    if (static_cast<size_t>(n) == sizeof text) {
      return std::unexpected(SystemError("open", named, ENAMETOOLONG));
    }
    const std::string_view to(text, static_cast<size_t>(n));
    path = to.starts_with('/') ? std::string(to) : dir + "/" + std::string(to);
  }
  // The replaced file's directory as the kernel resolves it, so that every
  // way to the same file locks the same lock file.
  char resolved[PATH_MAX];
  if (::realpath(directoryOf(path).c_str(), resolved) == nullptr) {
    return std::unexpected(SystemError("open", named, errno));
  }
  return InstallTarget{named, JoinPath(resolved, SplitPath(path).second)};
}

Result<LockedTarget> LockInstallTarget(const std::string& named, std::chrono::seconds wait_limit,
                                       Output& out) {
  auto target = ResolveInstallTarget(named);
  if (!target) return std::unexpected(target.error());
  const LockWait wait{
      [&] {
        out.Verbose({"Waiting for another update of ", EscapeControls(named), " to finish"});
      },
      wait_limit};
  auto lock = FileLock::Acquire(LockPathFor(target->real), wait, named);
  if (!lock) return std::unexpected(lock.error());
  return LockedTarget{std::move(*target), std::move(*lock)};
}

Result<void> InstallFile(const InstallTarget& target, const File& source,
                         const std::string& source_path, const InstallOptions& options) {
  const std::string& real = target.real;
  const std::string& shown = target.named;
  auto [dir, name] = SplitPath(real);

  std::optional<struct stat> old;
  if (struct stat st; ::stat(real.c_str(), &st) == 0) {
    old = st;
  } else if (errno != ENOENT) {
    return std::unexpected(SystemError("open", shown, errno));
  }

  if (::lseek(source.fd(), 0, SEEK_SET) != 0) {
    return std::unexpected(SystemError("read", source_path, errno));
  }
  // Named before the replacement is made: memory that ran out in between
  // would leave the replacement behind.
  const std::string old_link = real + ".old";
  // Private until it is complete: no one reads a partial file through a
  // mode more open than the final one.
  std::optional<DeferSignals> deferred(std::in_place);
  auto created = CreateUnique(dir, replacementPrefix(name), kDigits, 0600, 10000, shown);
  if (!created) return std::unexpected(created.error());
  TempFile staged = std::move(*created);
  RemoveOnSignal guard(staged.path);
  deferred.reset();

  RemoveOnSignal old_guard;
  bool linked_old = false;
  bool renamed = false;
  // What the install made goes when it fails, and when a throw passes here
  // (memory ran out, in the caller's check say).
  auto removeMade = [&] {
    staged.file.Close();
    if (!renamed) removeRegistered(guard, staged.path);
    if (linked_old) removeRegistered(old_guard, old_link);
  };
  auto install = [&]() -> Result<void> {
    if (auto copied = CopyFile(source, source_path, staged.file, shown); !copied) return copied;
    if (auto set = copyAttributes(staged.file, old, options, shown); !set) return set;
    if (options.modified) {
      if (auto set = setModifiedTime(staged.file, *options.modified, shown); !set) return set;
    }
    // The data must be on disk before its name replaces the old file.
    if (::fsync(staged.file.fd()) != 0) return std::unexpected(SystemError("sync", shown, errno));
    if (int err = staged.file.Close(); err != 0) {
      return std::unexpected(SystemError("close", shown, err));
    }
    if (options.before_rename) {
      if (auto checked = options.before_rename(staged.path); !checked) return checked;
    }
    if (options.keep_old_until_done && old) {
      if (::unlink(old_link.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(SystemError("remove", old_link, errno));
      }
      // A full copy of the old file must not outlive a run that a signal
      // ends. Where the file system has no hard links, the rename alone is
      // atomic enough.
      DeferSignals deferred_link;
      linked_old = ::link(real.c_str(), old_link.c_str()) == 0;
      if (linked_old) old_guard = RemoveOnSignal(old_link);
    }
    // The replacement's name is gone once renamed: it leaves the handler's
    // care at the same moment.
    DeferSignals deferred_rename;
    if (::rename(staged.path.c_str(), real.c_str()) != 0) {
      return std::unexpected(SystemError("rename", shown, errno));
    }
    renamed = true;
    guard.Release();
    return {};
  };
  try {
    if (auto done = install(); !done) {
      removeMade();
      return done;
    }
    // Best effort: the rename is atomic already; this makes it durable.
    (void)SyncDirectory(dir);
  } catch (...) {
    removeMade();
    throw;
  }
  if (!linked_old) return {};
  DeferSignals deferred_remove;
  old_guard.Release();
  return RemoveFile(old_link);
}

void RemoveStaleReplacements(const InstallTarget& target) {
  auto [dir, name] = SplitPath(target.real);
  const std::string prefix = replacementPrefix(name);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  File directory(fd);
  for (const std::string& file : ListDirectory(fd)) {
    struct stat st;
    if (isReplacementName(file, prefix) &&
        ::fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(fd, file.c_str(), 0);
    }
  }
}

}  // namespace marlowkest::platform
