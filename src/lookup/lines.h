// The lines of a byte stream for a filter that answers one line per line,
// read in large blocks and in bounded memory however long a line is.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

namespace marlowkest::lookup {

class LineSplitter {
 public:
  // Longer than any address or host name: a longer line is reported once
  // and skipped to its end without being held.
  static constexpr std::size_t kMaxLine = 1024;
  // Space() offers at least this much.
  static constexpr std::size_t kBlock = 64 * 1024;

  struct Line {
    // The bytes before the line feed; empty for a line that is too long.
    std::string_view text;
    // More than kMaxLine bytes (the line feed not counted).
    bool too_long = false;
  };

  LineSplitter() : buffer_(new char[kCapacity]) {}

  // The next line, or nothing until more bytes come. A line that is too
  // long is given as soon as that is known; the rest of it is skipped. The
  // text stays valid until the next call of Space().
  std::optional<Line> Next();

  // Where the next bytes go, at least kBlock of them, once Next has given
  // all it could.
  std::span<char> Space();
  // `count` bytes were put at the start of Space().
  void Filled(std::size_t count) { end_ += count; }

  // At the end of the stream: the lines Next has not given, the last one
  // also when no line feed ends it; nothing once all are given.
  std::optional<Line> Finish();

 private:
  // A partial line held between reads is at most kMaxLine bytes.
  static constexpr std::size_t kCapacity = kBlock + kMaxLine;

  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // the first byte not given yet
  std::size_t end_ = 0;    // the end of the bytes filled
  bool skipping_ = false;  // in a line that was too long
};

// The text of a line as it is looked up: without a carriage return at its
// end (a CRLF line end), then without the spaces and tabs around it.
std::string_view TrimLine(std::string_view line);

}  // namespace marlowkest::lookup
