// The search tree's records and the prefix tables' sizes, shared by the
// reader's queries and the building of its tables.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mmdb/decoder.h"

namespace marlowkest::mmdb::detail {

// Record `bit` (0 left, 1 right) of `node`. Every node below node_count lies
// inside the tree, which the open checked to end at least 16 bytes before
// the data section: a 4-byte load at a record never leaves the file.
template <unsigned kRecordBits>
[[gnu::always_inline]] inline std::uint64_t readRecord(const std::uint8_t* tree, std::uint64_t node,
                                                       unsigned bit) {
  if constexpr (kRecordBits == 24) {
    return LoadBigEndian32(tree + node * 6 + std::uint64_t{bit} * 3) >> 8;
  } else if constexpr (kRecordBits == 28) {
    // The middle byte holds the high nibble of both records, the left
    // one's in its upper half.
    const std::uint8_t* p = tree + node * 7;
    const std::uint32_t left = LoadBigEndian32(p);
    return bit == 0 ? (left >> 8 | (left & 0xf0) << 20) : LoadBigEndian32(p + 3) & 0x0fffffffu;
  } else {
    return LoadBigEndian32(tree + node * 8 + std::uint64_t{bit} * 4);
  }
}

// How many first bits of an address the prefix tables resolve.
inline constexpr unsigned kIpv4PrefixBits = 18;
inline constexpr unsigned kIpv6PrefixBits = 16;
// IPv6 networks lie in few /16s (a country database has some 80 tree
// nodes at that depth), and below each of them a table of the next bits
// takes little room: at most kMaxIpv6NextTables of them (1 MiB), or none.
inline constexpr unsigned kIpv6NextBits = 8;
inline constexpr std::size_t kMaxIpv6NextTables = 1024;

// The first `count` bits (at most 32) of the address as a number.
inline std::uint32_t prefixOf(const std::uint8_t* bits, unsigned count) {
  return LoadBigEndian32(bits) >> (32 - count);
}

}  // namespace marlowkest::mmdb::detail
