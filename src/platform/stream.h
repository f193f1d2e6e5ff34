// Reading and writing the descriptors that a run is handed (standard input,
// output and error): pipes, terminals and files, which whoever passed them
// on may have left non-blocking.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <string_view>

namespace marlowkest::platform {

// Writes all of the `count` pieces (changing the array on the way),
// retrying short writes and EINTR, and waiting while a non-blocking `fd` is
// full. Gives 0, or the errno of the write that failed.
int WriteFully(int fd, iovec* pieces, std::size_t count);
inline int WriteFully(int fd, std::string_view bytes) {
  iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
  return WriteFully(fd, &piece, 1);
}

// Writes `bytes` with write(2) alone, stopping at the first failure: for a
// signal handler that then ends the process.
void WriteInSignalHandler(int fd, std::string_view bytes);

// Waits about `milliseconds`; safe in a signal handler.
void SleepInSignalHandler(int milliseconds);

// Reads once into `buffer`, waiting while a non-blocking `fd` has nothing
// yet: the count, 0 at the end, or -errno.
ssize_t ReadWaiting(int fd, std::span<char> buffer);

// Whether a read of `fd` would wait now.
bool WouldWait(int fd);

}  // namespace marlowkest::platform
