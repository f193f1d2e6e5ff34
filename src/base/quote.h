// Quoting for messages about command-line input, so that an argument holding
// quotes, control characters or invalid UTF-8 shows unambiguously, and
// escaping for messages that show such input without quotes.
#pragma once

#include <string>
#include <string_view>

namespace marlowkest {

// The text between double quotes; quotes and backslashes are escaped, and so
// is every non-printing character (\n, \t, \x01, \u200b, ...). Printable
// UTF-8 stays as it is; a byte that is not valid UTF-8 becomes \xNN.
std::string QuoteText(std::string_view text);

// `text` with its control characters escaped the way QuoteText escapes them
// (\n, \r, \t, \x1b, \x7f, \u0085; a lone byte 0x80-0x9f that is no UTF-8
// as \x9b; the bidirectional controls U+061C, U+200E, U+200F, U+202A-U+202E
// and U+2066-U+2069 as \u202e) and nothing else changed: no quotes,
// printable text (UTF-8 or not) and backslashes stay as they are. A text
// shown this way cannot end the line it stands in, start a forged one, send
// the terminal commands or reorder the words around it.
std::string EscapeControls(std::string_view text);

// Whether EscapeControls would change `text`. Neither allocates nor calls
// the C library.
bool HasControls(std::string_view text);

// `text` itself when it holds no control character, else its escaped copy,
// kept in `storage`: no allocation for ordinary text.
std::string_view ShowText(std::string_view text, std::string& storage);

// One byte of a short-option group between single quotes, read as the
// character of that code point (Latin-1), escaped like QuoteText.
std::string QuoteLetter(unsigned char letter);

}  // namespace marlowkest
