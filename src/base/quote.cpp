#include "base/quote.h"

#include <cstdint>

#include "base/ascii.h"

namespace marlowkest {
namespace {

void appendHex(std::string& out, uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHexDigits[(value >> shift) & 0xf]);
}

// Characters that a terminal would not show as themselves: controls,
// separators other than the space, format characters and non-characters.
bool isPrintable(uint32_t c) {
  if (c < 0x20 || c == 0x7f) return false;
  if (c >= 0x80 && c <= 0xa0) return false;  // C1 controls and the no-break space
  if (c == 0xad) return false;               // soft hyphen
  if (c == 0x61c) return false;              // Arabic letter mark
  if (c >= 0x2000 && c <= 0x200f) return false;
  if (c >= 0x2028 && c <= 0x202f) return false;
  if (c >= 0x205f && c <= 0x206f) return false;
  if (c == 0x3000 || c == 0xfeff) return false;
  if (c >= 0xfff9 && c <= 0xfffb) return false;
  if ((c & 0xfffe) == 0xfffe) return false;  // U+xxFFFE, U+xxFFFF
  if (c >= 0xe0000 && c <= 0xe007f) return false;
  return true;
}

void appendEncoded(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

// The escape for a character that does not show as itself: \n and the
// other C escapes where there is one, else its code in hex.
void appendEscape(std::string& out, uint32_t c) {
  switch (c) {
    case '\a':
      out.append("\\a");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\v':
      out.append("\\v");
      return;
    default:
      break;
  }
  if (c < 0x80) {
    out.append("\\x");
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out.append("\\u");
    appendHex(out, c, 4);
  } else {
    out.append("\\U");
    appendHex(out, c, 8);
  }
}

void appendChar(std::string& out, uint32_t c, char quote) {
  if (c == static_cast<uint32_t>(quote) || c == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(c));
    return;
  }
  if (isPrintable(c)) {
    appendEncoded(out, c);
    return;
  }
  appendEscape(out, c);
}

// Decodes one UTF-8 sequence at the start of `text`; returns its length, or 0
// when the bytes there are not a valid, shortest-form sequence.
size_t decodeUtf8(std::string_view text, uint32_t& c) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  size_t length;
  uint32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    length = 2, min = 0x80, c = b0 & 0x1f;
  } else if ((b0 & 0xf0) == 0xe0) {
    length = 3, min = 0x800, c = b0 & 0x0f;
  } else if ((b0 & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, c = b0 & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3f);
  }
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return length;
}

// The bidirectional controls (marks, embeddings, overrides and isolates):
// a terminal that reorders text would show the rest of the line, and the
// words of ours after it, in an order the message never had.
bool isBidiControl(uint32_t c) {
  return c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// C0 controls, DEL, C1 controls and the bidirectional controls: what a
// terminal may act on instead of showing. A byte that is no UTF-8 is taken
// as its own code, so that the bytes 0x80-0x9f, C1 controls in the 8-bit
// character sets, count too.
bool isControl(uint32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7f;
  return c <= 0x9f || isBidiControl(c);
}

// The character at the start of `text` (non-empty) and its length in bytes;
// `valid` tells whether it was UTF-8 or a lone byte.
size_t nextChar(std::string_view text, uint32_t& c, bool& valid) {
  size_t length = decodeUtf8(text, c);
  valid = length != 0;
  if (valid) return length;
  c = static_cast<unsigned char>(text[0]);
  return 1;
}

}  // namespace

bool HasControls(std::string_view text) {
  while (!text.empty()) {
    uint32_t c = 0;
    bool valid = false;
    const size_t length = nextChar(text, c, valid);
    if (isControl(c)) return true;
    text.remove_prefix(length);
  }
  return false;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    uint32_t c = 0;
    bool valid = false;
    const size_t length = nextChar(text, c, valid);
    if (!isControl(c)) {
      out.append(text.substr(0, length));
    } else if (valid) {
      appendEscape(out, c);
    } else {
      out.append("\\x");
      appendHex(out, c, 2);
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string_view ShowText(std::string_view text, std::string& storage) {
  if (!HasControls(text)) return text;
  storage = EscapeControls(text);
  return storage;
}

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    uint32_t c = 0;
    size_t length = decodeUtf8(text, c);
    if (length == 0) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      length = 1;
    } else {
      appendChar(out, c, '"');
    }
    text.remove_prefix(length);
  }
  out.push_back('"');
  return out;
}

std::string QuoteLetter(unsigned char letter) {
  std::string out = "'";
  appendChar(out, letter, '\'');
  out.push_back('\'');
  return out;
}

}  // namespace marlowkest
