// Quoting for messages about command-line input, so that an argument holding
// quotes, control characters or invalid UTF-8 shows unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace marlowkest {

// The text between double quotes; quotes and backslashes are escaped, and so
// is every non-printing character (\n, \t, \x01, \u200b, ...). Printable
// UTF-8 stays as it is; a byte that is not valid UTF-8 becomes \xNN.
std::string QuoteText(std::string_view text);

// One byte of a short-option group between single quotes, read as the
// character of that code point (Latin-1), escaped like QuoteText.
std::string QuoteLetter(unsigned char letter);

}  // namespace marlowkest
