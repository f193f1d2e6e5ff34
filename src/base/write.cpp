/*
 * Two loops that go on until all bytes are out or an error ends them. WriteFully keeps its
 * progress in the caller's iovec array, WriteInSignalHandler in its own copy of the view.
 */
#include "base/write.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace marlowkest {

int WriteFully(int fd, iovec* pieces, std::size_t count) {
  // A short write leaves the rest to finish piece by piece.
  std::size_t first = 0;
  while (first < count) {
    const ssize_t n = ::writev(fd, pieces + first, static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EAGAIN) {
        pollfd ready{fd, POLLOUT, 0};
        ::poll(&ready, 1, -1);
      } else if (errno != EINTR) {
        return errno;
      }
      continue;
    }
    // Passes the pieces written whole, then trims the next: with lengths 5 and 10 and n = 8, the
    // first is done and the second loses its first 3 bytes.
    auto written = static_cast<std::size_t>(n);
    while (first < count && written >= pieces[first].iov_len) written -= pieces[first++].iov_len;
    if (first < count) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + written;
      pieces[first].iov_len -= written;
    }
  }
  return 0;
}

void WriteInSignalHandler(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace marlowkest
