#include "mmdb/country_trie.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "mmdb/shortcut_fixtures.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"
#include "support/process.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryRow;
using testing::CountryValue;
using testing::MmdbValue;
using testing::MmdbWriter;

// The trie's answer, and whether it left the address to the tree.
std::string trieAnswer(const CountryTrie& trie, const Reader& reader, const IpAddress& address,
                       bool& asked_tree) {
  const std::uint8_t number = trie.Find(address);
  asked_tree = number == CountryTrie::kAskTree;
  if (asked_tree) return treeAnswer(reader, address);
  if (number == CountryTrie::kNotFound) return "none";
  EXPECT_LE(number, trie.answers().size());
  return describeAnswer(trie.answers()[number - 1]);
}

// The tries of `reader` for the queries with POPCNT and without, where the
// processor has it.
std::vector<std::unique_ptr<const CountryTrie>> triesOf(const Reader& reader) {
  const std::atomic<bool> no_cancel{false};
  std::vector<std::unique_ptr<const CountryTrie>> tries;
  tries.push_back(CountryTrie::Build(reader, no_cancel, false));
  if (CountryTrie::HasPopcnt()) tries.push_back(CountryTrie::Build(reader, no_cancel, true));
  return tries;
}

// Every address answers as the tree answers it: random addresses and
// addresses near the networks, in trees whose networks end at every
// depth, the trie's strides' included, for every record size, with and
// without the IPv4-mapped alias. Only the alias's subtree (and ::/96,
// where an IPv6 tree keeps IPv4) is left to the tree.
TEST(CountryTrieTest, AnswersAsTheTree) {
  std::mt19937_64 random(7);
  for (int ip_version : {4, 6}) {
    for (int record_size : {24, 28, 32}) {
      for (bool alias : {false, true}) {
        if (ip_version == 4 && alias) continue;
        SCOPED_TRACE("IPv" + std::to_string(ip_version) + ", " + std::to_string(record_size) +
                     (alias ? ", aliased" : ""));
        MmdbWriter writer(ip_version, record_size);
        std::vector<IpAddress> networks;
        for (int i = 0; i < 700; ++i) {
          const bool v4 = ip_version == 4 || i % 2 == 0;
          IpAddress network = randomAddress(random, v4);
          const unsigned bits = v4 ? 32 : 128;
          // Every length, most of them around the top's 16 bits and the
          // strides after it.
          const unsigned length = i % 3 == 0 ? 1 + static_cast<unsigned>(random() % bits)
                                             : 12 + static_cast<unsigned>(random() % 21);
          if (!v4) network.bytes[0] = 0x20 | (network.bytes[0] & 0x0f);
          const std::string text = FormatIpAddress(network) + "/" + std::to_string(length);
          CountryRow row{text, "C" + std::to_string(i % 40), "Name " + std::to_string(i % 40)};
          row.anonymous_proxy = i % 37 == 0;
          writer.Insert(text, testing::CountryValue(row));
          networks.push_back(network);
        }
        if (alias) writer.AliasIpv4Mapped();
        const std::string file = writer.Build();
        auto reader = Reader::FromBytes(asBytes(file));
        ASSERT_TRUE(reader);
        for (const auto& trie : triesOf(*reader)) {
          ASSERT_NE(trie, nullptr);
          for (int i = 0; i < 30000; ++i) {
            const IpAddress address = queryAddress(random, networks, ip_version, i);
            bool asked_tree = false;
            ASSERT_EQ(trieAnswer(*trie, *reader, address, asked_tree), treeAnswer(*reader, address))
                << FormatIpAddress(address);
            const bool in_ipv4_part =
                !address.v4 && std::all_of(address.bytes.begin(), address.bytes.begin() + 12,
                                           [](std::uint8_t b) { return b == 0; });
            const bool under_alias = !address.v4 && address.bytes[10] == 0xff &&
                                     address.bytes[11] == 0xff &&
                                     std::all_of(address.bytes.begin(), address.bytes.begin() + 10,
                                                 [](std::uint8_t b) { return b == 0; });
            if (!in_ipv4_part && !under_alias) {
              ASSERT_FALSE(asked_tree) << FormatIpAddress(address);
            }
          }
        }
      }
    }
  }
}

