// The search tree: the networks it finds in trees of every record size, the
// records it reads, and the trees it refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>

#include "mmdb/outcomes.h"
#include "support/country_database.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbValue;
using testing::MmdbWriter;
using testing::PatchMmdbRecord;
using V = MmdbValue;

// The same networks in IPv4 and IPv6 trees of every record size, queried
// from the top of the tree and through the prefix tables.
class MmdbLookupTableTest : public ::testing::TestWithParam<std::tuple<int, int, bool>> {
 protected:
  std::string build(bool alias) const {
    const auto [ip_version, record_size, tables] = GetParam();
    MmdbWriter writer(ip_version, record_size);
    writer.Insert("1.2.0.0/16", CountryValue("GB", "United Kingdom"));
    writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
    writer.Insert("1.2.3.128/25", V::Map({{"registered_country", V::Map({{"iso_code", "AU"}})}}));
    writer.Insert("10.0.0.0/8",
                  V::Map({{"country", V::Map({{"iso_code", "FR"}})},
                          {"traits", V::Map({{"is_anonymous_proxy", V::Bool(true)}})}}));
    writer.Insert("11.0.0.0/8",
                  V::Map({{"traits", V::Map({{"is_anonymous_proxy", V::Bool(false)},
                                             {"is_satellite_provider", V::Bool(true)}})}}));
    writer.Insert("255.255.255.255/32", CountryValue("ZZ", "Last"));
    writer.Insert("0.0.0.0/32", CountryValue("AA", "First"));
    // Values of real records that the answer skips inside maps it skips
    // whole, before the country: a mis-skip answers wrongly or fails.
    auto before = [](std::string key, MmdbValue skipped, const char* code) {
      return V::Map(
          {{std::move(key), std::move(skipped)},
           {"country", V::Map({{"iso_code", code}, {"names", V::Map({{"en", "Found"}})}})}});
    };
    writer.Insert("12.0.0.0/8",  // strings whose size takes one extra byte
                  before("location",
                         V::Map({{"time_zone", "America/Argentina/ComodRivadavia"},
                                 {"shortest", std::string(29, 's')},
                                 {"longest", std::string(284, 'l')}}),
                         "S1"));
    writer.Insert("13.0.0.0/8",  // booleans, which have no payload
                  before("registered_country",
                         V::Map({{"is_in_european_union", V::Bool(true)},
                                 {"is_anycast", V::Bool(false)},
                                 {"iso_code", "FR"}}),
                         "BO"));
    writer.Insert(
        "14.0.0.0/8",  // keys of 29 bytes and more
        before("subdivisions",
               V::Array({V::Map({{std::string(29, 'k'), "x"},
                                 {"a_key_too_long_for_the_short_size_form", V::Bool(true)},
                                 {std::string(284, 'k'), V::Map({})}})}),
               "KE"));
    if (ip_version == 6) {
      writer.Insert("2001:db8::/32", CountryValue("DE", "Germany"));
      writer.Insert("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128", CountryValue("YY", "Top"));
      if (alias) writer.AliasIpv4Mapped();
    }
    return writer.Build();
  }
};

