// libFuzzer target: the line splitter of the filter of standard input. The
// input's first two bytes choose how the rest is cut into reads; the lines
// must be those of a plain split on line feeds, a line longer than the
// limit reported as too long, however the reads fall. TrimLine must give
// the line without a final CR and without spaces and tabs around it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lookup/lines.h"

namespace {

using marlowkest::lookup::LineSplitter;

// "+text" for a line, "!" for one too long.
std::vector<std::string> expected(std::string_view stream) {
  std::vector<std::string> lines;
  while (!stream.empty()) {
    const std::size_t end = std::min(stream.find('\n'), stream.size());
    const std::string_view line = stream.substr(0, end);
    lines.push_back(line.size() > LineSplitter::kMaxLine ? "!" : "+" + std::string(line));
    stream.remove_prefix(std::min(end + 1, stream.size()));
  }
  return lines;
}

void checkTrim(std::string_view line) {
  const std::string_view text = marlowkest::lookup::TrimLine(line);
  std::string_view rest = line;
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  const std::size_t first = rest.find_first_not_of(" \t");
  const std::string_view want = first == std::string_view::npos
                                    ? std::string_view()
                                    : rest.substr(first, rest.find_last_not_of(" \t") - first + 1);
  if (text != want) std::abort();
  if (!text.empty() && (text.data() < line.data() || text.end() > line.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Reads of 1 to 65536 bytes, the sizes varying with the position.
  const unsigned seed = data[0] | data[1] << 8;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  LineSplitter splitter;
  std::vector<std::string> lines;
  auto take = [&](std::string_view text) {
    if (!text.empty() && text.back() != '\n') std::abort();
    marlowkest::lookup::LineCursor cursor(text);
    while (auto line = cursor.Next()) {
      if (line->too_long && !line->text.empty()) std::abort();
      if (line->text.size() > LineSplitter::kMaxLine) std::abort();
      lines.push_back(line->too_long ? "!" : "+" + std::string(line->text));
      checkTrim(line->text);
    }
  };
  std::size_t at = 0;
  unsigned step = 0;
  while (at < stream.size()) {
    take(splitter.NextLines());
    const auto space = splitter.Space();
    if (space.size() < LineSplitter::kBlock) std::abort();
    const std::size_t want = 1 + (seed * 2654435761u + step++ * 40503u) % 65536;
    const std::size_t n = std::min({want, space.size(), stream.size() - at});
    std::memcpy(space.data(), stream.data() + at, n);
    splitter.Filled(n);
    at += n;
  }
  for (std::string_view text; !(text = splitter.FinishLines()).empty();) take(text);
  if (lines != expected(stream)) std::abort();
  return 0;
}
