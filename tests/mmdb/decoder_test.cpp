// Decoding a country record: the three paths it reads, and the data it
// refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "mmdb/outcomes.h"
#include "support/country_database.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbControl;
using testing::MmdbValue;
using testing::MmdbWriter;
using V = MmdbValue;

// The record mixes the fields a query prints with many it has to skip, so a wrong length for a
// skipped value would throw off what follows it. Lookalikes such as FR under registered_country
// must not reach the answer.
TEST(MmdbQueryTest, DecodesOnlyTheThreePaths) {
  MmdbWriter writer(6, 28);
  // Shared values and keys, as real databases store them: pointers.
  const std::uint32_t names = writer.AddData(V::Map({{"de", "Deutschland"}, {"en", "Germany"}}));
  const std::uint32_t iso_key = writer.AddData("iso_code");
  const std::uint32_t continent = writer.AddData(
      V::Map({{"code", "EU"}, {"geoname_id", V::Uint32(6255148)}, {"names", V::Pointer(names)}}));
  // Under country the answer needs iso_code, reached by a pointer key, and en inside the
  // pointed-to names; under traits the flag itself is a pointer. The 300-byte blob is longer than
  // one size byte can describe (284 at most), so skipping it takes the two-byte size form.
  writer.Insert(
      "2001:db8::/32",
      V::Map({
          {"continent", V::Pointer(continent)},
          {"country", V::Map({{"geoname_id", V::Uint32(2921044)},
                              {"is_in_european_union", V::Bool(true)},
                              {V::Pointer(iso_key), "DE"},
                              {"names", V::Pointer(names)}})},
          {"location", V::Map({{"latitude", V::Double(51.5)},
                               {"accuracy", V::Float(1.5f)},
                               {"metro", V::Int32(-1)},
                               {"big", V::Uint128(1, 2)},
                               {"blob", V::Bytes(std::string(300, 'b'))},
                               {"count", V::Uint64(1ull << 40)}})},
          {"subdivisions", V::Array({V::Map({{"iso_code", "BE"}}), V::Array({}), V::Map({})})},
          {"registered_country", V::Map({{"iso_code", "FR"}})},
          {"traits", V::Map({{"is_anycast", V::Bool(true)},
                             {"is_anonymous_proxy", V::Pointer(writer.AddData(V::Bool(true)))}})},
      }));
  // Stored in the opposite order and the record itself a pointer.
  const std::uint32_t record = writer.AddData(
      V::Map({{"traits", V::Map({})},
              {"country", V::Map({{"names", V::Map({{"fr", "Suisse"}})}, {"iso_code", "CH"}})}}));
  // Insert stores this pointer as the record, so the lookup follows it before it sees a map. That
  // map has names without en and no proxy flag, which is why the answer is CH with an empty name
  // and no third field.
  writer.Insert("2001:db9::/32", V::Pointer(record));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "2001:db8::1"), "DE|Germany|proxy");
  EXPECT_EQ(query(file, "2001:db9::1"), "CH|");
}