TEST_P(MmdbLookupTableTest, FindsTheMostSpecificNetwork) {
  const int ip_version = std::get<0>(GetParam());
  struct Case {
    const char* address;
    const char* outcome;
    const char* outcome_v4;  // where an IPv4 database answers differently
  };
  const char* kIpv6Refused =
      "error: error looking up '2001:db8::1': you attempted to look up an IPv6 address in an "
      "IPv4-only database";
  const Case cases[] = {
      {"1.2.3.4", "US|United States", nullptr},
      {"1.2.3.127", "US|United States", nullptr},
      {"1.2.3.128", "|", nullptr},  // only a registered country
      {"1.2.4.1", "GB|United Kingdom", nullptr},
      {"1.3.0.0", "|", nullptr},
      {"10.20.30.40", "FR||proxy", nullptr},
      {"11.1.1.1", "|", nullptr},
      {"0.0.0.0", "AA|First", nullptr},
      {"255.255.255.255", "ZZ|Last", nullptr},
      {"255.255.255.254", "|", nullptr},
      {"12.1.1.1", "S1|Found", nullptr},
      {"13.1.1.1", "BO|Found", nullptr},
      {"14.1.1.1", "KE|Found", nullptr},
      {"::ffff:1.2.3.4", "US|United States", nullptr},
      {"::ffff:10.0.0.1", "FR||proxy", nullptr},
      // IPv4-compatible addresses are plain IPv6: in an IPv6 tree they fall
      // under ::/96, where the IPv4 networks are.
      {"::1.2.3.4", "US|United States",
       "error: error looking up '::102:304': you attempted to look up an IPv6 address in an "
       "IPv4-only database"},
      {"2001:db8::1", "DE|Germany", kIpv6Refused},
      {"2001:0db8:0:0::1", "DE|Germany", kIpv6Refused},
      {"2001:db9::1", "|",
       "error: error looking up '2001:db9::1': you attempted to look up an IPv6 address in an "
       "IPv4-only database"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "YY|Top",
       "error: error looking up 'ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff': you attempted to look "
       "up an IPv6 address in an IPv4-only database"},
      {"fe80::1%eth0", "error: IP passed to Lookup cannot be nil", nullptr},
      {"not an address", "error: IP passed to Lookup cannot be nil", nullptr},
  };
  for (bool alias : {false, true}) {
    if (alias && ip_version == 4) continue;
    const std::string file = build(alias);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.address) + (alias ? " with alias" : ""));
      EXPECT_EQ(query(file, c.address, std::get<2>(GetParam())),
                ip_version == 4 && c.outcome_v4 != nullptr ? c.outcome_v4 : c.outcome);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTrees, MmdbLookupTableTest,
                         ::testing::Combine(::testing::Values(4, 6), ::testing::Values(24, 28, 32),
                                            ::testing::Bool()),
                         [](const auto& tree) {
                           return "IPv" + std::to_string(std::get<0>(tree.param)) + "_" +
                                  std::to_string(std::get<1>(tree.param)) + "bit" +
                                  (std::get<2>(tree.param) ? "_PrefixTables" : "");
                         });

TEST(MmdbQueryTest, RecordValuesOfEverySize) {
  // Each record of a node is read from its own bits: node 0's two records
  // are overwritten so that the halves of the address space swap answers.
  for (auto [record_size, tables] :
       {std::pair{24, false}, {28, false}, {32, false}, {24, true}, {28, true}, {32, true}}) {
    SCOPED_TRACE(std::to_string(record_size) + (tables ? " with prefix tables" : ""));
    MmdbWriter writer(4, record_size);
    const std::uint32_t us = writer.AddData(CountryValue("US", "United States"));
    writer.InsertOffset("1.0.0.0/8", us);
    writer.InsertOffset("129.0.0.0/8", us);
    std::string file = writer.Build();
    const std::uint64_t node_count = writer.node_count();
    const std::uint32_t data_record = static_cast<std::uint32_t>(node_count + 16 + us);
    PatchMmdbRecord(file, record_size, 0, 0, data_record);
    PatchMmdbRecord(file, record_size, 0, 1, static_cast<std::uint32_t>(node_count));
    EXPECT_EQ(query(file, "1.2.3.4", tables), "US|United States");
    EXPECT_EQ(query(file, "127.0.0.1", tables), "US|United States");
    EXPECT_EQ(query(file, "129.0.0.1", tables), "|");
    PatchMmdbRecord(file, record_size, 0, 0, static_cast<std::uint32_t>(node_count));
    PatchMmdbRecord(file, record_size, 0, 1, data_record);
    EXPECT_EQ(query(file, "1.2.3.4", tables), "|");
    EXPECT_EQ(query(file, "200.0.0.1", tables), "US|United States");
  }
}

TEST(MmdbQueryTest, RecordValuesAbove24Bits) {
  // Data beyond 2^24 bytes needs the records' top bits: with 28-bit records
  // the middle byte holds the high nibble of each, left in its upper half.
  for (int record_size : {28, 32}) {
    SCOPED_TRACE(record_size);
    MmdbWriter writer(4, record_size);
    const std::uint32_t near = writer.AddData(CountryValue("NE", "Near"));
    writer.AddData(V::Bytes(std::string(16'800'000, 'p')));
    const std::uint32_t far = writer.AddData(CountryValue("FA", "Far"));
    ASSERT_GT(far, 1u << 24);
    writer.InsertOffset("0.0.0.0/1", far);
    writer.InsertOffset("128.0.0.0/1", near);
    const std::string file = writer.Build();
    EXPECT_EQ(query(file, "1.2.3.4"), "FA|Far");
    EXPECT_EQ(query(file, "200.0.0.1"), "NE|Near");
  }
}

