// Output through a buffer, for the filter of many lines. Apart from the
// unbuffered output of a single lookup, which never uses it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "base/output.h"

namespace marlowkest {

// A descriptor written through a buffer, for a run that writes many lines:
// they reach the kernel in large writes, when the buffer is full and when
// Flush is called. Once a write fails nothing more is written, and
// failure() tells why. One thread at a time writes it; a signal handler may
// flush it meanwhile (FlushInSignalHandler).
class BufferedOutput final : public Output {
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{64} * 1024;

  BufferedOutput(bool verbose, int fd, std::size_t capacity = kDefaultCapacity)
      : Output(verbose), fd_(fd), capacity_(capacity), data_(new char[capacity]) {}

  void Line(std::initializer_list<std::string_view> pieces) override;
  using Output::Line;

  // Bytes as they are: whole lines, or pieces of one.
  void Append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) [[unlikely]] {
      appendLarge(bytes);
      return;
    }
    std::memcpy(data_.get() + size_, bytes.data(), bytes.size());
    std::atomic_signal_fence(std::memory_order_release);  // see FlushInSignalHandler
    size_ += bytes.size();
  }

  // Append for at most kPadding bytes that lie where kPadding bytes can be
  // read: one copy of a fixed size, which the compiler makes two moves,
  // instead of a call of memcpy for a few bytes.
  static constexpr std::size_t kPadding = 32;
  void AppendPadded(std::string_view bytes) {
    if (bytes.size() <= kPadding && capacity_ - size_ >= kPadding) [[likely]] {
      std::memcpy(data_.get() + size_, bytes.data(), kPadding);
      std::atomic_signal_fence(std::memory_order_release);
      size_ += bytes.size();
      return;
    }
    Append(bytes);
  }

  // Where `bytes` more bytes go when the buffer has room for them, or
  // null: what is written there counts once Wrote says how much it was.
  // (One check of room for many short appends.)
  char* Room(std::size_t bytes) {
    return capacity_ - size_ >= bytes ? data_.get() + size_ : nullptr;
  }
  void Wrote(std::size_t bytes) {
    std::atomic_signal_fence(std::memory_order_release);
    size_ += bytes;
  }

  // Writes out what is buffered; false once a write has failed. A full
  // buffer is written out when Upcalls::output_full lets it (see
  // base/upcalls.h); Flush itself is not held up.
  bool Flush();

  bool empty() const { return size_ == 0; }
  // Drops what is buffered, unwritten.
  void Discard() { size_ = 0; }
  // The errno of the write that failed, or 0.
  int failure() const { return failure_; }

  // Writes what is buffered with write(2) alone, for a signal handler that
  // then ends the process. Bytes are counted only once they are copied, so
  // what it writes is whole.
  void FlushInSignalHandler() const;

 private:
  void appendLarge(std::string_view bytes);

  int fd_;
  int failure_ = 0;
  std::size_t capacity_;
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace marlowkest