// What the trie leaves to the tree, so that the tree fails with its own
// text: records that do not decode, record values that lead into the
// separator or past the file, walks that end on a node, and answers beyond
// the 254 a leaf can number; and trees whose paths meet or loop.
TEST(CountryTrieTest, LeavesFailuresToTheTree) {
  std::mt19937_64 random(11);
  std::vector<std::string> files;
  for (int record_size : {24, 28, 32}) {
    MmdbWriter broken(4, record_size);
    broken.Insert("1.0.0.0/8", CountryValue("ON", "One"));
    broken.Insert("2.0.0.0/8", MmdbValue::Raw("\xff\xff"));  // no value of any type
    broken.Insert("3.0.0.0/8", MmdbValue::String("not a map"));
    broken.Insert("4.4.4.4/32", "x");
    broken.Insert("5.0.0.0/8", "x");
    broken.Insert("6.0.0.0/8", "x");
    // Re-inserting on an existing path adds no node, so the count holds.
    broken.InsertRaw("4.4.4.4/32", 0);                       // the bits run out on a node
    broken.InsertRaw("5.0.0.0/8", broken.node_count() + 3);  // into the separator
    broken.InsertRaw("6.0.0.0/8", broken.node_count() + 16 + (1u << 20));  // past the file
    files.push_back(broken.Build());
  }
  MmdbWriter many(6, 28);
  for (unsigned i = 0; i < 300; ++i) {
    IpAddress network{};
    network.bytes[0] = 0x20;
    network.bytes[1] = static_cast<std::uint8_t>(i / 256);
    network.bytes[2] = static_cast<std::uint8_t>(i);
    many.Insert(FormatIpAddress(network) + "/24", CountryValue("M" + std::to_string(i), "x"));
  }
  files.push_back(many.Build());
  files.push_back(meetingPathsTree());

  for (const std::string& file : files) {
    auto reader = Reader::FromBytes(asBytes(file));
    ASSERT_TRUE(reader);
    const bool v4_only = reader->metadata().ip_version == 4;
    for (const auto& trie : triesOf(*reader)) {
      ASSERT_NE(trie, nullptr);
      EXPECT_LE(trie->answers().size(), 254u);
      for (int i = 0; i < 20000; ++i) {
        IpAddress address = randomAddress(random, v4_only ? i % 4 != 0 : i % 2 == 0);
        if (v4_only && address.v4) address.bytes[0] = static_cast<std::uint8_t>(random() % 8);
        if (v4_only && i % 4 == 2) {
          address.bytes[0] = address.bytes[1] = address.bytes[2] = 4;  // around 4.4.4.4/32
        }
        if (!v4_only && !address.v4 && i % 4 == 1) {
          address.bytes[0] = 0x20;
          address.bytes[1] = static_cast<std::uint8_t>(random() % 2);
        }
        if (!v4_only && i % 4 == 3) {
          // Zeros from bit 6 on for a random length: the paths through node 6.
          const unsigned zeros = 6 + static_cast<unsigned>(random() % 122);
          for (unsigned bit = 6; bit < zeros; ++bit) {
            address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
          }
        }
        bool asked_tree = false;
        ASSERT_EQ(trieAnswer(*trie, *reader, address, asked_tree), treeAnswer(*reader, address))
            << FormatIpAddress(address);
      }
    }
  }
}

// A build asked to stop gives no trie, and a reader that answers no
// country query gets none.
TEST(CountryTrieTest, NoTrieWhenStoppedOrForAnotherType) {
  MmdbWriter writer(4, 24);
  writer.Insert("1.0.0.0/8", CountryValue("ON", "One"));
  const std::string file = writer.Build();
  auto reader = Reader::FromBytes(asBytes(file));
  ASSERT_TRUE(reader);
  const std::atomic<bool> cancel{true};
  EXPECT_EQ(CountryTrie::Build(*reader, cancel, false), nullptr);
  MmdbWriter asn(4, 24, "GeoLite2-ASN");
  asn.Insert("1.0.0.0/8", CountryValue("ON", "One"));
  const std::string asn_file = asn.Build();
  auto asn_reader = Reader::FromBytes(asBytes(asn_file));
  ASSERT_TRUE(asn_reader);
  const std::atomic<bool> go{false};
  EXPECT_EQ(CountryTrie::Build(*asn_reader, go, false), nullptr);
  reader->Close();
  EXPECT_EQ(CountryTrie::Build(*reader, go, false), nullptr);
}

TEST(CountryTrieTest, SampleDatabase) {
  const std::string path = testing::SampleDatabasePath();
  if (path.empty()) GTEST_SKIP() << testing::kNoSampleDatabase;
  auto reader = Reader::Open(path);
  ASSERT_TRUE(reader);
  std::mt19937_64 random(31);
  for (const auto& trie : triesOf(*reader)) {
    ASSERT_NE(trie, nullptr);
    EXPECT_LE(trie->size(), CountryTrie::kMaxBytes);
    for (int i = 0; i < 200000; ++i) {
      IpAddress address = randomAddress(random, i % 5 != 0);
      if (!address.v4) address.bytes[0] = 0x20 | (address.bytes[0] & 0x1f);
      bool asked_tree = false;
      ASSERT_EQ(trieAnswer(*trie, *reader, address, asked_tree), treeAnswer(*reader, address))
          << FormatIpAddress(address);
    }
  }
}

}  // namespace
}  // namespace marlowkest::mmdb
