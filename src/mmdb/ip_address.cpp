#include "mmdb/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace marlowkest::mmdb {

namespace {

// The longest valid text, "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255", has 45 characters.
constexpr std::size_t kMaxTextLength = 45;

void appendHex(std::string& out, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    unsigned digit = (value >> shift) & 0xf;
    if (digit != 0 || started || shift == 0) {
      out.push_back(kDigits[digit]);
      started = true;
    }
  }
}

}  // namespace

std::optional<IpAddress> ParseIpAddress(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not end the
  // text early and let a prefix through.
  if (text.empty() || text.size() > kMaxTextLength || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buffer[kMaxTextLength + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';

  IpAddress address;
  if (text.find(':') == std::string_view::npos) {
    // glibc's IPv4 rules are the strict ones: exactly four decimal octets,
    // no leading zeros, no hex or octal forms.
    if (inet_pton(AF_INET, buffer, address.bytes.data()) != 1) return std::nullopt;
    address.v4 = true;
    return address;
  }
  if (inet_pton(AF_INET6, buffer, address.bytes.data()) != 1) return std::nullopt;
  return address;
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
  for (int i = 0; i < 8; ++i) {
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
