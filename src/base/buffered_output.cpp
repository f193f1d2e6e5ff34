#include "base/buffered_output.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace marlowkest {

void BufferedOutput::Line(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) Append(piece);
  Append("\n");
}

bool BufferedOutput::Flush() {
  const char* next = data_.get();
  const char* const end = next + size_;
  size_ = 0;
  while (next < end && failure_ == 0) {
    const ssize_t n = ::write(fd_, next, static_cast<std::size_t>(end - next));
    if (n >= 0) {
      next += n;
    } else if (errno == EAGAIN) {
      // A descriptor left non-blocking by whoever passed it on.
      pollfd ready{fd_, POLLOUT, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      failure_ = errno;
    }
  }
  return failure_ == 0;
}

void BufferedOutput::appendLarge(std::string_view bytes) {
  for (;;) {
    const std::size_t n = std::min(capacity_ - size_, bytes.size());
    std::memcpy(data_.get() + size_, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
    if (bytes.empty()) return;
    if (gate_ != nullptr && !gate_(gate_context_)) {
      size_ = 0;
      continue;
    }
    if (!Flush()) return;
  }
}

void BufferedOutput::FlushInSignalHandler() const {
  const char* next = data_.get();
  const char* const end = next + size_;
  while (next < end) {
    const ssize_t n = ::write(fd_, next, static_cast<std::size_t>(end - next));
    if (n > 0) {
      next += n;
    } else if (n == 0 || errno != EINTR) {
      return;
    }
  }
}

}  // namespace marlowkest
