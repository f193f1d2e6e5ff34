#include "lookup/lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace marlowkest::lookup {
namespace {

constexpr std::size_t kMax = LineSplitter::kMaxLine;

// The lines of `input` fed in pieces of `piece` bytes, each as its text or
// "<too long>".
std::vector<std::string> split(const std::string& input, std::size_t piece) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  auto take = [&](std::string_view text) {
    // Every line of a text ends with a line feed, the last one included.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    LineCursor cursor(text);
    while (auto line = cursor.Next()) {
      lines.push_back(line->too_long ? "<too long>" : std::string(line->text));
    }
  };
  for (std::size_t at = 0; at < input.size();) {
    take(splitter.NextLines());
    const std::span<char> space = splitter.Space();
    EXPECT_GE(space.size(), LineSplitter::kBlock);
    const std::size_t n = std::min({piece, space.size(), input.size() - at});
    std::memcpy(space.data(), input.data() + at, n);
    splitter.Filled(n);
    at += n;
  }
  for (std::string_view text; !(text = splitter.FinishLines()).empty();) take(text);
  return lines;
}

// The same as the threaded filter reads: after each text, the next bytes
// go to another splitter (with a larger block), which takes over what the
// one before holds.
std::vector<std::string> splitAcrossSplitters(const std::string& input, std::size_t piece) {
  std::vector<std::unique_ptr<LineSplitter>> splitters;
  splitters.push_back(std::make_unique<LineSplitter>());
  std::vector<std::string> lines;
  auto take = [&](std::string_view text) {
    if (text.empty()) return;
    LineCursor cursor(text);
    while (auto line = cursor.Next()) {
      lines.push_back(line->too_long ? "<too long>" : std::string(line->text));
    }
    auto next = std::make_unique<LineSplitter>(2 * LineSplitter::kBlock);
    next->TakeOver(*splitters.back());
    splitters.push_back(std::move(next));
  };
  for (std::size_t at = 0; at < input.size();) {
    take(splitters.back()->NextLines());
    const std::span<char> space = splitters.back()->Space();
    const std::size_t n = std::min({piece, space.size(), input.size() - at});
    std::memcpy(space.data(), input.data() + at, n);
    splitters.back()->Filled(n);
    at += n;
  }
  for (std::string_view text; !(text = splitters.back()->FinishLines()).empty();) take(text);
  return lines;
}

TEST(LineSplitterTest, SplitsInAnyPieces) {
  const std::string a(kMax, 'a');
  const std::string b(kMax + 1, 'b');
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"one", {"one"}},
      {"one\ntwo", {"one", "two"}},
      {"one\ntwo\n", {"one", "two"}},
      {"one\r\n\r\n", {"one\r", "\r"}},
      {std::string("n\0l\n", 4), {std::string("n\0l", 3)}},
      // The longest line, and one byte more, with and without a line feed.
      {a + "\n" + a, {a, a}},
      {b + "\nnext\n", {"<too long>", "next"}},
      {b, {"<too long>"}},
      {a + "\r\n", {"<too long>"}},  // the carriage return counts
      {"x\n" + std::string(300000, 'c') + "\ny\n", {"x", "<too long>", "y"}},
      {std::string(300000, 'c'), {"<too long>"}},
      {b + "\n" + b + "\n\n", {"<too long>", "<too long>", ""}},
  };
  for (const Case& c : cases) {
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{7}, kMax, kMax + 1, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 20)) + " in pieces of " +
                   std::to_string(piece));
      EXPECT_EQ(split(c.input, piece), c.lines);
      EXPECT_EQ(splitAcrossSplitters(c.input, piece), c.lines);
    }
  }
}

TEST(LineSplitterTest, ManyLinesAcrossBlocks) {
  std::string input;
  std::vector<std::string> lines;
  for (int i = 0; i < 50000; ++i) {
    lines.push_back(std::string(static_cast<std::size_t>(i % 40), static_cast<char>('a' + i % 26)));
    input += lines.back() + "\n";
  }
  EXPECT_EQ(split(input, std::size_t{1} << 20), lines);
  EXPECT_EQ(split(input, 4093), lines);
}

// The cursor finds the line feeds 64 bytes at a time: lines of every
// length around that, at every offset, taken one by one and in batches of
// several sizes (whose calls end anywhere in a window of 64 bytes).
TEST(LineCursorTest, LinesOfEveryLengthAtEveryOffset) {
  auto lineText = [](const LineSplitter::Line& line) {
    return line.too_long ? std::string("<too long>") : std::string(line.text);
  };
  for (std::size_t offset = 0; offset < 66; ++offset) {
    std::string text(offset, 'x');
    text += "\n";
    std::vector<std::string> want = {std::string(offset, 'x')};
    for (std::size_t length = 0; length < 140; ++length) {
      want.push_back(std::string(length, static_cast<char>('a' + length % 26)));
      text += want.back() + "\n";
    }
    const std::string long_line(kMax + 1, 'L');
    text += long_line + "\n" + std::string(kMax, 'M') + "\n";
    want.push_back("<too long>");
    want.push_back(std::string(kMax, 'M'));
    // A copy of its own, so that a read past the text's end is an error
    // under the sanitizers.
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    const std::string_view lines(copy.get(), text.size());
    LineCursor cursor(lines);
    std::vector<std::string> got;
    while (auto line = cursor.Next()) got.push_back(lineText(*line));
    EXPECT_EQ(got, want) << "offset " << offset;
    for (std::size_t batch : {1, 3, 32}) {
      LineCursor batches(lines);
      std::vector<LineSplitter::Line> taken(batch);
      got.clear();
      while (const std::size_t count = batches.Next(taken)) {
        for (std::size_t i = 0; i < count; ++i) got.push_back(lineText(taken[i]));
      }
      EXPECT_EQ(got, want) << "offset " << offset << ", batches of " << batch;
      EXPECT_EQ(batches.Next(taken), 0u);
    }
  }
  EXPECT_FALSE(LineCursor("").Next());
}

TEST(TrimLineTest, Blanks) {
  const std::pair<std::string, std::string> cases[] = {
      {"8.8.8.8", "8.8.8.8"},
      {" \t8.8.8.8\t ", "8.8.8.8"},
      {"8.8.8.8\r", "8.8.8.8"},
      {"8.8.8.8 \r", "8.8.8.8"},
      {" 8.8.8.8\t\r", "8.8.8.8"},
      {"8.8.8.8\r\r", "8.8.8.8\r"},  // one CR is the line end
      {"8.8.8.8\r ", "8.8.8.8\r"},
      {"\r8.8.8.8", "\r8.8.8.8"},
      {"a b", "a b"},
      {" \t \r", ""},
      {"\r", ""},
      {"", ""},
      {"\v8.8.8.8\f", "\v8.8.8.8\f"},  // only spaces and tabs are blanks
      {"\xc3\xa9 ", "\xc3\xa9"},       // bytes above 0x7f are no blanks
      {" \xc3\xa9", "\xc3\xa9"},
      {"!", "!"},
  };
  for (const auto& [line, text] : cases) {
    EXPECT_EQ(TrimLine(line), text) << ::testing::PrintToString(line);
  }
}

}  // namespace
}  // namespace marlowkest::lookup
