/*
 * Wraps system calls on descriptors and paths, turning a failure into an Error built from an
 * operation word, the path and errno. Copying runs through CopyStream, which alternates ReadSome
 * and WriteAll; both retry calls that a signal interrupted. Unique creation goes through
 * CreateUniqueAt, with or without an open directory. Functions given a File or a dir_fd leave it
 * open for the caller. ListDirectory reports no error, only an empty list.
 */
#include "platform/file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/path.h"

namespace marlowkest::platform {

int File::Close() {
  if (fd_ < 0) return 0;
  // The descriptor is given up before the result is known, so a later Close or the destructor
  // cannot close a number that has since been reused, even when this close fails.
  int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<File> OpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", path, errno));
  return File(fd);
}

Result<TempFile> CreateUnique(const std::string& dir, std::string_view prefix, int digits, int mode,
                              int attempts, std::string_view shown_path) {
  return CreateUniqueAt(AT_FDCWD, dir, prefix, digits, mode, attempts, shown_path);
}

Result<TempFile> CreateUniqueAt(int dir_fd, const std::string& dir, std::string_view prefix,
                                int digits, int mode, int attempts, std::string_view shown_path) {
  std::string path;
  // Reported as it stands when `attempts` is 0 or less and the loop never runs.
  int last_error = EEXIST;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::string name;
    name.reserve(prefix.size() + static_cast<size_t>(digits));
    name.append(prefix);
    for (int i = 0; i < digits; ++i) {
      unsigned char byte = 0;
      // Rejection sampling keeps every digit equally likely.
      do {
        if (getrandom(&byte, 1, 0) != 1) byte = static_cast<unsigned char>(rand());
      } while (byte >= 250);
      // The bytes 0 to 249 give each digit 25 times, while 250 to 255 would favour 0 to 5. A byte
      // of 137 gives '7'.
      name.push_back(static_cast<char>('0' + byte % 10));
    }
    path = JoinPath(dir, name);
    // With a real dir_fd the bare name is opened, so the file lands in that directory even if the
    // path `dir` has come to lead elsewhere; `path` then serves only the result and the errors.
    int fd =
        ::openat(dir_fd, dir_fd == AT_FDCWD ? path.c_str() : name.c_str(),
                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
    // Moved, not copied: once the file exists nothing may fail before
    // the caller holds its name.
    if (fd >= 0) return TempFile{File(fd), std::move(path)};
    last_error = errno;
    // Another suffix helps only when the name was taken; other errors end the search at once.
    if (last_error != EEXIST) break;
  }
  return std::unexpected(SystemError("open", shown_path.empty() ? path : shown_path, last_error));
}

Result<void> WriteAll(const File& file, std::span<const std::byte> bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SystemError("write", path, errno));
    }
    // A write may take only part: if 4096 of 10000 bytes went out, the next round starts at the
    // remaining 5904.
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return {};
}

// A short read is returned as it is. The buffer must not be empty, since the 0 that gives would
// look like the end of the file.
Result<size_t> ReadSome(const File& file, std::span<std::byte> buffer, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(SystemError("read", path, errno));
  }
}

Result<void> Rewind(const File& file, const std::string& path) {
  if (::lseek(file.fd(), 0, SEEK_SET) != 0)
    return std::unexpected(SystemError("read", path, errno));
  return {};
}

Result<void> CheckCanCreateIn(const std::string& dir) {
  // Adding an entry needs both write and search permission. Without AT_EACCESS the real user and
  // group would be tested. The answer holds only for this moment, so a later creation can still
  // fail.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(SystemError("write", dir, errno));
  }
  return {};
}

// Copying starts at the current offset of `from`, so a caller that has already read or written
// through it must rewind it first.
Result<void> CopyFile(const File& from, const std::string& from_path, const File& to,
                      const std::string& to_path) {
  struct {
    const File& file;
    const std::string& path;
    Result<size_t> Read(std::span<std::byte> buffer) { return ReadSome(file, buffer, path); }
  } stream{from, from_path};
  return CopyStream(stream, to, to_path);
}

Result<void> SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(SystemError("open", dir, errno));
  File directory(fd);
  // Some file systems cannot sync a directory; the rename is still atomic.
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return std::unexpected(SystemError("sync", dir, errno));
  }
  return {};
}

Result<void> MakeDirectories(const std::string& path, int mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(SystemError("mkdir", path, ENOTDIR));
  }
  auto [parent, name] = SplitPath(path);
  // Parents are made first: for a/b/c with only a present, a/b is made, then a/b/c. The tests stop
  // the recursion where no shorter parent is left.
  if (!parent.empty() && parent != path && parent != "." && parent != "/") {
    if (auto made = MakeDirectories(parent, mode); !made) return made;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(SystemError("mkdir", path, errno));
  }
  return {};
}

Result<void> RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(SystemError("remove", path, errno));
  return {};
}

std::vector<std::string> ListDirectory(int dir_fd) {
  std::vector<std::string> names;
  // The stream takes a descriptor of its own, so the caller's stays open.
  int listing = ::dup(dir_fd);
  if (listing < 0) return names;
  // On success the stream owns the duplicate and closedir closes it; on failure it must be closed
  // here.
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  // Rewound, as a duplicate shares the position of a descriptor read before.
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

Result<FileIdentity> IdentifyFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SystemError("open", path, errno));
  // Inode numbers are unique only within one device, so both are needed.
  return FileIdentity{st.st_dev, st.st_ino};
}

Result<Executable> RunningExecutable() {
  constexpr const char* kSelf = "/proc/self/exe";
  struct stat running;
  // This reaches the running file itself, even after its name was removed or given to another
  // file, so the identity does not depend on the path read below.
  if (::stat(kSelf, &running) != 0) return std::unexpected(SystemError("readlink", kSelf, errno));
  // The kernel's name of the file: the path it was started from, with
  // every link on the way already resolved.
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(kSelf, buffer, sizeof buffer);
  if (n < 0) return std::unexpected(SystemError("readlink", kSelf, errno));
  // readlink cuts a long text without an error, so a completely filled buffer is treated as too
  // long.
  if (static_cast<size_t>(n) == sizeof buffer) {
    return std::unexpected(SystemError("readlink", kSelf, ENAMETOOLONG));
  }
  std::string path(buffer, static_cast<size_t>(n));
  const FileIdentity identity{running.st_dev, running.st_ino};
  // Once the file no longer has its name (a new one was renamed over it),
  // the kernel adds this mark; a file really named so is still there.
  constexpr std::string_view kGone = " (deleted)";
  if (path.ends_with(kGone)) {
    auto named = IdentifyFile(path);
    // For "/usr/bin/tool (deleted)", the name is kept if it still leads to the running file;
    // otherwise the last 10 characters go, leaving "/usr/bin/tool".
    if (!named || *named != identity) path.resize(path.size() - kGone.size());
  }
  return Executable{std::move(path), identity};
}

}  // namespace marlowkest::platform