// The second argument of V::Pointer is the number of extra bytes. The 2- and 3-byte forms store
// the target less a base (2048 and 526336), while the 4-byte form stores it as it is, so a base
// wrongly added or left out leads to the wrong record.
TEST(MmdbQueryTest, PointerForms) {
  // Forms with 1, 2 and 3 extra bytes need targets of at least 0, 2048 and
  // 526336; the 4-byte form can hold any target.
  MmdbWriter writer(4, 24);
  const std::uint32_t near = writer.AddData(CountryValue("NE", "Near"));
  // These 3000 bytes move the next value past 2048, the lowest target of the 2-byte form; the
  // 530000 further down do the same for 526336 and the 3-byte form.
  writer.AddData(V::Bytes(std::string(3000, 'p')));
  const std::uint32_t middle = writer.AddData(CountryValue("MI", "Middle"));
  writer.AddData(V::Bytes(std::string(530000, 'p')));
  const std::uint32_t far = writer.AddData(CountryValue("FA", "Far"));
  // A target below its form's base could not be stored, so the test stops here if the layout ever
  // changes.
  ASSERT_GE(middle, 2048u);
  ASSERT_GE(far, 526336u);
  writer.Insert("1.0.0.0/8", V::Pointer(near, 1));
  writer.Insert("2.0.0.0/8", V::Pointer(middle, 2));
  writer.Insert("3.0.0.0/8", V::Pointer(far, 3));
  writer.Insert("4.0.0.0/8", V::Pointer(near, 4));
  writer.Insert("5.0.0.0/8", V::Pointer(far, 4));
  // This target and the next lie past the end of the data. The next is the largest the 3-byte form
  // can hold, 526336 + 134217727 = 134744063, with all 27 bits set. The file still opens and its
  // other networks still answer, so a bad pointer is only found when a lookup follows it.
  writer.Insert("6.0.0.0/8", V::Pointer(0x7fffffff, 4));
  writer.Insert("7.0.0.0/8", V::Pointer(526336 + (1u << 27) - 1, 3));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "1.1.1.1"), "NE|Near");
  EXPECT_EQ(query(file, "2.1.1.1"), "MI|Middle");
  EXPECT_EQ(query(file, "3.1.1.1"), "FA|Far");
  EXPECT_EQ(query(file, "4.1.1.1"), "NE|Near");
  EXPECT_EQ(query(file, "5.1.1.1"), "FA|Far");
  EXPECT_EQ(query(file, "6.1.1.1"), "error: unexpected end of database");
  EXPECT_EQ(query(file, "7.1.1.1"), "error: unexpected end of database");
}

