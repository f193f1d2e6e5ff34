// The metadata: its decoding, what it must hold, and the order of the checks
// made when a database is opened.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mmdb/outcomes.h"
#include "support/country_database.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbControl;
using testing::MmdbMarkerOffset;
using testing::MmdbValue;
using testing::MmdbWriter;
using V = MmdbValue;

// A database is opened from a writer whose metadata is changed key by key, then the same bytes are
// given to DecodeMetadata directly, because the reader drops parts that the decoder returns.
TEST(MmdbOpenTest, DecodesMetadata) {
  MmdbWriter writer(6, 32, "GeoIP2-City");
  writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  writer.SetMetadata("languages", V::Array({"en", "de"}));
  writer.SetMetadata("description", V::Map({{"en", "English"}, {"de", "Deutsch"}}));
  writer.SetMetadata("build_epoch", V::Uint64(1769767353));
  writer.SetMetadata("binary_format_minor_version", V::Uint16(3));
  writer.SetMetadata("unused", V::Map({{"deep", V::Array({V::Double(1.5), V::Bytes("x")})}}));
  const std::string file = writer.Build();
  auto reader = Reader::FromBytes(asBytes(file));
  ASSERT_TRUE(reader) << reader.error().message;
  const Metadata& metadata = reader->metadata();
  EXPECT_EQ(metadata.node_count, writer.node_count());
  EXPECT_EQ(metadata.record_size, 32u);
  EXPECT_EQ(metadata.ip_version, 6u);
  EXPECT_EQ(metadata.database_type, "GeoIP2-City");
  EXPECT_EQ(metadata.binary_format_major_version, 2u);
  EXPECT_EQ(metadata.binary_format_minor_version, 3u);
  EXPECT_EQ(metadata.build_epoch, 1769767353u);
  // The reader checks the lists but does not keep them; the decoder does.
  EXPECT_TRUE(metadata.languages.empty());
  // DecodeMetadata expects the bytes right after the marker. The marker is 3 + 11 = 14 bytes long,
  // and its length comes from a string_view so that the literal's terminating zero is not counted.
  auto decoded = DecodeMetadata(asBytes(file).subspan(
      MmdbMarkerOffset(file) + std::string_view("\xab\xcd\xefMaxMind.com").size()));
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->database_type, "GeoIP2-City");
  EXPECT_EQ(decoded->languages, (std::vector<std::string_view>{"en", "de"}));
  ASSERT_EQ(decoded->description.size(), 2u);
  // Descriptions keep the order of the file: sorted by key, de would come first.
  EXPECT_EQ(decoded->description[1],
            (std::pair<std::string_view, std::string_view>{"de", "Deutsch"}));
}

// An integer field takes any integer type whose value fits, here 24 in five encodings. The signed
// one passes because it is not negative; -1 is refused in MetadataErrors.
TEST(MmdbOpenTest, AcceptsEveryUnsignedEncodingOfIntegers) {
  const MmdbValue encodings[] = {V::Uint16(24), V::Uint32(24), V::Uint64(24), V::Uint128(0, 24),
                                 V::Int32(24)};
  for (const MmdbValue& encoding : encodings) {
    MmdbWriter writer(4, 24);
    writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
    writer.SetMetadata("record_size", encoding);
    const std::string file = writer.Build();
    auto reader = Reader::FromBytes(asBytes(file));
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->metadata().record_size, 24u);
    // A lookup that finds the record shows that the tree is read with the decoded record size, not
    // just that the field is right.
    EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.4"))), "US|United States");
  }
}

// The section is built by hand because the pointers need known offsets, and it replaces all of the
// writer's entries, so the needed ones have to be written here.
TEST(MmdbOpenTest, FollowsPointersInTheMetadata) {
  MmdbWriter writer(4, 24);
  writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  // Offsets count from the start of the metadata section.
  std::string section = MmdbControl(7, 5);
  // The reader has no use for this key, but its value serves as a pointer target: the control byte
  // and the 6 bytes of spare put it at offset 7, where record_size later points.
  section += V("spare").Encode();
  const auto value_at = static_cast<std::uint32_t>(section.size());
  section += V::Uint16(24).Encode();
  // The next entry's value is the string a later key points to.
  const auto key_at = static_cast<std::uint32_t>(section.size() + V("key").Encode().size());
  // The 4 encoded bytes of key are counted into key_at, which therefore marks the start of
  // database_type. That string is at once the value of this entry and, through the pointer, the
  // key of a later one.
  section += V("key").Encode() + V("database_type").Encode();
  section += V("record_size").Encode() + V::Pointer(value_at).Encode();
  section += V::Pointer(key_at).Encode() + V("GeoLite2-Country").Encode();
  section += V("node_count").Encode() + V::Uint32(writer.node_count()).Encode();
  writer.ReplaceMetadata(V::Raw(section));
  const std::string file = writer.Build();
  auto reader = Reader::FromBytes(asBytes(file));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->metadata().record_size, 24u);
  EXPECT_EQ(reader->metadata().database_type, "GeoLite2-Country");
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.4"))), "US|United States");
}

