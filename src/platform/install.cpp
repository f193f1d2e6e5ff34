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

// The file that installing over `target` replaces: the target itself, or
// the file its symbolic links lead to.
Result<std::string> realTarget(const std::string& target) {
  struct stat st;
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
  char resolved[PATH_MAX];
  if (::realpath(target.c_str(), resolved) == nullptr) {
    return std::unexpected(SystemError("open", target, errno));
  }
  return std::string(resolved);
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

}  // namespace

Result<void> InstallFile(const std::string& target, const File& source,
                         const std::string& source_path, const InstallOptions& options) {
  auto real = realTarget(target);
  if (!real) return std::unexpected(real.error());
  auto [dir, name] = SplitPath(*real);

  std::optional<struct stat> old;
  if (struct stat st; ::stat(real->c_str(), &st) == 0) {
    old = st;
  } else if (errno != ENOENT) {
    return std::unexpected(SystemError("open", target, errno));
  }

  if (::lseek(source.fd(), 0, SEEK_SET) != 0) {
    return std::unexpected(SystemError("read", source_path, errno));
  }
  // Private until it is complete: no one reads a partial file through a
  // mode more open than the final one.
  std::optional<DeferSignals> deferred(std::in_place);
  auto created = CreateUnique(dir, replacementPrefix(name), kDigits, 0600, 10000, target);
  if (!created) return std::unexpected(created.error());
  TempFile staged = std::move(*created);
  RemoveOnSignal guard(staged.path);
  deferred.reset();

  const std::string old_link = *real + ".old";
  bool linked_old = false;
  auto done = [&]() -> Result<void> {
    if (auto copied = CopyFile(source, source_path, staged.file, target); !copied) return copied;
    if (auto set = copyAttributes(staged.file, old, options, target); !set) return set;
    if (options.modified) {
      const timespec times[2] = {{0, UTIME_NOW}, {*options.modified, 0}};
      if (::futimens(staged.file.fd(), times) != 0) {
        return std::unexpected(SystemError("chtimes", target, errno));
      }
    }
    // The data must be on disk before its name replaces the old file.
    if (::fsync(staged.file.fd()) != 0) return std::unexpected(SystemError("sync", target, errno));
    if (int err = staged.file.Close(); err != 0) {
      return std::unexpected(SystemError("close", target, err));
    }
    if (options.keep_old_until_done && old) {
      if (::unlink(old_link.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(SystemError("remove", old_link, errno));
      }
      // Where the file system has no hard links, the rename alone is
      // atomic enough.
      linked_old = ::link(real->c_str(), old_link.c_str()) == 0;
    }
    if (::rename(staged.path.c_str(), real->c_str()) != 0) {
      return std::unexpected(SystemError("rename", target, errno));
    }
    return {};
  }();
  if (!done) {
    staged.file.Close();
    ::unlink(staged.path.c_str());
    if (linked_old) ::unlink(old_link.c_str());
    return done;
  }
  guard.Release();
  // Best effort: the rename is atomic already; this makes it durable.
  (void)SyncDirectory(dir);
  if (linked_old) return RemoveFile(old_link);
  return {};
}

void RemoveStaleReplacements(const std::string& target) {
  auto real = realTarget(target);
  if (!real) return;
  std::vector<std::string> paths = {target};
  if (*real != target) paths.push_back(*real);
  for (const std::string& path : paths) {
    auto [dir, name] = SplitPath(path);
    const std::string prefix = replacementPrefix(name);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    File directory(fd);
    for (const std::string& file : ListDirectory(fd)) {
      struct stat st;
      if (isReplacementName(file, prefix) &&
          ::fstatat(fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        ::unlinkat(fd, file.c_str(), 0);
      }
    }
  }
}

}  // namespace marlowkest::platform