// A name of 29 bytes needs one size byte, holding 0; 284 = 29 + 255 is the last that one can hold,
// and 65820 = 285 + 65535 the last for two. Lengths on both sides of each step catch a base that
// is off by one.
TEST(MmdbQueryTest, LongStrings) {
  // Each boundary of the size forms: 28/29, 284/285, 65820/65821.
  for (std::size_t length : {0u, 28u, 29u, 30u, 284u, 285u, 286u, 65820u, 65821u, 70000u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    if (length > 0) name.back() = 'e';
    const std::string file = databaseWith(CountryValue("US", name));
    EXPECT_EQ(query(file, "1.2.3.4"), "US|" + name);
  }
}

// Each case is the whole record of a database, and the lookup must fail with exactly this text. A
// size that does not suit the value's type is reported before the type mismatch: a uint16 of 3
// bytes under iso_code gives bad data, not a failed unmarshal to string.
TEST(MmdbQueryTest, RecordErrors) {
  struct Case {
    const char* what;
    MmdbValue record;
    std::string error;
  };
  auto en = [](MmdbValue name) {
    return V::Map({{"country", V::Map({{"names", V::Map({{"en", std::move(name)}})}})}});
  };
  // Puts a value under fr, which queries skip, so it can be too deep or malformed but is never
  // refused for not being a string.
  auto names = [](MmdbValue french) {
    return V::Map({{"country", V::Map({{"names", V::Map({{"fr", std::move(french)}})}})}});
  };
  auto iso = [](MmdbValue code) {
    return V::Map({{"country", V::Map({{"iso_code", std::move(code)}})}});
  };
  auto proxy = [](MmdbValue flag) {
    return V::Map({{"traits", V::Map({{"is_anonymous_proxy", std::move(flag)}})}});
  };
  auto bad = [](const char* what) {
    return std::string("the MaxMind DB file's data section contains bad data (") + what + ")";
  };
  const std::string kUnmarshal = "maxminddb: cannot unmarshal ";
  const std::string too_deep = "exceeded maximum data structure depth; database is likely corrupt";
  // An extended type is 7 plus its type byte, so 05 gives 12, hex 10 gives 23 and 00 gives 7,
  // which is refused in this form. The count 16843036 = 65821 + 16777215 is the largest that three
  // size bytes can state, and must end in an error when the data runs out. A wrongly typed value
  // appears in the message: scalars by value, bytes as a list of numbers, maps and arrays by their
  // type name alone.
  const Case cases[] = {
      {"record a string", "US", "maxminddb: cannot unmarshal US into type map"},
      {"record an array", V::Array({"US"}), "maxminddb: cannot unmarshal array into type map"},
      {"record a bool", V::Bool(false), "maxminddb: cannot unmarshal false into type map"},
      {"country a string", V::Map({{"country", "US"}}),
       "maxminddb: cannot unmarshal US into type map"},
      {"names a number", V::Map({{"country", V::Map({{"names", V::Uint32(5)}})}}),
       "maxminddb: cannot unmarshal 5 into type map"},
      {"traits a bool", V::Map({{"traits", V::Bool(true)}}),
       "maxminddb: cannot unmarshal true into type map"},
      {"iso_code a number", iso(V::Uint16(840)),
       "maxminddb: cannot unmarshal 840 into type string"},
      {"iso_code a map", iso(V::Map({})), "maxminddb: cannot unmarshal map into type string"},
      {"en a bool", en(V::Bool(true)), "maxminddb: cannot unmarshal true into type string"},
      {"en a double", en(V::Double(0.1)), "maxminddb: cannot unmarshal 0.1 into type string"},
      {"en a float", en(V::Float(0.1f)), "maxminddb: cannot unmarshal 0.1 into type string"},
      {"en a large double", en(V::Double(1e300)),
       "maxminddb: cannot unmarshal 1e+300 into type string"},
      {"en an int32", en(V::Int32(-7)), "maxminddb: cannot unmarshal -7 into type string"},
      {"en a full int32", en(V::Int32(-2147483647 - 1)),
       "maxminddb: cannot unmarshal -2147483648 into type string"},
      {"en a uint64", en(V::Uint64(18446744073709551615ull)),
       "maxminddb: cannot unmarshal 18446744073709551615 into type string"},
      {"en a uint128", en(V::Uint128(~0ull, ~0ull)),
       "maxminddb: cannot unmarshal 340282366920938463463374607431768211455 into type string"},
      {"en bytes", en(V::Bytes("\x01\xff")),
       "maxminddb: cannot unmarshal [1 255] into type string"},
      {"en an array", en(V::Array({})), "maxminddb: cannot unmarshal array into type string"},
      {"proxy a number", proxy(V::Uint16(1)), "maxminddb: cannot unmarshal 1 into type bool"},
      {"proxy a string", proxy("yes"), "maxminddb: cannot unmarshal yes into type bool"},
      {"proxy bool size 2", proxy(V::Raw(MmdbControl(14, 2))), bad("bool size of 2")},
      {"uint16 size 3", iso(V::Raw(MmdbControl(5, 3) + "abc")), bad("uint16 size of 3")},
      {"uint32 size 5", iso(V::Raw(MmdbControl(6, 5) + "abcde")), bad("uint32 size of 5")},
      {"uint64 size 9", iso(V::Raw(MmdbControl(9, 9) + std::string(9, 'a'))),
       bad("uint64 size of 9")},
      {"uint128 size 17", iso(V::Raw(MmdbControl(10, 17) + std::string(17, 'a'))),
       bad("uint128 size of 17")},
      {"int32 size 5", iso(V::Raw(MmdbControl(8, 5) + "abcde")), bad("int32 size of 5")},
      {"float size 8", iso(V::Raw(MmdbControl(15, 8) + std::string(8, 'a'))),
       bad("float32 size of 8")},
      {"double size 4", iso(V::Raw(MmdbControl(3, 4) + "abcd")), bad("float 64 size of 4")},
      {"bool size 7 as a name", en(V::Raw(MmdbControl(14, 7))), bad("bool size of 7")},
      {"key a number", V::Map({{V::Uint32(5), "x"}}), "unexpected type when decoding string: 6"},
      {"key a map", V::Map({{"country", V::Map({{V::Map({}), "x"}})}}),
       "unexpected type when decoding string: 7"},
      {"key a pointer to a number", V::Map({{V::Pointer(0), "x"}}),
       "unexpected type when decoding string: 7"},  // offset 0 holds the record map itself
      {"unknown type 12", iso(V::Raw(std::string("\x00\x05", 2))), "unknown type: 12"},
      {"unknown type 13", iso(V::Raw(std::string("\x00\x06", 2))), "unknown type: 13"},
      {"unknown type 16", iso(V::Raw(std::string("\x00\x09", 2))), "unknown type: 16"},
      {"unknown type 7 extended", iso(V::Raw(std::string("\x00\x00", 2))), "unknown type: 7"},
      {"unknown type in a skipped value",
       V::Map({{"continent", V::Raw(std::string("\x00\x06", 2))}}), "unknown type: 13"},
      {"unknown type deep in a skipped value",
       V::Map({{"x", V::Array({V::Map({{"y", V::Raw(std::string("\x00\x10", 2))}})})}}),
       "unknown type: 23"},
      {"pointer past the section", iso(V::Pointer(1u << 30, 4)), "unexpected end of database"},
      {"bogus map count", V::Raw(MmdbControl(7, 16843036)), "unexpected end of database"},
      {"bogus count in a skipped array", V::Map({{"x", V::Raw(MmdbControl(11, 1000000))}}),
       "unexpected end of database"},
      {"skipped value too deep", V::Map({{"x", V::Nested(512, "leaf")}}), too_deep},
      // Names sit 3 levels down: 510 arrays put the leaf at depth 513.
      {"skipped name too deep", names(V::Nested(510, "leaf")), too_deep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int record_size : {24, 28, 32}) {
      EXPECT_EQ(query(databaseWith(c.record, record_size), "1.2.3.4"), "error: " + c.error)
          << record_size;
    }
  }
}

// One hop through a pointer is allowed and a second is not, whether it starts from a value, a key
// or the tree.
TEST(MmdbQueryTest, PointerToPointerIsBadData) {
  const std::string expected =
      "error: the MaxMind DB file's data section contains bad data (pointer to pointer)";
  MmdbWriter writer(4, 24);
  const std::uint32_t text = writer.AddData("US");
  const std::uint32_t pointer = writer.AddData(V::Pointer(text));
  writer.Insert("1.0.0.0/8", V::Map({{"country", V::Map({{"iso_code", V::Pointer(pointer)}})}}));
  writer.Insert("2.0.0.0/8", V::Map({{V::Pointer(pointer), "x"}}));
  // The tree may point at a pointer, but not at a pointer to a pointer.
  writer.InsertOffset("3.0.0.0/8", writer.AddData(V::Pointer(pointer)));
  // The tree's own offset does not count as a hop: this leads over one pointer to the string US,
  // which then fails only because a record must be a map.
  writer.InsertOffset("6.0.0.0/8", pointer);
  writer.Insert("4.0.0.0/8", V::Map({{"country", V::Map({{"iso_code", V::Pointer(text)}})}}));
  // Skipped values consume their pointers without following them.
  writer.Insert("5.0.0.0/8", V::Map({{"other", V::Pointer(pointer)}, {"x", V::Pointer(1u << 31)}}));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "1.1.1.1"), expected);
  EXPECT_EQ(query(file, "2.1.1.1"), expected);
  EXPECT_EQ(query(file, "3.1.1.1"), expected);
  EXPECT_EQ(query(file, "4.1.1.1"), "US|");
  // The target 1 << 31 lies far past the end, yet the lookup succeeds with both fields empty,
  // since neither pointer is on a path the query reads.
  EXPECT_EQ(query(file, "5.1.1.1"), "|");
  EXPECT_EQ(query(file, "6.1.1.1"), "error: maxminddb: cannot unmarshal US into type map");
}

