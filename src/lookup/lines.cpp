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

namespace {

// A bit for each line feed among the 64 bytes at `bytes`.
inline std::uint64_t lineFeeds(const char* bytes) {
  const __m128i feed = _mm_set1_epi8('\n');
  std::uint64_t feeds = 0;
  for (unsigned at = 0; at < 64; at += 16) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
    feeds |= static_cast<std::uint64_t>(
                 static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, feed))))
             << at;
  }
  return feeds;
}

}  // namespace

std::optional<LineSplitter::Line> LineCursor::Next() {
  LineSplitter::Line line;
  if (Next(std::span(&line, 1)) == 0) return std::nullopt;
  return line;
}

// The line feeds are found 64 bytes at a time, four vector comparisons
// making one mask whose bits are then taken one by one (rather than a call
// of memchr for each short line), with the cursor's state in local
// variables while the lines are taken: a few instructions a line.
std::size_t LineCursor::Next(std::span<LineSplitter::Line> lines) {
  const char* const data = lines_.data();
  const std::size_t size = lines_.size();
  std::size_t next = next_, window = window_, scanned = scanned_;
  std::uint64_t feeds = feeds_;
  std::size_t count = 0;
  while (count < lines.size()) {
    if (feeds == 0) [[unlikely]] {
      if (scanned >= size) break;
      window = scanned;
      if (size - scanned >= 64) {
        feeds = lineFeeds(data + scanned);
      } else {
        // The last bytes, copied so that nothing after the text is read.
        char last[64] = {};
        std::memcpy(last, data + scanned, size - scanned);
        feeds = lineFeeds(last);
      }
      scanned += 64;
      continue;
    }
    const std::size_t line_feed = window + static_cast<std::size_t>(__builtin_ctzll(feeds));
    feeds &= feeds - 1;
    lines[count] = LineSplitter::Line{{data + next, line_feed - next}};
    if (line_feed - next > LineSplitter::kMaxLine) [[unlikely]] {
      lines[count] = LineSplitter::Line{{}, true};
    }
    next = line_feed + 1;
    ++count;
  }
  next_ = next;
  window_ = window;
  scanned_ = scanned;
  feeds_ = feeds;
  return count;
}

}  // namespace marlowkest::lookup
