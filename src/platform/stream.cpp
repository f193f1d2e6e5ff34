/*
 * Wraps read, pread and poll so that a read interrupted by a signal starts over and any other read
 * failure comes back as a negated errno.
 */
#include "platform/stream.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

namespace marlowkest::platform {
namespace {

// The result is ignored because ReadWaiting reads again after any return, even an early one.
void waitUntil(int fd, short event) {
  pollfd ready{fd, event, 0};
  ::poll(&ready, 1, -1);
}

}  // namespace

void SleepInSignalHandler(int milliseconds) { ::poll(nullptr, 0, milliseconds); }

ssize_t ReadWaiting(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return n;
    if (errno == EAGAIN) {
      waitUntil(fd, POLLIN);
    } else if (errno != EINTR) {
      return -errno;
    }
  }
}

ssize_t ReadAt(int fd, std::span<char> buffer, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

bool WouldWait(int fd) {
  pollfd ready{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  // A hang-up or descriptor error makes n 1 and a failed poll makes it -1, so both give false.
  return n == 0;
}

}  // namespace marlowkest::platform