TEST(MmdbQueryTest, DepthLimitBoundaries) {
  // A skipped value at depth 1 may hold 511 arrays and a leaf at depth 512,
  // or empty containers all the way down to 512.
  EXPECT_EQ(query(databaseWith(V::Map({{"x", V::Nested(511, "leaf")}})), "1.2.3.4"), "|");
  EXPECT_EQ(query(databaseWith(V::Map({{"x", V::Nested(511, V::Map({}))}})), "1.2.3.4"), "|");
  EXPECT_EQ(query(databaseWith(V::Map({{"x", V::Nested(512, V::Array({}))}})), "1.2.3.4"),
            "error: exceeded maximum data structure depth; database is likely corrupt");
  // Entries are handled in stored order: x is refused before country is reached, whose string
  // value would otherwise give an unmarshal error.
  EXPECT_EQ(
      query(databaseWith(V::Map({{"x", V::Nested(600, "leaf")}, {"country", "US"}})), "1.2.3.4"),
      "error: exceeded maximum data structure depth; database is likely corrupt");
  // Depth counts from the record, not from where a pointer leads.
  MmdbWriter writer(4, 24);
  // Even counted from the record, this chain fits: the arrays take depths 1 to 511 and the leaf
  // 512. country comes after the pointer, so reading has to go on right behind the pointer's own
  // bytes.
  const std::uint32_t deep = writer.AddData(V::Nested(511, "leaf"));
  writer.Insert("1.0.0.0/8", V::Map({{"x", V::Pointer(deep)}, {"country", V::Map({})}}));
  EXPECT_EQ(query(writer.Build(), "1.1.1.1"), "|");
}

