// What the tests that compare a shortcut of the search tree (the prefix
// tables, the trie) with the walk from its top ask: random addresses, ones
// near the networks of the tree, where a shortcut's edges are, and a tree
// whose paths meet.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mmdb/ip_address.h"
#include "mmdb/outcomes.h"
#include "mmdb/reader.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"

namespace marlowkest::mmdb {

// What the answer line is made of, in one text: "none", "A1" for any
// anonymous proxy (which a trie answers as one), "code|name", or the
// reader's error.
inline std::string describeAnswer(const CountryRecord& record) {
  if (record.is_anonymous_proxy) return "A1";
  return std::string(record.iso_code) + "|" + std::string(record.name_en);
}
inline std::string treeAnswer(const Reader& reader, const IpAddress& address) {
  auto found = reader.Find(address);
  if (!found) return "error: " + found.error().message;
  if (!*found) return "none";
  auto record = reader.CountryAt(**found);
  return record ? describeAnswer(*record) : "error: " + record.error().message;
}

inline IpAddress randomAddress(std::mt19937_64& random, bool v4) {
  IpAddress address;
  address.v4 = v4;
  for (auto& byte : address.bytes) byte = static_cast<std::uint8_t>(random());
  if (v4) std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
  return address;
}

// The `i`th address to ask a tree of IPv`ip_version` that holds `networks`:
// IPv4 and IPv6 in turn in an IPv6 tree; half of them near a network (its
// first bytes, then random ones); in an IPv6 tree every tenth IPv4-mapped.
inline IpAddress queryAddress(std::mt19937_64& random, const std::vector<IpAddress>& networks,
                              int ip_version, int i) {
  IpAddress address = randomAddress(random, ip_version == 4 || i % 2 == 0);
  if (i % 4 < 2) {
    const IpAddress& network = networks[random() % networks.size()];
    if (network.v4 == address.v4) {
      const std::size_t keep = random() % (address.v4 ? 4 : 16);
      std::copy_n(network.bytes.begin(), keep, address.bytes.begin());
    }
  }
  if (ip_version == 6 && i % 10 == 9) {
    address = randomAddress(random, false);
    std::fill_n(address.bytes.begin(), 10, 0);
    address.bytes[10] = address.bytes[11] = 0xff;
  }
  return address;
}

// An IPv6 tree of seven nodes whose paths meet: nodes 0-5 lead both ways to
// the next, node 6 to itself or to no data, so that 64 /16s lead to node 6.
inline std::string meetingPathsTree() {
  testing::MmdbWriter meeting(6, 24);
  meeting.Insert("::/7", testing::CountryValue("ZZ", "Zero"));
  std::string file = meeting.Build();
  EXPECT_EQ(meeting.node_count(), 7u) << "the tree that the patches below are written for";
  for (std::uint64_t node = 0; node < 6; ++node) {
    testing::PatchMmdbRecord(file, 24, node, 0, static_cast<std::uint32_t>(node + 1));
    testing::PatchMmdbRecord(file, 24, node, 1, static_cast<std::uint32_t>(node + 1));
  }
  testing::PatchMmdbRecord(file, 24, 6, 0, 6);
  testing::PatchMmdbRecord(file, 24, 6, 1, 7);
  return file;
}

}  // namespace marlowkest::mmdb
