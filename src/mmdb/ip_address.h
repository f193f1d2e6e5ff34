// Binary IP addresses and their texts, as the database query takes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace marlowkest::mmdb {

struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};  // network order; an IPv4 address uses the first 4
  bool v4 = false;
};

// Strict: a dotted quad of decimal octets without leading zeros, or an IPv6
// text (also with an embedded dotted quad). Anything else, a zone suffix
// ("fe80::1%eth0") in particular, gives std::nullopt. An IPv4-mapped IPv6 text
// (::ffff:a.b.c.d) stays IPv6 here; the query treats it as IPv4.
std::optional<IpAddress> ParseIpAddress(std::string_view text);
// The same into `address`, for a caller that parses many: false (and
// `address` unspecified) where the other gives std::nullopt.
bool ParseIpAddress(std::string_view text, IpAddress& address);

// An IPv6 text with a zone suffix ("fe80::1%eth0", "2001:db8::1%1"): the
// address without its zone, which a database does not tell apart. The zone
// is whatever follows the first "%" and must not be empty; an IPv4 text
// takes no zone. Any other text, one without a zone included, gives
// std::nullopt.
std::optional<IpAddress> ParseZonedIpAddress(std::string_view text);

// The canonical text: a dotted quad for IPv4; for IPv6 the RFC 5952 form
// (lower-case hex, the longest run of two or more zero groups as "::", the
// first on ties, never a dotted-quad tail), e.g. "2001:db8::1".
std::string FormatIpAddress(const IpAddress& address);

}  // namespace marlowkest::mmdb
