/*
 * Turns a name into the text of its first address, or into an error starting "lookup <name>: ". A
 * text meets its checks in order: an address literal is returned as typed, what cannot be a host
 * name is refused without a query, and the rest goes to getaddrinfo. No state is kept between
 * calls.
 */
#include "lookup/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/ascii.h"
#include "base/quote.h"
#include "mmdb/ip_address.h"

namespace marlowkest::lookup {
namespace {

bool isAddressLiteral(std::string_view text) {
  return mmdb::ParseIpAddress(text) || mmdb::ParseZonedIpAddress(text);
}

Error lookupError(std::string_view name, std::string_view reason) {
  std::string message = "lookup ";
  message.append(EscapeControls(name)).append(": ").append(reason);
  return Error{std::move(message)};
}

}  // namespace

bool CouldBeHostName(std::string_view name) {
  // Only one trailing dot is dropped: "a.." still ends in an empty label and fails.
  if (name.ends_with('.')) name.remove_suffix(1);
  constexpr std::size_t kMaxName = 253, kMaxLabel = 63;
  if (name.empty() || name.size() > kMaxName) return false;
  std::size_t label = 0;   // bytes of the current label
  bool all_digits = true;  // of the current label
  for (const char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      all_digits = true;
      continue;
    }
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
    if (++label > kMaxLabel) return false;
    all_digits = all_digits && IsAsciiDigit(c);
  }
  // Both variables now describe the last label: "1.2.3.4.5" fails on its "5", "3com.example"
  // passes.
  return label != 0 && !all_digits;
}

Result<std::string> ResolveFirst(std::string_view name) {
  if (isAddressLiteral(name)) return std::string(name);
  const std::string host(name);
  in_addr legacy{};
  if (!CouldBeHostName(host) || inet_aton(host.c_str(), &legacy) != 0) {
    return std::unexpected(lookupError(name, "no such host"));
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAIL) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      // Only this code leaves the cause in errno.
      reason = SystemReason(errno);
    } else {
      reason = LowerAscii(gai_strerror(rc));
    }
    return std::unexpected(lookupError(name, reason));
  }
  std::string first;
  for (const addrinfo* entry = list; entry != nullptr && first.empty(); entry = entry->ai_next) {
    mmdb::IpAddress address;
    if (entry->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &in->sin_addr, 4);
      address.v4 = true;
    } else if (entry->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
      std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
    } else {
      continue;
    }
    first = mmdb::FormatIpAddress(address);
  }
  // `first` owns its text, so the list can go before either return below.
  freeaddrinfo(list);
  if (first.empty()) return std::unexpected(lookupError(name, "no such host"));
  return first;
}

}  // namespace marlowkest::lookup
