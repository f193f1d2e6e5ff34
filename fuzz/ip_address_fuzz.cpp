// libFuzzer target: address texts. A text that parses must format to a
// canonical text that parses back to the same address and formats the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mmdb/ip_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace marlowkest::mmdb;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto address = ParseIpAddress(text);
  if (!address) return 0;
  const std::string canonical = FormatIpAddress(*address);
  const auto again = ParseIpAddress(canonical);
  if (!again || again->v4 != address->v4 || again->bytes != address->bytes ||
      FormatIpAddress(*again) != canonical) {
    std::abort();
  }
  return 0;
}