// Each case changes one key of otherwise valid metadata and compares the whole outcome, which is
// ok when the database opens.
TEST(MmdbOpenTest, MetadataErrors) {
  struct Case {
    const char* what;
    std::string key;
    MmdbValue value;
    const char* error;
  };
  // Uint128(1, 0) is 1 * 2^64 + 0 = 18446744073709551616, one more than 64 bits can hold. A key
  // the reader does not use is skipped, yet an unknown type or too many levels inside it still
  // stop the opening; a map key that is not a string does not, while under description the same
  // key is an error.
  const Case cases[] = {
      {"string for uint", "node_count", "foo", "maxminddb: cannot unmarshal foo into type uint"},
      {"negative int32", "node_count", V::Int32(-1),
       "maxminddb: cannot unmarshal -1 into type uint"},
      {"uint128 over 64 bits", "build_epoch", V::Uint128(1, 0),
       "maxminddb: cannot unmarshal 18446744073709551616 into type uint"},
      {"double", "record_size", V::Double(1.5), "maxminddb: cannot unmarshal 1.5 into type uint"},
      {"float", "ip_version", V::Float(2.5f), "maxminddb: cannot unmarshal 2.5 into type uint"},
      {"bool", "binary_format_major_version", V::Bool(true),
       "maxminddb: cannot unmarshal true into type uint"},
      {"map", "binary_format_minor_version", V::Map({}),
       "maxminddb: cannot unmarshal map into type uint"},
      {"array", "node_count", V::Array({}), "maxminddb: cannot unmarshal array into type uint"},
      {"bytes", "node_count", V::Bytes("\x01\x02"),
       "maxminddb: cannot unmarshal [1 2] into type uint"},
      {"number for string", "database_type", V::Uint32(5),
       "maxminddb: cannot unmarshal 5 into type string"},
      {"languages not an array", "languages", "en",
       "maxminddb: cannot unmarshal en into type array"},
      {"language not a string", "languages", V::Array({"en", V::Uint16(7)}),
       "maxminddb: cannot unmarshal 7 into type string"},
      {"description not a map", "description", V::Array({}),
       "maxminddb: cannot unmarshal array into type map"},
      {"description value not a string", "description", V::Map({{"en", V::Bool(false)}}),
       "maxminddb: cannot unmarshal false into type string"},
      {"oversized uint16", "node_count", V::Raw(MmdbControl(5, 3) + "abc"),
       "the MaxMind DB file's data section contains bad data (uint16 size of 3)"},
      {"oversized int32", "node_count", V::Raw(MmdbControl(8, 5) + "abcde"),
       "the MaxMind DB file's data section contains bad data (int32 size of 5)"},
      {"unknown type in a skipped key", "other",
       V::Map({{"x", V::Raw(std::string("\x00\x05", 2))}}), "unknown type: 12"},
      {"too deep in a skipped key", "other", V::Nested(600, "x"),
       "exceeded maximum data structure depth; database is likely corrupt"},
      {"description key not a string", "description", V::Map({{V::Uint32(1), "x"}}),
       "unexpected type when decoding string: 6"},
      // Skipped maps are only bounds-checked, their keys included.
      {"key not a string in a skipped map", "other", V::Map({{V::Uint32(1), "x"}}), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmdbWriter writer(4, 24);
    writer.SetMetadata(c.key, c.value);
    EXPECT_EQ(openOutcome(writer.Build()), c.error);
  }
}

TEST(MmdbOpenTest, MetadataSectionErrors) {
  struct Case {
    const char* what;
    MmdbValue section;
    const char* error;
  };
  // Pointer targets are offsets in the section. For node_count, 1 control byte and 11 for the key
  // give 12, the pointer's own place. For database_type, 1 + 14 + 2 = 17 is the byte after the
  // pointer. For languages it is 1 + 10 + 2 + 2 = 15, as an array's control takes 2 bytes. The
  // type byte ff gives 7 + 255 = 262, so the sum must not be cut to 8 bits. An empty map decodes
  // and fails only at the record size, since 0 nodes pass the tree check.
  const Case cases[] = {
      {"a string", "foo", "maxminddb: cannot unmarshal foo into type map"},
      {"a number", V::Uint32(5), "maxminddb: cannot unmarshal 5 into type map"},
      {"an array", V::Array({}), "maxminddb: cannot unmarshal array into type map"},
      {"empty", V::Raw(""), "unexpected end of database"},
      {"a map cut short", V::Raw(MmdbControl(7, 2) + V("node_count").Encode()),
       "unexpected end of database"},
      {"a bogus entry count", V::Raw(MmdbControl(7, 16843036)), "unexpected end of database"},
      {"a key that is not a string", V::Map({{V::Uint16(1), V::Uint16(2)}}),
       "unexpected type when decoding string: 5"},
      {"a pointer past the section", V::Map({{"node_count", V::Pointer(5000)}}),
       "unexpected end of database"},
      {"a pointer to a pointer",
       // node_count's value (at offset 12) points to itself.
       V::Raw(MmdbControl(7, 1) + V("node_count").Encode() + V::Pointer(12).Encode()),
       "the MaxMind DB file's data section contains bad data (pointer to pointer)"},
      {"a size byte missing", V::Raw("\x5d"), "unexpected end of database"},
      // The target's payload must fit too, also behind a pointer.
      {"a pointer to a string cut short",
       V::Raw(MmdbControl(7, 1) + V("database_type").Encode() +
              V::Pointer(17).Encode() /* to the next byte */ + MmdbControl(2, 50) + "abc"),
       "unexpected end of database"},
      {"a pointer to a language cut short",
       V::Raw(MmdbControl(7, 1) + V("languages").Encode() + MmdbControl(11, 1) +
              V::Pointer(15).Encode() /* to the next byte */ + MmdbControl(2, 50) + "abc"),
       "unexpected end of database"},
      {"an extended type byte missing", V::Raw(std::string(1, '\0')), "unexpected end of database"},
      {"unknown extended type", V::Raw(std::string("\x00\x00", 2)), "unknown type: 7"},
      {"extended type without wrap-around", V::Raw(std::string("\x00\xff", 2)),
       "unknown type: 262"},
      {"an empty map", V::Map({}), "unknown record size: 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmdbWriter writer(4, 24);
    writer.ReplaceMetadata(c.section);
    EXPECT_EQ(openOutcome(writer.Build()), c.error);
  }
}

// Opening first checks that the tree fits, then that the record size is known, then that the type
// is supported. Cases that break several of these at once must report the first.
TEST(MmdbOpenTest, ChecksInOrder) {
  struct Case {
    const char* what;
    // std::nullopt leaves the key out.
    std::vector<std::pair<std::string, std::optional<MmdbValue>>> metadata;
    const char* outcome;
  };
  // 100000 nodes of two 24-bit records take 600000 bytes, far more than this small file has. In
  // bits, 2^62 nodes come to 48 * 2^62 = 12 * 2^64, which is 0 in 64-bit arithmetic, so the size
  // must be checked without letting it wrap. A missing key counts as 0 or as an empty string.
  const Case cases[] = {
      {"tree longer than the file",
       {{"node_count", V::Uint32(100000)}},
       "the MaxMind DB contains invalid metadata"},
      {"tree before a bad record size and type",
       {{"node_count", V::Uint32(100000)},
        {"record_size", V::Uint16(20)},
        {"database_type", "Unknown"}},
       "the MaxMind DB contains invalid metadata"},
      // 2^62 nodes of 24 bits overflow 64 bits and would wrap to a tiny tree.
      {"tree size overflows",
       {{"node_count", V::Uint64(1ull << 62)}},
       "the MaxMind DB contains invalid metadata"},
      {"record size before type",
       {{"record_size", V::Uint16(20)}, {"database_type", "Unknown"}},
       "unknown record size: 20"},
      {"record size zero", {{"record_size", V::Uint16(0)}}, "unknown record size: 0"},
      {"record size missing", {{"record_size", std::nullopt}}, "unknown record size: 0"},
      {"record size 16", {{"record_size", V::Uint16(16)}}, "unknown record size: 16"},
      {"unknown type",
       {{"database_type", "GeoLite2-country"}},
       "geoip2: reader does not support the \"GeoLite2-country\" database type"},
      {"type missing",
       {{"database_type", std::nullopt}},
       "geoip2: reader does not support the \"\" database type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmdbWriter writer(4, 24);
    writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
    for (const auto& [key, value] : c.metadata) {
      if (value) {
        writer.SetMetadata(key, *value);
      } else {
        writer.RemoveMetadata(key);
      }
    }
    EXPECT_EQ(openOutcome(writer.Build()), c.outcome);
  }
}

TEST(MmdbOpenTest, TreeMayEndRightAtTheSeparator) {
  MmdbWriter writer(4, 24);  // one node, no data: the separator ends at the marker
  const std::string file = writer.Build();
  // With no data the marker comes right where the data section would start, and the lookup finds
  // nothing, so both fields are empty.
  EXPECT_EQ(MmdbMarkerOffset(file), writer.data_section_start());
  EXPECT_EQ(query(file, "1.2.3.4"), "|");

  // node_count claims a second node of 6 bytes, which `data` bytes after
  // the real separator make room for, or not: the claimed tree and a whole
  // separator must end at or before the marker.
  struct Case {
    const char* what;
    std::size_t data;
    const char* outcome;
  };
  // The real node takes 6 bytes and the separator 16, so the marker is at 22 plus the data. Two
  // claimed nodes and a separator end at 12 + 16 = 28, so 5 bytes of data leave it one short and 6
  // are just enough.
  const Case cases[] = {
      {"6 bytes missing", 0, "the MaxMind DB contains invalid metadata"},
      {"the tree one byte into the separator", 5, "the MaxMind DB contains invalid metadata"},
      {"the separator ends at the marker", 6, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmdbWriter longer(4, 24);
    longer.SetMetadata("node_count", V::Uint32(2));
    // With 6 bytes, the claimed separator covers 10 bytes of the real one and these, which are not
    // zero, and the database still opens: its position is checked then, not its content.
    if (c.data > 0) longer.AddData(V::Raw(std::string(c.data, 'x')));
    EXPECT_EQ(openOutcome(longer.Build()), c.outcome);
  }
}

// Every type in this table opens; what differs is whether Country answers. The city and enterprise
// types count as country databases too.
TEST(MmdbOpenTest, DatabaseTypesAndCapabilities) {
  struct Case {
    const char* type;
    bool country;
  };
  const Case cases[] = {
      {"GeoLite2-Country", true},
      {"GeoIP2-Country", true},
      {"GeoLite2-City", true},
      {"GeoIP2-City", true},
      {"GeoIP2-City-Africa", true},
      {"GeoIP2-City-Asia-Pacific", true},
      {"GeoIP2-City-Europe", true},
      {"GeoIP2-City-North-America", true},
      {"GeoIP2-City-South-America", true},
      {"GeoIP2-Precision-City", true},
      {"DBIP-City", true},
      {"DBIP-City-Lite", true},
      {"DBIP-Country", true},
      {"DBIP-Country-Lite", true},
      {"GeoIP2-Enterprise", true},
      {"DBIP-Location-ISP (compat=Enterprise)", true},
      {"GeoIP2-ISP", false},
      {"GeoIP2-Precision-ISP", false},
      {"GeoLite2-ASN", false},
      {"GeoIP2-Anonymous-IP", false},
      {"GeoIP2-Connection-Type", false},
      {"GeoIP2-Domain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    MmdbWriter writer(6, 24, c.type);
    // The record is inserted for ISP and ASN types as well, so a refusal comes from the type alone
    // and not from missing data.
    writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
    const std::string file = writer.Build();
    auto reader = Reader::FromBytes(asBytes(file));
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->Has(Capability::kCountry), c.country);
    // The refusal comes before the address is looked at, even a missing one.
    for (const char* address : {"1.2.3.4", "bogus"}) {
      // The text bogus parses to no address. A country database reports that, while another type
      // gives its refusal for both texts; the first character 1 marks the valid one.
      EXPECT_EQ(describe(reader->Country(ParseIpAddress(address))),
                c.country ? (address[0] == '1' ? "US|United States"
                                               : "error: IP passed to Lookup cannot be nil")
                          : "error: geoip2: the Country method does not support the " +
                                std::string(c.type) + " database");
    }
  }
  // ASN and ISP are separate capabilities: this type has the first without the second. No network
  // is inserted, as Has can answer without one.
  MmdbWriter asn(6, 24, "GeoLite2-ASN");
  const std::string file = asn.Build();
  auto reader = Reader::FromBytes(asBytes(file));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(reader->Has(Capability::kAsn));
  EXPECT_FALSE(reader->Has(Capability::kIsp));
  MmdbWriter enterprise(6, 24, "GeoIP2-Enterprise");
  const std::string enterprise_file = enterprise.Build();
  auto enterprise_reader = Reader::FromBytes(asBytes(enterprise_file));
  ASSERT_TRUE(enterprise_reader);
  // One type can carry several capabilities, so an enterprise database also passes as a city one.
  EXPECT_TRUE(enterprise_reader->Has(Capability::kEnterprise));
  EXPECT_TRUE(enterprise_reader->Has(Capability::kCity));
}

}  // namespace
}  // namespace marlowkest::mmdb
