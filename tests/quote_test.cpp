#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace marlowkest {
namespace {

TEST(Quote, EscapesWhatATerminalWouldHide) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "\"\""},
      {"plain /path", "\"plain /path\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {"\x01\x7f", "\"\\x01\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      // Not UTF-8: a lone continuation byte, an overlong form, a truncated
      // sequence, a surrogate.
      {"\x80", "\"\\x80\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xe2\x82", "\"\\xe2\\x82\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"https://h/p?q=1", "\"https://h/p?q=1\""},
      {"\xc2\x85", "\"\\u0085\""},
      {"zero\xe2\x80\x8bwidth", "\"zero\\u200bwidth\""},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(QuoteText(text), quoted) << text;
  EXPECT_EQ(QuoteLetter('x'), "'x'");
  EXPECT_EQ(QuoteLetter('\''), "'\\''");
  EXPECT_EQ(QuoteLetter('"'), "'\"'");
  EXPECT_EQ(QuoteLetter('\n'), "'\\n'");
  EXPECT_EQ(QuoteLetter(0xe9), "'\xc3\xa9'");
}

TEST(Quote, EscapesControlsOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"plain /path", "plain /path"},
      {"a\"b\\n'c", "a\"b\\n'c"},  // no quotes, backslashes stay
      {"tab\tnl\ncr\r", "tab\\tnl\\ncr\\r"},
      {"\x1b[2J\x01\x7f\a\b\f\v", "\\x1b[2J\\x01\\x7f\\a\\b\\f\\v"},
      {std::string_view("a\0b", 3), "a\\x00b"},
      // UTF-8, invalid UTF-8 and the other non-printing characters stay.
      {"caf\xc3\xa9 \xe9\xff\xc3", "caf\xc3\xa9 \xe9\xff\xc3"},
      {"zero\xe2\x80\x8bwidth\xc2\xa0", "zero\xe2\x80\x8bwidth\xc2\xa0"},
      // C1 controls, as UTF-8 and as lone bytes.
      {"\xc2\x85\xc2\x9b", "\\u0085\\u009b"},
      {"\x9b"
       "2J\x80",
       "\\x9b"
       "2J\\x80"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},  // continuation bytes of a valid sequence
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(QuoteText(text));
    EXPECT_EQ(EscapeControls(text), escaped);
    EXPECT_EQ(HasControls(text), text != escaped);
    std::string storage;
    const std::string_view shown = ShowText(text, storage);
    EXPECT_EQ(shown, escaped);
    // Ordinary text is shown where it lies, without a copy.
    if (text == escaped) {
      EXPECT_EQ(shown.data(), text.data());
    }
  }
}

}  // namespace
}  // namespace marlowkest
