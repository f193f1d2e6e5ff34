// ASCII character rules, independent of the locale: protocol and file-format
// texts (addresses, digests, schemes) are ASCII whatever the user's locale.
// All inline, so that code on a lookup's path pays nothing to use them.
#pragma once

#include <cstddef>
#include <string>

namespace marlowkest {

constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsAsciiLetter(char c) { return IsAsciiUpper(c) || IsAsciiLower(c); }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiLetter(c) || IsAsciiDigit(c); }

constexpr char LowerAscii(char c) { return IsAsciiUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr char UpperAscii(char c) { return IsAsciiLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` with every ASCII capital in lower case.
inline std::string LowerAscii(std::string text) {
  for (char& c : text) c = LowerAscii(c);
  return text;
}

// A library's message made to read as a cause after ": ", in lower case
// like the system's reasons: the first word loses its capital when it is an
// ordinary word (a capital, then lower-case letters, digits, apostrophes or
// hyphens: "Could", "Can't", "Non-regular"). Acronyms and names keep theirs
// ("SSL certificate problem", "OpenSSL SSL_read"), and so does a word of one
// letter. The first word ends at a space or a colon.
inline std::string LowerInitial(std::string text) {
  std::size_t word_end = text.find_first_of(" :");
  if (word_end == std::string::npos) word_end = text.size();
  if (word_end < 2 || !IsAsciiUpper(text[0])) return text;
  for (std::size_t i = 1; i < word_end; ++i) {
    const char c = text[i];
    if (!IsAsciiLower(c) && !IsAsciiDigit(c) && c != '\'' && c != '-') return text;
  }
  text[0] = LowerAscii(text[0]);
  return text;
}

// The hex digits by value, in lower case (UpperAscii gives the other).
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hex digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with the hex digits of its percent escapes ("%2F") in lower case.
inline std::string LowerPercentEscapes(std::string text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] != '%') continue;
    for (std::size_t k = i + 1; k <= i + 2; ++k) {
      if (HexDigitValue(text[k]) >= 0) text[k] = LowerAscii(text[k]);
    }
  }
  return text;
}

}  // namespace marlowkest
