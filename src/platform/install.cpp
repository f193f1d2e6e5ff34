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

// Whether no one but root and the user the process runs as can have made
// the link whose status is `link`, found in the directory whose status is
// `holder`, or put another in its place.
bool trustedLink(const struct stat& link, const struct stat& holder) {
  const uid_t self = ::geteuid();
  if (link.st_uid == 0 || link.st_uid == self) return true;
  return (holder.st_uid == 0 || holder.st_uid == self) &&
         (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string_view kindName(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

// A path's elements still to be walked, the next one last; each knows
// whether it came from a link's text.
struct Element {
  std::string name;
  bool from_link;
};

// The elements of `path` in order, without empty ones and ".".
std::vector<std::string> elementsOf(std::string_view path) {
  std::vector<std::string> elements;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view name = path.substr(start, slash - start);
    if (!name.empty() && name != ".") elements.emplace_back(name);
    start = slash + 1;
  }
  return elements;
}

void pushElements(std::vector<Element>& pending, std::string_view path, bool from_link) {
  const std::vector<std::string> elements = elementsOf(path);
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    pending.push_back({*it, from_link});
  }
}

// The refusal of a target that is no regular file, which an install would
// replace by one (a device, say, that the system needs).
std::unexpected<Error> notRegularFile(const std::string& named, mode_t mode, bool linked) {
  return Fail(EscapeControls(named) + (linked ? " leads to " : " is ") +
              std::string(kindName(mode)) + ", not a regular file; not replacing it");
}

std::string spelledJoin(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

std::string joinElements(const std::vector<std::string>& elements) {
  std::string path;
  for (const std::string& element : elements) path += "/" + element;
  return path.empty() ? "/" : path;
}

mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Gives the new file what the administrator set on the old one, or what
// the caller asks for instead.
Result<void> copyAttributes(const File& file, const std::optional<struct stat>& old,
                            const InstallOptions& options, const std::string& shown) {
  std::optional<FileAttributes> kept = options.attributes;
  if (!kept && old) kept = FileAttributes{old->st_uid, old->st_gid, old->st_mode};
  if (kept) {
    // Owner and group first: changing them may clear the mode's set-id bits.
    if (::fchown(file.fd(), kept->owner, kept->group) != 0) {
      // An unprivileged run can still give the file its group, when it is
      // one of the user's; otherwise the file keeps the run's own owner and
      // group, which is no reason to refuse the install.
      [[maybe_unused]] const int kept_own_group =
          ::fchown(file.fd(), static_cast<uid_t>(-1), kept->group);
    }
    if (::fchmod(file.fd(), kept->mode & 07777) != 0) {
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

// Removes a file of this run, `name` in the directory open as `dir_fd`,
// together with its registration, with the signals held back: once the
// name is free for others, the handler must no longer take it.
void removeRegistered(RemoveOnSignal& guard, int dir_fd, const char* name) {
  DeferSignals deferred;
  guard.Release();
  ::unlinkat(dir_fd, name, 0);
}

InstalledFile installedFile(const struct stat& st) {
  return {{st.st_uid, st.st_gid, st.st_mode & 07777},
          st.st_mtim.tv_sec,
          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// The directory that holds the target's file: the one the walk found, or
// else the one its path leads to now.
Result<File> targetDirectory(const InstallTarget& target, const std::string& shown) {
  const int fd =
      target.dir.is_open()
          ? ::openat(target.dir.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
          : ::open(SplitPath(target.real).first.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", shown, errno));
  return File(fd);
}

}  // namespace

bool IsStorableFileTime(std::time_t time) { return time > 0 && time <= kLatestFileTime; }

namespace {

// Resolves `named` as ResolveInstallTarget promises; `planted` tells whether
// it failed at a link that another user may have planted. The path is
// walked one element at a time from a directory descriptor, as the kernel
// walks it, but every link on the way is opened itself (O_PATH |
// O_NOFOLLOW): its owner, the directory it sits in and its text all come
// from that one open link and that one open directory, so a link renamed
// over it meanwhile is never the one followed.
Result<InstallTarget> walk(const std::string& named, bool& planted) {
  if (named.empty()) return std::unexpected(SystemError("open", named, ENOENT));
  std::vector<Element> pending;
  pushElements(pending, named, false);
  // The directory reached so far, open, and the names that lead to it from
  // the root: none of them a link, so they are its real path.
  std::vector<std::string> where;
  const bool rooted = named.starts_with('/');
  // The same directory as the name and the links' texts spell it, for
  // messages: what the user wrote, not what it resolves to.
  std::string spelled = rooted ? "/" : "";
  if (!rooted) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return std::unexpected(SystemError("open", named, errno));
    }
    where = elementsOf(cwd);
  }
  int start = ::open(rooted ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (start < 0) return std::unexpected(SystemError("open", named, errno));
  File dir(start);
  struct stat dir_status;
  if (::fstat(dir.fd(), &dir_status) != 0) {
    return std::unexpected(SystemError("open", named, errno));
  }
  // The whole path names a directory ("/", "."), no file in one.
  if (pending.empty()) return notRegularFile(named, S_IFDIR, false);

  for (int links = 0;;) {
    const Element element = std::move(pending.back());
    pending.pop_back();
    const bool last = pending.empty();
    int fd = ::openat(dir.fd(), element.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // A missing file is installed anew; a link that leads nowhere is not
      // followed into a file made at its end.
      if (errno == ENOENT && last && !element.from_link) {
        return InstallTarget{named, JoinPath(joinElements(where), element.name), std::move(dir)};
      }
      return std::unexpected(SystemError("open", named, errno));
    }
    File opened(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::unexpected(SystemError("open", named, errno));
    if (S_ISLNK(st.st_mode)) {
      if (links == kMaxLinks) return std::unexpected(SystemError("open", named, ELOOP));
      ++links;
      if (!trustedLink(st, dir_status)) {
        planted = true;
        return Fail(EscapeControls(spelledJoin(spelled, element.name)) +
                    " is a symbolic link of another user (uid " + std::to_string(st.st_uid) +
                    ") in a directory others can write; not following it");
      }
      char text[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, "", text, sizeof text);
      if (n < 0) return std::unexpected(SystemError("open", named, errno));
      if (static_cast<size_t>(n) == sizeof text || n == 0) {
        return std::unexpected(SystemError("open", named, n == 0 ? ENOENT : ENAMETOOLONG));
      }
      const std::string_view to(text, static_cast<size_t>(n));
      // The text's elements come before what was left of the path; what
      // names a directory at the end of a link still leads on from there.
      pushElements(pending, to, true);
      if (to.starts_with('/')) {
        int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return std::unexpected(SystemError("open", named, errno));
        dir = File(root);
        where.clear();
        // assign, not = "/": GCC 12 at -O3 reads the literal's copy as an
        // overlapping one (-Wrestrict), a false alarm that -Werror would stop.
        spelled.assign(1, '/');
        if (::fstat(dir.fd(), &dir_status) != 0) {
          return std::unexpected(SystemError("open", named, errno));
        }
      }
      if (pending.empty()) return notRegularFile(named, S_IFDIR, true);
      continue;
    }
    if (last) {
      if (!S_ISREG(st.st_mode)) return notRegularFile(named, st.st_mode, links > 0);
      return InstallTarget{named, JoinPath(joinElements(where), element.name), std::move(dir)};
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(SystemError("open", named, ENOTDIR));
    if (element.name == "..") {
      if (!where.empty()) where.pop_back();
    } else {
      where.push_back(element.name);
    }
    spelled = spelledJoin(spelled, element.name);
    dir = std::move(opened);
    dir_status = st;
  }
}

}  // namespace

Result<InstallTarget> ResolveInstallTarget(const std::string& named) {
  bool planted = false;
  return walk(named, planted);
}

Result<void> CheckLinksOnTheWay(const std::string& path) {
  bool planted = false;
  auto walked = walk(path, planted);
  if (!walked && planted) return std::unexpected(walked.error());
  return {};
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
  auto lock = FileLock::Acquire(LockPathFor(target->real), wait, named, target->dir.fd());
  if (!lock) return std::unexpected(lock.error());
  return LockedTarget{std::move(*target), std::move(*lock)};
}

Result<InstalledFile> InstallFile(const InstallTarget& target, const File& source,
                                  const std::string& source_path, const InstallOptions& options) {
  const std::string& real = target.real;
  const std::string& shown = target.named;
  auto [dir, name] = SplitPath(real);
  auto opened = targetDirectory(target, shown);
  if (!opened) return std::unexpected(opened.error());
  const int dir_fd = opened->fd();

  std::optional<struct stat> old;
  if (struct stat st; ::fstatat(dir_fd, name.c_str(), &st, 0) == 0) {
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
  const std::string old_name = name + ".old";
  // Private until it is complete: no one reads a partial file through a
  // mode more open than the final one.
  std::optional<DeferSignals> deferred(std::in_place);
  auto created = CreateUniqueAt(dir_fd, dir, replacementPrefix(name), kDigits, 0600, 10000, shown);
  if (!created) return std::unexpected(created.error());
  TempFile staged = std::move(*created);
  // Its name in the directory: the end of its path, taken without a copy,
  // as nothing may fail before it is registered.
  const std::size_t slash = staged.path.rfind('/');
  const char* const staged_name =
      staged.path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  RemoveOnSignal guard(dir_fd, staged_name);
  deferred.reset();

  RemoveOnSignal old_guard;
  bool linked_old = false;
  bool renamed = false;
  InstalledFile result;
  // What the install made goes when it fails, and when a throw passes here
  // (memory ran out, in the caller's check say).
  auto removeMade = [&] {
    staged.file.Close();
    if (!renamed) removeRegistered(guard, dir_fd, staged_name);
    if (linked_old) removeRegistered(old_guard, dir_fd, old_name.c_str());
  };
  auto install = [&]() -> Result<void> {
    if (auto copied = CopyFile(source, source_path, staged.file, shown); !copied) return copied;
    if (auto set = copyAttributes(staged.file, old, options, shown); !set) return set;
    if (options.modified) {
      if (auto set = setModifiedTime(staged.file, *options.modified, shown); !set) return set;
    }
    // The data must be on disk before its name replaces the old file.
    if (::fsync(staged.file.fd()) != 0) return std::unexpected(SystemError("sync", shown, errno));
    // What the caller is told was installed: nothing changes it from here
    // on, and the rename keeps it.
    if (struct stat st; ::fstat(staged.file.fd(), &st) == 0) {
      result = installedFile(st);
    } else {
      return std::unexpected(SystemError("stat", shown, errno));
    }
    if (int err = staged.file.Close(); err != 0) {
      return std::unexpected(SystemError("close", shown, err));
    }
    if (options.before_rename) {
      if (auto checked = options.before_rename(staged.path); !checked) return checked;
    }
    if (options.keep_old_until_done && old) {
      if (::unlinkat(dir_fd, old_name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(SystemError("remove", old_link, errno));
      }
      // A full copy of the old file must not outlive a run that a signal
      // ends. Where the file system has no hard links, the rename alone is
      // atomic enough.
      DeferSignals deferred_link;
      linked_old = ::linkat(dir_fd, name.c_str(), dir_fd, old_name.c_str(), 0) == 0;
      if (linked_old) old_guard = RemoveOnSignal(dir_fd, old_name);
    }
    // The replacement's name is gone once renamed: it leaves the handler's
    // care at the same moment.
    DeferSignals deferred_rename;
    if (::renameat(dir_fd, staged_name, dir_fd, name.c_str()) != 0) {
      return std::unexpected(SystemError("rename", shown, errno));
    }
    renamed = true;
    guard.Release();
    return {};
  };
  try {
    if (auto done = install(); !done) {
      removeMade();
      return std::unexpected(std::move(done.error()));
    }
    // Best effort: the rename is atomic already; this makes it durable.
    if (int listed = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); listed >= 0) {
      // Some file systems cannot sync a directory; the rename stands.
      (void)::fsync(listed);
      ::close(listed);
    }
  } catch (...) {
    removeMade();
    throw;
  }
  if (!linked_old) return result;
  DeferSignals deferred_remove;
  old_guard.Release();
  if (::unlinkat(dir_fd, old_name.c_str(), 0) != 0) {
    return std::unexpected(SystemError("remove", old_link, errno));
  }
  return result;
}

void RemoveStaleReplacements(const InstallTarget& target) {
  auto [dir, name] = SplitPath(target.real);
  const std::string prefix = replacementPrefix(name);
  auto held = targetDirectory(target, target.named);
  if (!held) return;
  int fd = ::openat(held->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

Result<InstallTarget> TargetBeside(const InstallTarget& target, std::string_view suffix) {
  std::string real = target.real + std::string(suffix);
  File dir;
  if (target.dir.is_open()) {
    auto opened = targetDirectory(target, real);
    if (!opened) return std::unexpected(opened.error());
    dir = std::move(*opened);
  }
  std::string named = real;
  return InstallTarget{std::move(named), std::move(real), std::move(dir)};
}

Result<OpenedFile> OpenInstalled(const InstallTarget& target) {
  const std::string name = SplitPath(target.real).second;
  auto held = targetDirectory(target, target.named);
  if (!held) return std::unexpected(held.error());
  const int fd =
      ::openat(held->fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", target.named, errno));
  File file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(SystemError("open", target.named, errno));
  if (!S_ISREG(st.st_mode)) return notRegularFile(target.named, st.st_mode, false);
  return OpenedFile{std::move(file), installedFile(st), static_cast<std::uint64_t>(st.st_size)};
}

void RemoveBeside(const InstallTarget& target, std::string_view suffix) {
  // Named in a buffer of its own, and nothing allocated: a run that ran out
  // of memory still removes it.
  const std::size_t slash = target.real.rfind('/');
  const std::string_view name =
      std::string_view(target.real).substr(slash == std::string::npos ? 0 : slash + 1);
  char beside[NAME_MAX + 1];
  if (name.size() + suffix.size() > NAME_MAX) return;
  name.copy(beside, name.size());
  suffix.copy(beside + name.size(), suffix.size());
  beside[name.size() + suffix.size()] = '\0';
  int fd = target.dir.is_open() ? target.dir.fd() : -1;
  if (fd < 0) {
    // Only a target that the walk did not reach, which no run installs to.
    if (slash == std::string::npos || slash >= PATH_MAX) return;
    char dir[PATH_MAX];
    target.real.copy(dir, slash == 0 ? 1 : slash);
    dir[slash == 0 ? 1 : slash] = '\0';
    fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
  }
  struct stat st;
  if (::fstatat(fd, beside, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    ::unlinkat(fd, beside, 0);
  }
  if (fd != target.dir.fd()) ::close(fd);
}

}  // namespace marlowkest::platform
