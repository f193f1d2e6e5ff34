// The prefix tables of a reader that answers many queries: where the first
// bits of an address lead in the search tree, so that a query starts below
// its top. A single lookup never builds them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace marlowkest::mmdb::detail {

// Entry p of ipv4 is where the walk of the prefix p (an address's first
// bits) leads. ipv6 holds the same for IPv6, except where that is a node:
// there it holds the number of a table in ipv6_next of where the following
// bits lead (unless ipv6_next is empty).
struct PrefixTables {
  std::vector<std::uint32_t> ipv4;
  std::vector<std::uint32_t> ipv6;
  std::vector<std::uint32_t> ipv6_next;
};

// The search tree the tables are built from: its nodes, checked by the
// reader's open to lie inside the file.
struct SearchTree {
  const std::uint8_t* nodes = nullptr;
  std::uint64_t node_count = 0;
  unsigned record_size = 0;  // 24, 28 or 32
};

// The tables of `tree`: IPv4 from `ipv4_start`, and IPv6 from the top when
// `with_ipv6`. Null when there is not the memory for them.
std::unique_ptr<const PrefixTables> BuildPrefixTables(const SearchTree& tree,
                                                      std::uint64_t ipv4_start, bool with_ipv6);

}  // namespace marlowkest::mmdb::detail
