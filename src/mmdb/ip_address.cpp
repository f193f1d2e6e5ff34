#include "mmdb/ip_address.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "base/ascii.h"
#include "mmdb/dotted_quad.h"

namespace marlowkest::mmdb {

namespace {

// The longest valid text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", has 45 characters.
constexpr std::size_t kMaxTextLength = 45;

void appendHex(std::string& out, unsigned value) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kHexDigits[digit]);
      started = true;
    }
  }
}

// Exactly four decimal octets, each at most 255 and without leading zeros:
// the strict rules of glibc's inet_pton, with no hex, octal or short forms.
// (Our own parser, so that a lookup does not fault in the C library's, and
// one that a filter of many addresses can afford per line.)
//
// The characters are classified all at once in a 16-byte vector (SSE2, which
// every x86-64 processor has): where the dots are gives each octet's start
// and length, and its value is computed with weights for its length. Random
// addresses have octets of one, two and three digits, which a loop over
// the characters mispredicts at nearly every octet.
bool parseIpv4(std::string_view text, std::uint8_t* out) {
  detail::QuadScan scan;
  if (!detail::ScanDottedQuad(text, scan)) return false;
  const std::size_t size = text.size();
  const unsigned dots = scan.dots;
  const __m128i values = scan.values;
  const unsigned after_first = dots & (dots - 1);
  const unsigned after_second = after_first & (after_first - 1);

  // The digits' values, with room after the text for the loads below.
  alignas(16) std::uint8_t value[32] = {};
  _mm_store_si128(reinterpret_cast<__m128i*>(value), values);
  const unsigned ends[4] = {
      static_cast<unsigned>(__builtin_ctz(dots)), static_cast<unsigned>(__builtin_ctz(after_first)),
      static_cast<unsigned>(__builtin_ctz(after_second)), static_cast<unsigned>(size)};
  // Each octet without a branch on its length: its bytes are loaded and
  // shifted so that its last digit lands in the third byte and the bytes
  // before its first digit are zeros, then weighted 100, 10 and 1. Every
  // fault sets a bit of `bad`, tested once.
  std::uint8_t octets[4];
  unsigned start = 0;
  unsigned bad = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned length = ends[i] - start;
    bad |= length - 1 > 2;  // 1 to 3 digits
    std::uint32_t bytes;
    std::memcpy(&bytes, value + start, sizeof bytes);
    bad |= length > 1 && (bytes & 0xff) == 0;  // a leading zero
    const std::uint32_t digits3 = (bytes << (8 * ((3 - length) & 3))) & 0xffffff;
    const unsigned octet = (digits3 & 0xff) * 100 + (digits3 >> 8 & 0xff) * 10 + (digits3 >> 16);
    bad |= octet > 255;
    octets[i] = static_cast<std::uint8_t>(octet);
    start = ends[i] + 1;
  }
  if (bad != 0) return false;
  std::memcpy(out, octets, sizeof octets);
  return true;
}

// The value of each byte as a hex digit, or -1: one load per character
// instead of branches that random digits mispredict.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
  std::array<std::int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) {
    values[static_cast<std::size_t>(c)] =
        static_cast<std::int8_t>(HexDigitValue(static_cast<char>(c)));
  }
  return values;
}();

// Groups of one to four hex digits, at most one "::" standing for one or
// more zero groups, and a dotted quad as the last 32 bits: the forms glibc's
// inet_pton reads, and no others.
bool parseIpv6(std::string_view text, std::uint8_t* out) {
  std::uint8_t bytes[16] = {};
  std::size_t filled = 0;
  bool has_gap = false;
  std::size_t gap = 0;  // where "::" stands
  std::size_t i = 0;
  if (text.empty()) return false;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return false;
    i = 1;
  }
  std::size_t group_start = i;
  unsigned value = 0;
  int digits = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (const std::int8_t digit = kHexValues[static_cast<unsigned char>(c)]; digit >= 0) {
      if (digits == 4) return false;
      value = value << 4 | static_cast<unsigned>(digit);
      ++digits;
      continue;
    }
    if (c == ':') {
      group_start = i;
      if (digits == 0) {
        if (has_gap) return false;
        has_gap = true;
        gap = filled;
        continue;
      }
      if (i == text.size() || filled + 2 > sizeof bytes) return false;
      bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
      bytes[filled++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (c == '.' && filled + 4 <= sizeof bytes &&
        parseIpv4(text.substr(group_start), bytes + filled)) {
      filled += 4;
      digits = 0;
      break;
    }
    return false;
  }
  if (digits > 0) {
    if (filled + 2 > sizeof bytes) return false;
    bytes[filled++] = static_cast<std::uint8_t>(value >> 8);
    bytes[filled++] = static_cast<std::uint8_t>(value);
  }
  if (has_gap) {
    // "::" must stand for at least one group.
    if (filled == sizeof bytes) return false;
    const std::size_t after = filled - gap;
    std::memmove(bytes + sizeof bytes - after, bytes + gap, after);
    std::memset(bytes + gap, 0, sizeof bytes - after - gap);
    filled = sizeof bytes;
  }
  if (filled != sizeof bytes) return false;
  std::memcpy(out, bytes, sizeof bytes);
  return true;
}

}  // namespace

bool ParseIpAddress(std::string_view text, IpAddress& address) {
  if (text.size() > kMaxTextLength) return false;
  // An IPv4 text holds no colon, and an IPv6 text fails as IPv4 at its
  // first group, so the common case goes first. The colon is looked for
  // with a plain loop rather than find(), which would call the C library's
  // memchr and fault in its page for one short scan.
  if (parseIpv4(text, address.bytes.data())) {
    address.v4 = true;
    return true;
  }
  address.v4 = false;
  if (std::ranges::find(text, ':') == text.end()) return false;
  return parseIpv6(text, address.bytes.data());
}

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  IpAddress address;
  if (!ParseIpAddress(text, address)) return std::nullopt;
  return address;
}

std::optional<IpAddress> ParseZonedIpAddress(std::string_view text) {
  const auto percent = std::ranges::find(text, '%');
  if (percent == text.end() || percent + 1 == text.end()) return std::nullopt;
  const std::string_view address(text.begin(), percent);
  if (std::ranges::find(address, ':') == address.end()) return std::nullopt;
  return ParseIpAddress(address);
}

std::string FormatIpAddress(const IpAddress& address) {
  std::string out;
  if (address.v4) {
    out.reserve(15);
    for (int i = 0; i < 4; ++i) {
      if (i > 0) out.push_back('.');
      out.append(std::to_string(address.bytes[i]));
    }
    return out;
  }
  unsigned groups[8];
  for (std::size_t i = 0; i < 8; ++i) {
    groups[i] = static_cast<unsigned>(address.bytes[2 * i] << 8 | address.bytes[2 * i + 1]);
  }
  int best_start = -1;
  int best_length = 1;  // a single zero group is never shortened
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int start = i;
    while (i < 8 && groups[i] == 0) ++i;
    if (i - start > best_length) {
      best_start = start;
      best_length = i - start;
    }
  }
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best_start) {
      out.append("::");
      i += best_length - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    appendHex(out, groups[i]);
  }
  return out;
}

}  // namespace marlowkest::mmdb
