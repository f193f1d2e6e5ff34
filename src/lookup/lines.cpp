#include "lookup/lines.h"

#include <algorithm>
#include <cstring>

namespace marlowkest::lookup {

std::optional<LineSplitter::Line> LineSplitter::Next() {
  char* const data = buffer_.get();
  while (begin_ < end_) {
    const std::size_t left = end_ - begin_;
    if (skipping_) {
      const void* line_feed = std::memchr(data + begin_, '\n', left);
      if (line_feed == nullptr) {
        begin_ = end_;
        break;
      }
      begin_ = static_cast<const char*>(line_feed) - data + 1;
      skipping_ = false;
      continue;
    }
    // A line feed within kMaxLine + 1 bytes ends a line short enough; none
    // there makes the line too long, whatever follows.
    const void* line_feed = std::memchr(data + begin_, '\n', std::min(left, kMaxLine + 1));
    if (line_feed != nullptr) {
      const std::size_t length = static_cast<const char*>(line_feed) - (data + begin_);
      const Line line{{data + begin_, length}};
      begin_ += length + 1;
      return line;
    }
    if (left <= kMaxLine) break;
    begin_ += kMaxLine + 1;
    skipping_ = true;
    return Line{{}, true};
  }
  return std::nullopt;
}

std::span<char> LineSplitter::Space() {
  char* const data = buffer_.get();
  if (kCapacity - end_ < kBlock) {
    // What is left is part of one line, at most kMaxLine bytes.
    std::memmove(data, data + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {data + end_, kCapacity - end_};
}

std::optional<LineSplitter::Line> LineSplitter::Finish() {
  if (auto line = Next()) return line;
  if (begin_ == end_) return std::nullopt;
  const Line line{{buffer_.get() + begin_, end_ - begin_}};
  begin_ = end_;
  return line;
}

std::string_view TrimLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace marlowkest::lookup
