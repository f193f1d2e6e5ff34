// The addresses a differential fuzzer of the search tree asks about: fixed
// ones of both versions, and ones taken from the input's bytes from its end
// (near the metadata, in most seeds) and from its start (the tree), which
// steer more walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mmdb/ip_address.h"

inline std::vector<marlowkest::mmdb::IpAddress> AddressesToAsk(const std::uint8_t* data,
                                                               std::size_t size) {
  using marlowkest::mmdb::IpAddress;
  std::vector<IpAddress> addresses;
  for (bool v4 : {true, false}) {
    for (std::uint8_t fill : {0x00, 0xff, 0x20, 0x80}) {
      IpAddress address;
      address.bytes.fill(fill);
      address.v4 = v4;
      addresses.push_back(address);
    }
  }
  for (std::size_t start = 0; start + 16 <= size && addresses.size() < 24; start += 16) {
    IpAddress address;
    for (std::size_t i = 0; i < 16; ++i) address.bytes[i] = data[size - 1 - start - i];
    address.v4 = addresses.size() % 2 == 0;
    addresses.push_back(address);
    for (std::size_t i = 0; i < 16; ++i) address.bytes[i] = data[start + i];
    address.v4 = !address.v4;
    addresses.push_back(address);
  }
  return addresses;
}
