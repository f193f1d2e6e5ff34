// The lines of a byte stream for a filter that answers one line per line,
// read in large blocks and in bounded memory however long a line is.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Space() offers at least this much, unless the splitter is made with
  // another block size.
  static constexpr std::size_t kBlock = std::size_t{64} * 1024;

  struct Line {
    // The bytes before the line feed; empty for a line that is too long.
    std::string_view text;
    // More than kMaxLine bytes (the line feed not counted).
    bool too_long = false;
  };

  explicit LineSplitter(std::size_t block = kBlock)
      : block_(block), capacity_(block + kMaxLine), buffer_(new char[capacity_ + 1]) {}

  // The whole lines buffered, as one text in which every line ends with a
  // line feed (LineCursor reads them), or an empty text until more bytes
  // come. A line that is too long is cut to its first kMaxLine + 1 bytes,
  // which still read as too long, as soon as that is known; the rest of it
  // is skipped. The text stays valid until the next call of Space().
  std::string_view NextLines();

  // Where the next bytes go, at least a block of them, once NextLines has
  // given all it could.
  std::span<char> Space();
  // `count` bytes were put at the start of Space().
  void Filled(std::size_t count) { end_ += count; }

  // Starts over with what `other` holds and has not given: after its
  // NextLines, the start of a line or the skipping of one too long; before
  // it, whole lines too (no more than this splitter's block and kMaxLine).
  // So a reader can go on in another buffer while the lines of this one
  // are answered.
  void TakeOver(const LineSplitter& other);

  // Whether it holds nothing that it has not given.
  bool empty() const { return begin_ == end_ && !skipping_; }

  // At the end of the stream: what NextLines has not given, the last line
  // also when no line feed ends it (one is put after it); an empty text
  // once all is given.
  std::string_view FinishLines();

 private:
  // A partial line held between reads is at most kMaxLine bytes, so the
  // capacity is a block and kMaxLine. One byte more is allocated, for the
  // line feed that ends a cut or a last line.
  std::size_t block_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // the first byte not given yet
  std::size_t end_ = 0;    // the end of the bytes filled
  bool skipping_ = false;  // in a line that was too long
};

// The lines of a text whose every line ends with a line feed, such as
// LineSplitter gives, one at a time.
class LineCursor {
 public:
  explicit LineCursor(std::string_view lines) : lines_(lines) {}

  // The next line, or nothing after the last.
  std::optional<LineSplitter::Line> Next();

  // The next lines into `lines`, as many as fit: their count, 0 after the
  // last. (One call for many lines, rather than a result read back from
  // memory for each.)
  std::size_t Next(std::span<LineSplitter::Line> lines);

 private:
  std::string_view lines_;
  std::size_t next_ = 0;     // the start of the next line
  std::size_t window_ = 0;   // the 64 bytes whose line feeds are in `feeds_` start here
  std::size_t scanned_ = 0;  // the end of the bytes scanned
  std::uint64_t feeds_ = 0;  // the line feeds among them not taken yet, a bit each
};

// The text of a line as it is looked up: without a carriage return at its
// end (a CRLF line end), then without the spaces and tabs around it.
inline std::string_view TrimLine(std::string_view line) {
  // Nearly every line has nothing to trim: a character above the space
  // (as a signed char, so that no byte of 0x80 and above counts) is none
  // of a blank and a carriage return.
  if (!line.empty() && line.front() > ' ' && line.back() > ' ') return line;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace marlowkest::lookup
