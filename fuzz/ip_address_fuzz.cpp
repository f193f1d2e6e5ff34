// libFuzzer target: address texts. The parser must accept exactly what
// glibc's inet_pton accepts, with the same bytes, and a text that parses
// must format to a canonical text that parses back to the same address and
// formats the same. A text with a zone gives the address of the IPv6 text
// before its first "%" when the zone is not empty, and nothing otherwise.
// The filter's parser, with SSSE3 and without, gives what the parser gives.
#include <arpa/inet.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mmdb/address_parser.h"
#include "mmdb/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlowkest::mmdb;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = ParseIpAddress(text);

  // inet_pton reads up to a terminator, so texts holding one are not asked.
  if (text.find('\0') == std::string_view::npos) {
    const std::string terminated(text);
    const bool v6 = text.find(':') != std::string_view::npos;
    std::uint8_t bytes[16] = {};
    const bool valid = inet_pton(v6 ? AF_INET6 : AF_INET, terminated.c_str(), bytes) == 1;
    if (valid != address.has_value()) std::abort();
    if (valid && !std::equal(bytes, bytes + (v6 ? 16 : 4), address->bytes.begin())) std::abort();
  } else if (address) {
    std::abort();
  }

  // The text alone, and as a line with more bytes after it that the
  // filter's parser may read.
  std::string lines(text);
  lines += "\n";
  lines.resize(text.size() + AddressParser::kReadAhead, ':');
  const std::string_view line = std::string_view(lines).substr(0, text.size());
  for (bool ssse3 : {false, AddressParser::HasSsse3()}) {
    for (bool ahead : {false, true}) {
      IpAddress parsed;
      const bool ok = ahead ? AddressParser(ssse3).Parse(line, lines.data() + lines.size(), parsed)
                            : AddressParser(ssse3).Parse(text, parsed);
      if (ok != address.has_value()) std::abort();
      if (ok && (parsed.v4 != address->v4 ||
                 !std::equal(parsed.bytes.begin(), parsed.bytes.begin() + (parsed.v4 ? 4 : 16),
                             address->bytes.begin())))
        std::abort();
    }
  }

  const auto zoned = ParseZonedIpAddress(text);
  const std::size_t percent = text.find('%');
  if (percent == std::string_view::npos || percent + 1 == text.size() ||
      text.substr(0, percent).find(':') == std::string_view::npos) {
    if (zoned) std::abort();
  } else {
    const auto unzoned = ParseIpAddress(text.substr(0, percent));
    if (zoned.has_value() != unzoned.has_value()) std::abort();
    if (zoned && (zoned->v4 || zoned->bytes != unzoned->bytes)) std::abort();
  }

  if (!address) return 0;
  const std::string canonical = FormatIpAddress(*address);
  const auto again = ParseIpAddress(canonical);
  if (!again || again->v4 != address->v4 || again->bytes != address->bytes ||
      FormatIpAddress(*again) != canonical) {
    std::abort();
  }
  return 0;
}
