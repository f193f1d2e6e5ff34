// ASCII character rules, independent of the locale: protocol and file-format
// texts (addresses, digests, schemes) are ASCII whatever the user's locale.
#pragma once

namespace marlowkest {

constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The hex digits by value, in lower case (UpperAscii gives the other).
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of a hex digit of either case, or -1 for any other character.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace marlowkest
