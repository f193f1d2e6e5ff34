/*
 * Slow paths of the buffer: text that outgrows the free space is split across flushes, and after a
 * failed write later flushes only discard.
 */
#include "base/buffered_output.h"

#include <algorithm>
#include <cstring>

#include "base/upcalls.h"
#include "base/write.h"

namespace marlowkest {

void BufferedOutput::Line(std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) Append(piece);
  Append("\n");
}

bool BufferedOutput::Flush() {
  const std::size_t size = size_;
  // Emptied before the write, so that a signal handler interrupting it does not send the same
  // bytes again.
  size_ = 0;
  if (failure_ == 0 && size > 0) failure_ = WriteFully(fd_, {data_.get(), size});
  return failure_ == 0;
}

void BufferedOutput::appendLarge(std::string_view bytes) {
  for (;;) {
    const std::size_t n = std::min(capacity_ - size_, bytes.size());
    std::memcpy(data_.get() + size_, bytes.data(), n);
    size_ += n;
    bytes.remove_prefix(n);
    if (bytes.empty()) return;
    const Upcalls* calls = RegisteredUpcalls();
    // On false the buffered bytes are dropped, and the rest of the piece fills the buffer from its
    // start.
    if (calls != nullptr && calls->output_full != nullptr && !calls->output_full(*this)) {
      size_ = 0;
      continue;
    }
    if (!Flush()) return;
  }
}

void BufferedOutput::FlushInSignalHandler() const {
  WriteInSignalHandler(fd_, {data_.get(), size_});
}

}  // namespace marlowkest
