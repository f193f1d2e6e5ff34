#include "platform/private_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <utility>

#include "platform/path.h"

namespace marlowkest::platform {
namespace {

constexpr std::string_view kPrefix = "marlowkest-";
// A run locks its directory right after making it and only then puts files
// in it, so an unlocked directory with files in it was abandoned. An empty
// one may belong to a run between those two steps: it is taken only once it
// has been left alone this long.
constexpr time_t kSetupSeconds = 60;

// Removes the files in the directory open as `fd` (a private directory
// holds no subdirectories) without following any link.
void removeEntries(int fd) {
  for (const std::string& name : ListDirectory(fd)) ::unlinkat(fd, name.c_str(), 0);
}

}  // namespace

Result<PrivateDir> PrivateDir::Create(const std::string& parent) {
  SweepStale(parent);
  DeferSignals deferred;
  const std::string pattern = JoinPath(parent, std::string(kPrefix) + "XXXXXX");
  std::string path = pattern;
  if (::mkdtemp(path.data()) == nullptr) {
    return std::unexpected(SystemError("mkdir", pattern, errno));
  }
  PrivateDir dir;
  dir.dir_guard_ = RemoveOnSignal(path, RemoveOnSignal::Kind::kDirectory);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Blocking: a sweep may hold the lock for a moment while it looks.
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    Error error = SystemError("open", path, errno);
    if (fd >= 0) ::close(fd);
    ::rmdir(path.c_str());
    return std::unexpected(std::move(error));
  }
  dir.lock_ = File(fd);
  dir.path_ = std::move(path);
  return dir;
}

void PrivateDir::SweepStale(const std::string& parent) {
  int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return;
  File parent_dir(parent_fd);
  std::vector<std::string> names = ListDirectory(parent_fd);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with(kPrefix); });

  const uid_t me = ::geteuid();
  const time_t now = ::time(nullptr);
  for (const std::string& name : names) {
    int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    File candidate(fd);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != me || (st.st_mode & 077) != 0) continue;
    // Held by a live run: not abandoned.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) continue;
    const std::vector<std::string> entries = ListDirectory(fd);
    if (entries.empty() && now - st.st_mtime < kSetupSeconds) continue;
    for (const std::string& entry : entries) ::unlinkat(fd, entry.c_str(), 0);
    ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR);
  }
}

std::string PrivateDir::operator/(std::string_view name) const { return JoinPath(path_, name); }

void PrivateDir::track(const std::string& path) {
  files_.push_back(Tracked{path, RemoveOnSignal(path)});
}

Result<File> PrivateDir::CreateFile(std::string_view name, int mode) {
  const std::string path = *this / name;
  DeferSignals deferred;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  track(path);
  return File(fd);
}

Result<TempFile> PrivateDir::CreateUnique(std::string_view prefix, int mode) {
  DeferSignals deferred;
  auto created = platform::CreateUnique(path_, prefix, 9, mode);
  if (created) track(created->path);
  return created;
}

void PrivateDir::Remove(const std::string& path) {
  for (auto it = files_.begin(); it != files_.end(); ++it) {
    if (it->path != path) continue;
    ::unlink(path.c_str());
    files_.erase(it);
    return;
  }
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::exchange(other.path_, {})),
      lock_(std::move(other.lock_)),
      dir_guard_(std::move(other.dir_guard_)),
      files_(std::exchange(other.files_, {})) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  std::swap(path_, other.path_);
  std::swap(lock_, other.lock_);
  std::swap(dir_guard_, other.dir_guard_);
  std::swap(files_, other.files_);
  return *this;
}

PrivateDir::~PrivateDir() {
  if (path_.empty()) return;
  for (const Tracked& file : files_) ::unlink(file.path.c_str());
  files_.clear();
  // Anything else that got in (nothing should) goes too, so the directory
  // can be removed.
  if (lock_.is_open()) removeEntries(lock_.fd());
  ::rmdir(path_.c_str());
}

}  // namespace marlowkest::platform
