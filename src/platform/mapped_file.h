// A whole file mapped read-only into memory, for readers that decode it in
// place instead of reading it into a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

struct stat;

namespace marlowkest::platform {

// What fstat said of the descriptor that a file was mapped from: which file
// it is, whose, who may write it, and its size and modification time then.
struct OpenedFileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t owner = 0;
  std::uint32_t mode = 0;  // st_mode: the kind of file and its permissions
  std::uint64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
};

// What `status` (from fstat) says of those.
OpenedFileStatus StatusFromStat(const struct ::stat& status);

class MappedFile {
 public:
  // Opens `path` read-only, maps all of it shared and closes the descriptor.
  // Errors: "open <path>: <reason>" (an empty path is a missing file),
  // "invalid argument" for an empty file (which cannot be mapped), else the
  // system's text for the failed step. Never blocks on a named pipe.
  static Result<MappedFile> Open(const char* path);

  // Maps all of the file open as `fd`, which stays the caller's; `path`
  // names it in errors, which read as Open's.
  static Result<MappedFile> FromDescriptor(int fd, std::string_view path);

  std::span<const std::byte> bytes() const { return {data_, size_}; }

  // The mapped file as it was when it was mapped.
  const OpenedFileStatus& status() const { return status_; }

  // Releases the mapping now; bytes() is empty afterwards.
  void Close();

  // After this call a read fault in this mapping (SIGBUS) ends the process
  // with status 1 after writing "Error: read <path>: the file was truncated
  // or could not be read while in use" on standard output, instead of
  // crashing it. `path` is written as given, so it is the path as messages
  // show it (ShowText), and must outlive the mapping. There are kGuards
  // guards, one mapping each (a later call for a guard takes it from an
  // earlier mapping): guard 0 is the database's, guard 1 a file read beside
  // it. Call it before other threads read the mapping. Before the error
  // line, the exit has the program write out the output it holds through
  // Upcalls::write_pending (base/upcalls.h).
  //
  // A file that shrinks while it is mapped (another program truncating it
  // to rewrite it in place, say) raises SIGBUS when the pages past its new
  // end are read, and so does a disk that fails. This is the one place
  // below the entry point that ends the process: a fault handler cannot
  // return an error to the code that read the page.
  static constexpr int kGuards = 2;
  void ExitOnReadFault(std::string_view path, int guard = 0) const;

  // That exit (the pending output, the error line, status 1), taken by a
  // thread that learnt of a fault which another thread met and did not exit
  // for.
  [[noreturn]] static void ExitAsOnReadFault();

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        status_(other.status_) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(status_, other.status_);
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { Close(); }

 private:
  MappedFile(const std::byte* data, std::size_t size, const OpenedFileStatus& status)
      : data_(data), size_(size), status_(status) {}

  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  OpenedFileStatus status_;
};

}  // namespace marlowkest::platform
