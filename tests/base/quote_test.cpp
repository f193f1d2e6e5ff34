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
      {"\xe2\x80\xae\xd8\x9c\xe2\x81\xa9", "\"\\u202e\\u061c\\u2069\""},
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
      // The bidirectional controls, each of them; the code points on either
      // side of each range (the joiner, the hyphen, ...) stay.
      {"a\xd8\x9c"
       "b",
       "a\\u061cb"},
      {"\xe2\x80\x8e\xe2\x80\x8f", "\\u200e\\u200f"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"user\xe2\x80\xae"
       "gpj.exe",
       "user\\u202egpj.exe"},
      {"\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xd8\x9d",
       "\xe2\x80\x8d\xe2\x80\x90\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b\xd8\x9d"},
      // Cut short, a control's bytes are no character: not read as one.
      {"\xe2\x80", "\xe2\\x80"},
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
