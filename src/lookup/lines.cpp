#include "lookup/lines.h"

#include <emmintrin.h>
#include <string.h>

#include <algorithm>
#include <cstring>

namespace marlowkest::lookup {

std::string_view LineSplitter::NextLines() {
  char* const data = buffer_.get();
  if (skipping_) {
    const void* line_feed = std::memchr(data + begin_, '\n', end_ - begin_);
    if (line_feed == nullptr) {
      begin_ = end_;
      return {};
    }
    begin_ = static_cast<std::size_t>(static_cast<const char*>(line_feed) - data) + 1;
    skipping_ = false;
  }
  const std::size_t start = begin_;
  if (const void* last = memrchr(data + begin_, '\n', end_ - begin_)) {
    begin_ = static_cast<std::size_t>(static_cast<const char*>(last) - data) + 1;
  }
  if (end_ - begin_ <= kMaxLine) return {data + start, begin_ - start};
  // The line after the last line feed is too long already. Its first
  // kMaxLine + 1 bytes and a line feed (over the next byte, or in the byte
  // allocated after the capacity) end the text, and the rest is skipped.
  const std::size_t cut = begin_ + kMaxLine + 1;
  data[cut] = '\n';
  begin_ = end_;
  skipping_ = true;
  return {data + start, cut + 1 - start};
}

std::span<char> LineSplitter::Space() {
  char* const data = buffer_.get();
  if (capacity_ - end_ < block_) {
    // What is left is part of one line, at most kMaxLine bytes.
    std::memmove(data, data + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {data + end_, capacity_ - end_};
}

void LineSplitter::TakeOver(const LineSplitter& other) {
  end_ = std::min(other.end_ - other.begin_, capacity_);
  std::memcpy(buffer_.get(), other.buffer_.get() + other.begin_, end_);
  begin_ = 0;
  skipping_ = other.skipping_;
}

std::string_view LineSplitter::FinishLines() {
  if (const std::string_view lines = NextLines(); !lines.empty()) return lines;
  if (begin_ == end_) return {};
  // A last line without a line feed, at most kMaxLine bytes: the byte after
  // it is in the buffer.
  char* const data = buffer_.get();
  data[end_] = '\n';
  const std::string_view line(data + begin_, end_ + 1 - begin_);
  begin_ = end_;
  return line;
}

// The line feeds are found 16 bytes at a time with one vector comparison,
// rather than by a call of memchr for each short line.
inline bool LineCursor::scan() {
  const char* const data = lines_.data();
  const std::size_t size = lines_.size();
  while (feeds_ == 0) {
    if (size - std::min(scanned_, size) >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + scanned_));
      feeds_ = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\n'))));
    } else if (scanned_ < size) {
      for (std::size_t i = 0; scanned_ + i < size; ++i) {
        feeds_ |= static_cast<unsigned>(data[scanned_ + i] == '\n') << i;
      }
    } else {
      return false;
    }
    scanned_ += 16;  // past the end, as if the bytes there held no line feed
  }
  return true;
}

inline LineSplitter::Line LineCursor::take() {
  const std::size_t line_feed = scanned_ - 16 + static_cast<std::size_t>(__builtin_ctz(feeds_));
  feeds_ &= feeds_ - 1;
  const std::size_t start = next_;
  next_ = line_feed + 1;
  if (line_feed - start > LineSplitter::kMaxLine) return LineSplitter::Line{{}, true};
  return LineSplitter::Line{{lines_.data() + start, line_feed - start}};
}

std::optional<LineSplitter::Line> LineCursor::Next() {
  if (!scan()) return std::nullopt;
  return take();
}

std::size_t LineCursor::Next(std::span<LineSplitter::Line> lines) {
  std::size_t count = 0;
  while (count < lines.size() && scan()) lines[count++] = take();
  return count;
}

}  // namespace marlowkest::lookup
