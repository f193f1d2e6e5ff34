// Reading the standard input that a run is handed (a pipe, a terminal or a
// file, which whoever passed it on may have left non-blocking), and pausing
// in a signal handler. Output is written by base/write.h's loop.
#pragma once

#include <sys/types.h>

#include <span>

namespace marlowkest::platform {

// Waits about `milliseconds`; safe in a signal handler.
void SleepInSignalHandler(int milliseconds);

// Reads once into `buffer`, waiting while a non-blocking `fd` has nothing
// yet: the count, 0 at the end, or -errno.
ssize_t ReadWaiting(int fd, std::span<char> buffer);

// Reads once into `buffer` from `offset` of the regular file `fd`, whose
// own offset stays: the count, 0 at the end, or -errno.
ssize_t ReadAt(int fd, std::span<char> buffer, off_t offset);

// Whether a read of `fd` would wait now.
bool WouldWait(int fd);

}  // namespace marlowkest::platform