// In the last case the pointer's target is counted from the start of the record: 1 byte of map
// control, 8 for country, 1 for the inner map, 9 for iso_code and 2 for the pointer make 21, where
// a string claims 9 bytes and has 2.
TEST(MmdbQueryTest, ValuesRunningPastTheSection) {
  // The record is the last value of the data section, and the metadata
  // marker right after it must not be read as its bytes.
  const MmdbValue cut[] = {
      V::Raw(MmdbControl(2, 50) + "abc"),                 // a string's payload
      V::Raw(std::string(1, '\x5d')),                     // a size byte
      V::Raw(std::string("\x5e\x01", 2)),                 // two size bytes
      V::Raw(std::string(1, '\x00')),                     // an extended type byte
      V::Raw(std::string("\x38\x00\x00", 3)),             // a 4-byte pointer
      V::Raw(MmdbControl(7, 1) + V("country").Encode()),  // a map's value
      V::Raw(MmdbControl(7, 2) + V("x").Encode() + V::Bool(true).Encode()),  // a map's entry
      V::Raw(MmdbControl(7, 1) + V("x").Encode() + MmdbControl(4, 9) + "12345678"),  // skipped
      V::Raw(MmdbControl(7, 1) + V("country").Encode() + MmdbControl(7, 1) +
             V("iso_code").Encode() + MmdbControl(2, 3) + "US"),
      // A pointer (to offset 21, right after it) whose target runs past the end.
      V::Raw(MmdbControl(7, 1) + V("country").Encode() + MmdbControl(7, 1) +
             V("iso_code").Encode() + V::Pointer(21).Encode() + MmdbControl(2, 9) + "US"),
  };
  for (const MmdbValue& value : cut) {
    // The cases carry no names, so their encoded bytes identify them in a failure message.
    SCOPED_TRACE(::testing::PrintToString(value.Encode()));
    EXPECT_EQ(query(databaseWith(value), "1.2.3.4"), "error: unexpected end of database");
  }
}

}  // namespace
}  // namespace marlowkest::mmdb
