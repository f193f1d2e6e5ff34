// libFuzzer target: arbitrary bytes opened as a database and queried for a
// few fixed addresses and two taken from the input. Besides not crashing or
// hanging, a record found must view bytes of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "mmdb/ip_address.h"
#include "mmdb/reader.h"

namespace {

using marlowkest::mmdb::IpAddress;
using marlowkest::mmdb::Reader;

void check(bool ok) {
  if (!ok) std::abort();
}

IpAddress address(std::initializer_list<std::uint8_t> bytes, bool v4) {
  IpAddress out;
  std::size_t i = 0;
  for (std::uint8_t b : bytes) out.bytes[i++] = b;
  out.v4 = v4;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  auto reader = Reader::FromBytes(bytes);
  if (!reader) {
    check(!reader.error().message.empty());
    return 0;
  }
  std::vector<std::optional<IpAddress>> addresses = {
      std::nullopt,
      address({0, 0, 0, 0}, true),
      address({255, 255, 255, 255}, true),
      address({1, 2, 3, 4}, true),
      address({}, false),
      address({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, false),
      address({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false),
      address({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
               0xff, 0xff},
              false),
  };
  // The input's last bytes (just before the metadata, in most seeds) steer
  // two more walks, so that the fuzzer can reach any leaf.
  IpAddress derived;
  for (std::size_t i = 0; i < 16 && i < size; ++i) derived.bytes[i] = data[size - 1 - i];
  addresses.push_back(derived);
  derived.v4 = true;
  addresses.push_back(derived);

  const auto* begin = reinterpret_cast<const char*>(data);
  const auto* end = begin + size;
  auto inside = [&](std::string_view view) {
    return view.empty() || (view.data() >= begin && view.data() + view.size() <= end);
  };
  for (const auto& a : addresses) {
    auto record = reader->Country(a);
    if (!record) {
      check(!record.error().message.empty());
      continue;
    }
    check(inside(record->iso_code) && inside(record->name_en));
  }
  reader->Close();
  return 0;
}
