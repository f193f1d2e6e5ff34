// A country query from the top: the checks before the tree is searched, and
// the answers of the sample database.

#include <gtest/gtest.h>

#include <string>

#include "mmdb/outcomes.h"
#include "support/process.h"

namespace marlowkest::mmdb {
namespace {

using testing::MmdbWriter;

// Inputs that break two rules at once pin the order of the checks: database type, missing address,
// IPv6 in an IPv4-only database, then the tree.
TEST(MmdbQueryTest, QueryChecksInOrder) {
  MmdbWriter asn(4, 24, "GeoLite2-ASN");
  const std::string asn_file = asn.Build();
  auto asn_reader = Reader::FromBytes(asBytes(asn_file));
  ASSERT_TRUE(asn_reader);
  // The address is missing too, yet the error names the database type, so that check comes first.
  EXPECT_EQ(describe(asn_reader->Country(std::nullopt)),
            "error: geoip2: the Country method does not support the GeoLite2-ASN database");

  MmdbWriter v4(4, 24);
  // Insert lays the path of 32 bits; InsertRaw then points its last record back at node 0, so the
  // bits run out on a node.
  v4.Insert("1.2.3.4/32", "x");
  v4.InsertRaw("1.2.3.4/32", 0);  // a broken tree comes only after the address checks
  const std::string v4_file = v4.Build();
  auto reader = Reader::FromBytes(asBytes(v4_file));
  ASSERT_TRUE(reader);
  EXPECT_EQ(describe(reader->Country(std::nullopt)), "error: IP passed to Lookup cannot be nil");
  // The error spells the address in its shortest form, not as it was passed in.
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("2001:0db8:0:0::1"))),
            "error: error looking up '2001:db8::1': you attempted to look up an IPv6 address in "
            "an IPv4-only database");
  // An IPv4-mapped address counts as IPv4: it passes the IPv6 check and reaches the broken record.
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("::ffff:1.2.3.4"))),
            "error: invalid node in search tree");
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.5"))), "|");
}

TEST(MmdbQueryTest, RealSampleDatabase) {
  const std::string path = testing::SampleDatabasePath();
  if (path.empty()) GTEST_SKIP() << testing::kNoSampleDatabase;
  auto reader = Reader::Open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->metadata().database_type, "GeoLite2-Country");
  EXPECT_EQ(reader->metadata().ip_version, 6u);
  EXPECT_EQ(reader->metadata().binary_format_major_version, 2u);
  struct Case {
    const char* address;
    const char* outcome;
  };
  const Case cases[] = {
      {"8.8.8.8", "US|United States"},
      {"::ffff:8.8.8.8", "US|United States"},
      {"2001:4860:4860::8888", "US|United States"},
      {"2002:808:808::", "US|United States"},  // the 6to4 alias in the tree
      {"1.1.1.1", "|"},                        // only a registered country
      {"81.2.69.160", "GB|United Kingdom"},
      {"193.0.6.139", "NL|The Netherlands"},
      {"2a02:2e0:3fe:1001:302::", "DE|Germany"},
      {"2001:200::1", "JP|Japan"},
      {"127.0.0.1", "|"},
      {"::1", "|"},
      {"fe80::1%eth0", "error: IP passed to Lookup cannot be nil"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(reader->Country(ParseIpAddress(c.address))), c.outcome) << c.address;
  }
}

}  // namespace
}  // namespace marlowkest::mmdb