TEST(MmdbQueryTest, TreeErrors) {
  for (auto [record_size, tables] :
       {std::pair{24, false}, {28, false}, {32, false}, {24, true}, {28, true}, {32, true}}) {
    SCOPED_TRACE(std::to_string(record_size) + (tables ? " with prefix tables" : ""));
    auto build = [&](std::uint64_t (*record)(std::uint64_t node_count, std::size_t file_size)) {
      MmdbWriter writer(4, record_size);
      writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
      writer.Insert("5.0.0.0/8", CountryValue("FR", "France"));
      std::string file = writer.Build();
      // Re-inserting on an existing path adds no node, so the count holds.
      writer.InsertRaw("1.2.3.0/24", record(writer.node_count(), file.size()));
      return writer.Build();
    };
    // A /32 whose record leads back into the tree: the bits run out.
    MmdbWriter looping(4, record_size);
    looping.Insert("1.2.3.4/32", "x");
    looping.InsertRaw("1.2.3.4/32", 0);
    EXPECT_EQ(query(looping.Build(), "1.2.3.4", tables), "error: invalid node in search tree");

    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t) { return n; }), "1.2.3.4", tables), "|");
    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t) { return n + 1; }), "1.2.3.4", tables),
              "error: the MaxMind DB file's search tree is corrupt");
    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t) { return n + 15; }), "1.2.3.4", tables),
              "error: the MaxMind DB file's search tree is corrupt");
    // node_count + 16 is the first byte of the data section: the US record.
    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t) { return n + 16; }), "1.2.3.4", tables),
              "US|United States");
    // Past the data section but inside the file: the decoder's bounds.
    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t size) { return n + 16 + size - 1; }),
                    "1.2.3.4", tables),
              "error: unexpected end of database");
    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t size) { return n + 16 + size; }),
                    "1.2.3.4", tables),
              "error: the MaxMind DB file's search tree is corrupt");
    EXPECT_EQ(
        query(build([](std::uint64_t n, std::size_t) { return n + 16 + 1; }), "5.1.1.1", tables),
        "FR|France");  // the other network is untouched
  }
}

TEST(MmdbQueryTest, Ipv4StartInAnIpv6Tree) {
  for (bool tables : {false, true}) {
    SCOPED_TRACE(tables ? "with prefix tables" : "from the top");
    // A record within the first 96 bits covers all of IPv4.
    MmdbWriter wide(6, 24);
    wide.Insert("::/64", CountryValue("XX", "Low"));
    const std::string wide_file = wide.Build();
    EXPECT_EQ(query(wide_file, "8.8.8.8", tables), "XX|Low");
    EXPECT_EQ(query(wide_file, "::ffff:8.8.8.8", tables), "XX|Low");
    EXPECT_EQ(query(wide_file, "::1", tables), "XX|Low");
    EXPECT_EQ(query(wide_file, "1::", tables), "|");

    MmdbWriter empty(6, 24);
    empty.Insert("8000::/1", "x");
    EXPECT_EQ(query(empty.Build(), "8.8.8.8", tables), "|");

    // Any other ip_version starts IPv4 lookups at node 0 and allows IPv6.
    MmdbWriter other(4, 24);
    other.Insert("8.0.0.0/8", CountryValue("US", "United States"));
    other.SetMetadata("ip_version", V::Uint16(5));
    const std::string other_file = other.Build();
    EXPECT_EQ(query(other_file, "8.8.8.8", tables), "US|United States");
    EXPECT_EQ(query(other_file, "::ffff:8.8.8.8", tables), "US|United States");
    EXPECT_EQ(query(other_file, "808::", tables), "US|United States");
  }
}

}  // namespace
}  // namespace marlowkest::mmdb
