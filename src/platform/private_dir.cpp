#include "platform/private_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <utility>

#include "platform/path.h"

namespace marlowkest::platform {
namespace {

constexpr std::string_view kPrefix = "marlowkest-";
constexpr std::string_view kLettersAndDigits =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr size_t kSuffixSize = 6;

std::string randomName() {
  std::string name(kPrefix);
  while (name.size() < kPrefix.size() + kSuffixSize) {
    unsigned char byte = 0;
    if (getrandom(&byte, 1, 0) != 1) byte = static_cast<unsigned char>(rand());
    // Rejection sampling keeps every character equally likely.
    if (byte < 248) name.push_back(kLettersAndDigits[byte % kLettersAndDigits.size()]);
  }
  return name;
}

bool hasRunShape(std::string_view name) {
  if (name.size() != kPrefix.size() + kSuffixSize || !name.starts_with(kPrefix)) return false;
  return std::ranges::all_of(name.substr(kPrefix.size()), [](char c) {
    return kLettersAndDigits.find(c) != std::string_view::npos;
  });
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the directory `name` in `parent_fd` if it still is the one open
// as `dir_fd`: another may have been put under its name meanwhile.
void removeDirectoryIfStill(int parent_fd, const std::string& name, int dir_fd) {
  struct stat ours, named;
  if (::fstat(dir_fd, &ours) != 0 ||
      ::fstatat(parent_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(ours, named)) {
    return;
  }
  ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
}

// Removes the files in the directory open as `fd` but `keep` (a private
// directory holds no subdirectories), without following any link.
void removeEntries(int fd, std::string_view keep = {}) {
  for (const std::string& name : ListDirectory(fd)) {
    if (name != keep) ::unlinkat(fd, name.c_str(), 0);
  }
}

}  // namespace

Result<PrivateDir> PrivateDir::Create(const std::string& parent) {
  SweepStale(parent);
  const std::string pattern = JoinPath(parent, std::string(kPrefix) + "XXXXXX");
  // O_PATH: making a directory in it needs no right to list it.
  int parent_fd = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return std::unexpected(SystemError("mkdir", pattern, errno));
  PrivateDir dir;
  dir.parent_ = File(parent_fd);

  DeferSignals deferred;
  for (int attempt = 0;; ++attempt) {
    std::string name = randomName();
    if (::mkdirat(parent_fd, name.c_str(), 0700) == 0) {
      dir.name_ = std::move(name);
      break;
    }
    if (errno != EEXIST || attempt == 100) {
      return std::unexpected(SystemError("mkdir", pattern, errno));
    }
  }
  dir.path_ = JoinPath(parent, dir.name_);
  // A signal handler can only go by the name: after a swap it would find
  // the other directory there, which it cannot remove unless it is empty
  // (the run's files go through the directory's own descriptor).
  dir.dir_guard_ = RemoveOnSignal(parent_fd, dir.name_, RemoveOnSignal::Kind::kDirectory);
  int fd = ::openat(parent_fd, dir.name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", dir.path_, errno));
  File opened(fd);
  // Between the mkdir and the open someone who may write `parent` can have
  // put a directory of their own under the name: it is not used (and not
  // removed).
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return Fail("open " + dir.path_ + ": not the directory this run made");
  }
  dir.dir_ = std::move(opened);
  // Blocking: a sweep may hold the lock for a moment while it looks. Only
  // with the lock held is the mark made, so a marked directory without a
  // holder of its lock was abandoned.
  if (::flock(fd, LOCK_EX) != 0) return std::unexpected(SystemError("open", dir.path_, errno));
  const std::string mark(kMarkName);
  int mark_fd =
      ::openat(fd, mark.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (mark_fd < 0) {
    const int error = errno;
    // Marked already: not the directory this run made, so nothing in it is
    // touched.
    if (error == EEXIST) dir.dir_ = File();
    return std::unexpected(SystemError("open", dir / mark, error));
  }
  ::close(mark_fd);
  dir.mark_guard_ = RemoveOnSignal(fd, mark);
  return dir;
}

void PrivateDir::SweepStale(const std::string& parent) {
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  File parent_dir(parent_fd);
  std::vector<std::string> names = ListDirectory(parent_fd);
  std::erase_if(names, [](const std::string& name) { return !hasRunShape(name); });

  const uid_t me = ::geteuid();
  const std::string mark(kMarkName);
  for (const std::string& name : names) {
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    File candidate(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != me || (st.st_mode & 077) != 0) continue;
    // Held by a live run: not abandoned.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    struct stat marked;
    if (::fstatat(fd, mark.c_str(), &marked, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(marked.st_mode) || marked.st_uid != me) {
      continue;
    }
    // The mark goes last, and only when nothing else is left, so that a
    // sweep cut short can be taken up again.
    removeEntries(fd, mark);
    if (ListDirectory(fd) != std::vector<std::string>{mark}) continue;
    ::unlinkat(fd, mark.c_str(), 0);
    removeDirectoryIfStill(parent_fd, name, fd);
  }
}

std::string PrivateDir::operator/(std::string_view name) const { return JoinPath(path_, name); }

void PrivateDir::track(std::string name, std::string path) {
  RemoveOnSignal guard(dir_.fd(), name);
  files_.push_back(Tracked{std::move(name), std::move(path), std::move(guard)});
}

Result<File> PrivateDir::CreateFile(std::string_view name, int mode) {
  const std::string file_name(name);
  DeferSignals deferred;
  int fd = ::openat(dir_.fd(), file_name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(SystemError("open", *this / name, errno));
  track(file_name, *this / name);
  return File(fd);
}

Result<TempFile> PrivateDir::CreateUnique(std::string_view prefix, int mode) {
  DeferSignals deferred;
  auto created = platform::CreateUniqueAt(dir_.fd(), path_, prefix, 9, mode);
  if (created) track(SplitPath(created->path).second, created->path);
  return created;
}

void PrivateDir::Remove(const std::string& path) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->path != path) continue;
    ::unlinkat(dir_.fd(), it->name.c_str(), 0);
    files_.erase(it);
    return;
  }
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      name_(std::exchange(other.name_, {})),
      parent_(std::move(other.parent_)),
      dir_(std::move(other.dir_)),
      dir_guard_(std::move(other.dir_guard_)),
      mark_guard_(std::move(other.mark_guard_)),
      files_(std::exchange(other.files_, {})) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(name_, other.name_);
  std::swap(parent_, other.parent_);
  std::swap(dir_, other.dir_);
  std::swap(dir_guard_, other.dir_guard_);
  std::swap(mark_guard_, other.mark_guard_);
  std::swap(files_, other.files_);
  return *this;
}

PrivateDir::~PrivateDir() {
  if (!dir_.is_open()) return;
  const std::string mark(kMarkName);
  for (const Tracked& file : files_) ::unlinkat(dir_.fd(), file.name.c_str(), 0);
  files_.clear();
  // Anything else that got in (nothing should) goes too, so the directory
  // can be removed; the mark last, as a sweep does. Listing them needs
  // memory, which a run that ran out may not get back: the directory,
  // empty but for what got in, is then still removed when nothing did.
  try {
    removeEntries(dir_.fd(), mark);
  } catch (const std::bad_alloc&) {
  }
  ::unlinkat(dir_.fd(), mark.c_str(), 0);
  removeDirectoryIfStill(parent_.fd(), name_, dir_.fd());
  // Given up before the descriptors they name are closed.
  mark_guard_.Release();
  dir_guard_.Release();
}

}  // namespace marlowkest::platform
