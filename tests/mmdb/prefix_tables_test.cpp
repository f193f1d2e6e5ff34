// The prefix tables, which start a query below the top of the tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mmdb/outcomes.h"
#include "mmdb/shortcut_fixtures.h"
#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbWriter;

// Where Find leads, or its error, for one address.
std::string findOutcome(const Reader& reader, const IpAddress& address) {
  auto found = reader.Find(address);
  if (!found) return "error: " + found.error().message;
  return *found ? std::to_string(**found) : "none";
}

// The prefix tables only shorten the walk: every address leads where the
// walk from the top leads, in trees whose networks end at every depth, the
// tables' own included, for every record size.
TEST(MmdbQueryTest, PrefixTablesLeadWhereTheWalkLeads) {
  std::mt19937_64 random(13);
  for (int ip_version : {4, 6}) {
    for (int record_size : {24, 28, 32}) {
      SCOPED_TRACE("IPv" + std::to_string(ip_version) + ", " + std::to_string(record_size));
      MmdbWriter writer(ip_version, record_size);
      std::vector<IpAddress> networks;
      for (int i = 0; i < 600; ++i) {
        const bool v4 = ip_version == 4 || i % 2 == 0;
        IpAddress network = randomAddress(random, v4);
        // Networks of each length, most of them around the tables' depths.
        const unsigned bits = v4 ? 32 : 128;
        const unsigned length = i % 3 == 0 ? 1 + static_cast<unsigned>(random() % bits)
                                           : 14 + static_cast<unsigned>(random() % 9) +
                                                 (v4           ? 0
                                                  : i % 6 == 1 ? 20
                                                               : 0);
        if (!v4) network.bytes[0] = 0x20 | (network.bytes[0] & 0x0f);  // nearer each other
        const std::string text = FormatIpAddress(network) + "/" + std::to_string(length);
        writer.Insert(text, CountryValue("C" + std::to_string(i % 50), text));
        networks.push_back(network);
      }
      if (ip_version == 6) writer.AliasIpv4Mapped();
      const std::string file = writer.Build();
      auto plain = Reader::FromBytes(asBytes(file));
      auto tabled = Reader::FromBytes(asBytes(file));
      ASSERT_TRUE(plain && tabled);
      tabled->BuildPrefixTables();
      for (int i = 0; i < 40000; ++i) {
        const IpAddress address = queryAddress(random, networks, ip_version, i);
        ASSERT_EQ(findOutcome(*tabled, address), findOutcome(*plain, address))
            << FormatIpAddress(address);
      }
    }
  }
}

// Trees whose IPv6 prefixes lead to more nodes than the tables below them
// can be: more /16s with nodes than there may be such tables, and paths that
// meet, so that more /16s lead to nodes than the tree has.
TEST(MmdbQueryTest, PrefixTablesOfUnusualIpv6Trees) {
  std::mt19937_64 random(17);
  MmdbWriter many(6, 28);
  for (unsigned i = 0; i < 1100; ++i) {
    IpAddress network{};
    network.bytes[0] = static_cast<std::uint8_t>(0x20 + i / 256);
    network.bytes[1] = static_cast<std::uint8_t>(i % 256);
    network.bytes[2] = static_cast<std::uint8_t>(random());
    many.Insert(FormatIpAddress(network) + "/20", CountryValue("M" + std::to_string(i % 9), "x"));
  }
  for (const std::string& file : {many.Build(), meetingPathsTree()}) {
    auto plain = Reader::FromBytes(asBytes(file));
    auto tabled = Reader::FromBytes(asBytes(file));
    ASSERT_TRUE(plain && tabled);
    tabled->BuildPrefixTables();
    for (int i = 0; i < 20000; ++i) {
      IpAddress address = randomAddress(random, false);
      if (i % 2 == 0) {
        address.bytes[0] = static_cast<std::uint8_t>(0x20 + random() % 5);
      } else {
        // Zeros from bit 6 on for a random length: the paths through node 6.
        const unsigned zeros = 6 + static_cast<unsigned>(random() % 122);
        for (unsigned bit = 6; bit < zeros; ++bit) {
          address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
        }
      }
      ASSERT_EQ(findOutcome(*tabled, address), findOutcome(*plain, address))
          << FormatIpAddress(address);
    }
  }
}

TEST(MmdbQueryTest, PrefixTablesInTheSampleDatabase) {
  const std::string path = testing::SampleDatabasePath();
  if (path.empty()) GTEST_SKIP() << testing::kNoSampleDatabase;
  auto plain = Reader::Open(path);
  auto tabled = Reader::Open(path);
  ASSERT_TRUE(plain && tabled);
  tabled->BuildPrefixTables();
  std::mt19937_64 random(31);
  int found = 0;
  for (int i = 0; i < 200000; ++i) {
    IpAddress address = randomAddress(random, i % 5 != 0);
    if (!address.v4) address.bytes[0] = 0x20 | (address.bytes[0] & 0x0f);
    const std::string outcome = findOutcome(*tabled, address);
    ASSERT_EQ(outcome, findOutcome(*plain, address)) << FormatIpAddress(address);
    found += outcome != "none";
  }
  EXPECT_GT(found, 100000);
}

}  // namespace
}  // namespace marlowkest::mmdb
