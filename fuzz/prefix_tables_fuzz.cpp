// libFuzzer target: arbitrary bytes opened as a database, queried by a
// reader with prefix tables and by one without, for fixed addresses and
// addresses taken from the input. Both must find the same record or fail
// with the same text: the tables only shorten the walk, also in trees whose
// paths meet or loop.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <vector>

#include "addresses.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"

namespace {

using marlowkest::mmdb::IpAddress;
using marlowkest::mmdb::Reader;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  auto plain = Reader::FromBytes(bytes);
  if (!plain) return 0;
  auto tabled = Reader::FromBytes(bytes);
  check(tabled.has_value());
  tabled->BuildPrefixTables();

  const std::vector<IpAddress> addresses = AddressesToAsk(data, size);
  for (const IpAddress& address : addresses) {
    const auto found = plain->Find(address);
    const auto found_too = tabled->Find(address);
    check(found.has_value() == found_too.has_value());
    check(found ? *found == *found_too : found.error().message == found_too.error().message);
  }
  return 0;
}
