#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace marlowkest::libs {

// Stands wherever a secret (the license key, a token) would appear in a text
// shown to the user.
inline constexpr std::string_view kKeyMask = "xxxxxxxxxx";

// The shortest secret that MaskKey looks for in a server's text. MaxMind's
// license keys have 12 or 40 characters and GitHub's tokens 40 or more; a
// shorter one is no key that a server could have accepted, and looking for
// it would mask the server's own words wherever its letters occur.
inline constexpr std::size_t kMinMaskedKeyBytes = 8;

// A server's `text` with every occurrence of the secret `key` replaced by
// the mask, in each form the text can hold it: as sent, percent-encoded as
// a request address carries it, and escaped as a message shows it (a key
// read from a file with Windows line endings ends in "\r"). `text`
// unchanged when `key` is shorter than kMinMaskedKeyBytes. Only for what a
// server said: the program's own words are never searched for a key.
std::string MaskKey(std::string_view text, std::string_view key);

// `text` with the value of every query parameter `name` in the addresses it
// holds (after "?", "&" or ";" and "<name>=", up to the next "&", ";",
// "#", quote or blank) replaced by the mask: the key in the download
// address, however long, wherever a message names that address.
std::string MaskQueryValues(std::string_view text, std::string_view name);

}  // namespace marlowkest::libs
