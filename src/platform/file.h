// Files and the file system, for the update commands: descriptors with
// RAII, exclusive and unique creation, reading, writing and copying, and
// flushing to disk. (Path texts are in path.h.)
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace marlowkest::platform {

// A move-only descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes now; the result is the close's errno, 0 on success.
  int Close();

 private:
  int fd_ = -1;
};

// Opens for reading; errors read "open <path>: <reason>".
Result<File> OpenForReading(const std::string& path);

// Creates `dir`/`prefix` followed by `digits` random decimal digits,
// exclusively and with `mode`; a name that exists is never reused, another
// suffix is tried, up to `attempts` times. Gives the file and its path.
// Errors read "open <path>: <reason>" with the path last tried, or with
// `shown_path` when the caller names the file differently to its users.
struct TempFile {
  File file;
  std::string path;
};
Result<TempFile> CreateUnique(const std::string& dir, std::string_view prefix, int digits, int mode,
                              int attempts = 10000, std::string_view shown_path = {});
// The same in the directory open as `dir_fd`, never through a symbolic
// link; `dir` is that directory's path, for the path given and the errors.
Result<TempFile> CreateUniqueAt(int dir_fd, const std::string& dir, std::string_view prefix,
                                int digits, int mode, int attempts = 10000,
                                std::string_view shown_path = {});

// Writes all of `bytes`; errors read "write <path>: <reason>".
Result<void> WriteAll(const File& file, std::span<const std::byte> bytes, const std::string& path);

// Reads up to buffer.size() bytes; 0 at the end. Errors read
// "read <path>: <reason>".
Result<size_t> ReadSome(const File& file, std::span<std::byte> buffer, const std::string& path);

// Moves the file's offset back to its start, to read again what was
// written through it; errors read "read <path>: <reason>".
Result<void> Rewind(const File& file, const std::string& path);

// Whether the process, by its effective user and groups, may create files
// in `dir`. Errors name the directory: "write <dir>: <reason>".
Result<void> CheckCanCreateIn(const std::string& dir);

// Copies everything `from` gives into `to` through a fixed-size buffer.
// `from` is any stream with `Result<size_t> Read(std::span<std::byte>)`
// giving 0 at its end; its errors come back as they are, write errors read
// "write <to_path>: ...".
template <class Stream>
Result<void> CopyStream(Stream& from, const File& to, const std::string& to_path);

// Copies the file `from` to its end into `to`; errors name the file that
// failed: "read <from_path>: ..." or "write <to_path>: ...".
Result<void> CopyFile(const File& from, const std::string& from_path, const File& to,
                      const std::string& to_path);

// Flushes the entries of the directory `dir` to disk, so that a rename made
// in it outlasts a crash.
Result<void> SyncDirectory(const std::string& dir);

// Creates `path` and every missing parent, each with `mode` before the umask
// (like `mkdir -p`).
Result<void> MakeDirectories(const std::string& path, int mode);

// Removes a file; errors read "remove <path>: <reason>".
Result<void> RemoveFile(const std::string& path);

// The names in the directory open as `dir_fd`, without "." and "..", in
// the order the file system gives them; none when it cannot be read. The
// descriptor stays the caller's.
std::vector<std::string> ListDirectory(int dir_fd);

// Which file a path leads to: two paths with the same identity name one file.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file `path` leads to; errors read "open <path>: <reason>".
Result<FileIdentity> IdentifyFile(const std::string& path);

// The running executable: its path, with symbolic links resolved, and the
// file it is. Another program may since have put a new file at the path:
// the path is still the one it was started from, and `identity` is still
// the running file's.
struct Executable {
  std::string path;
  FileIdentity identity;
};
Result<Executable> RunningExecutable();

template <class Stream>
Result<void> CopyStream(Stream& from, const File& to, const std::string& to_path) {
  std::byte buffer[64 * 1024];
  for (;;) {
    auto n = from.Read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    if (auto written = WriteAll(to, std::span(buffer, *n), to_path); !written) return written;
  }
}

}  // namespace marlowkest::platform
