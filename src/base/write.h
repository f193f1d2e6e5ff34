// The write loop that all of the program's output goes through. It lies in
// base/, beside the output that uses it, so that the layers below the
// commands can write without reaching up into platform/.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace marlowkest {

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

}  // namespace marlowkest
