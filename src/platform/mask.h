#pragma once

#include <string>
#include <string_view>

namespace marlowkest::platform {

// Stands wherever a secret (the license key, a token) would appear in a text
// shown to the user.
inline constexpr std::string_view kKeyMask = "xxxxxxxxxx";

// `text` with every occurrence of the secret `key` replaced by the mask, in each form a
// message can hold it: as typed, percent-encoded as the request address
// carries it, and escaped as a quoted message shows it (a key read from a
// file with Windows line endings ends in "\r"). `text` unchanged when `key`
// is empty.
std::string MaskKey(std::string_view text, std::string_view key);

}  // namespace marlowkest::platform
