/*
 * Builds small MaxMind databases in memory with MmdbWriter, or on disk in a scratch directory,
 * opens them with Reader and compares the outcome with an exact expected text. The usual path runs
 * from a writer's Build through asBytes into Reader::FromBytes, then through Country into
 * describe, which turns a record or an error into one line. openOutcome and query wrap that path,
 * so a table of cases needs nothing but strings. Tests that need damaged input patch tree records,
 * replace the metadata or insert raw bytes before opening. The prefix table tests run two readers
 * over one database and compare where Find leads in each.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"
#include "support/process.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbControl;
using testing::MmdbMarkerOffset;
using testing::MmdbValue;
using testing::MmdbWriter;
using testing::PatchMmdbRecord;
using V = MmdbValue;

// Returns a view, not a copy, so the string must outlive whatever uses the span. Tests that keep a
// reader across statements therefore hold the built file in a named variable; a temporary from
// Build is fine only within one full expression, as in a call to query or openOutcome.
std::span<const std::byte> asBytes(const std::string& file) {
  return std::as_bytes(std::span(file.data(), file.size()));
}

// The outcome of opening `file` from memory: "ok" or the error text.
std::string openOutcome(const std::string& file) {
  // The reader lives only for this call, and the outcome is returned as an owned string, so a
  // temporary file may be passed. No lookup takes place: a file whose search tree or records are
  // broken can still be "ok" here.
  auto reader = Reader::FromBytes(asBytes(file));
  return reader ? "ok" : reader.error().message;
}

// A query's outcome in one line: "code|name", "code|name|proxy", or the
// error text after "error: ".
std::string describe(const Result<CountryRecord>& record) {
  // The error is looked at first because the fields may be read only on success. The fields are
  // copied into an owned string, so the text outlives the reader. An absent code or name leaves
  // its side empty: "|" is the answer for no network as well as for a record without a country,
  // and "FR||proxy" has a code and the flag but no name.
  if (!record) return "error: " + record.error().message;
  std::string out = std::string(record->iso_code) + "|" + std::string(record->name_en);
  if (record->is_anonymous_proxy) out += "|proxy";
  return out;
}

// With `tables`, through the prefix tables of a reader for many queries.
std::string query(const std::string& file, std::string_view address, bool tables = false) {
  // Each call opens a reader of its own, so no state passes from one query to the next. The prefix
  // "open error: " differs from the "error: " that describe uses, which keeps a failed open from
  // passing for an expected lookup error.
  auto reader = Reader::FromBytes(asBytes(file));
  if (!reader) return "open error: " + reader.error().message;
  // The tables must be built before the lookup, or the query would take the plain walk and the
  // `tables` variants would test nothing new.
  if (tables) reader->BuildPrefixTables();
  // The parsed address is passed on unchecked. Text that does not parse reaches Country as a
  // missing address, which is how the tests get "IP passed to Lookup cannot be nil".
  return describe(reader->Country(ParseIpAddress(address)));
}

// An IPv4 database whose only network, 1.2.3.0/24, holds `record`.
std::string databaseWith(const MmdbValue& record, int record_size = 28) {
  // The record is the only value written, so it starts at offset 0 of the data section. Cases with
  // hand-computed pointers such as V::Pointer(0) or V::Pointer(21) count on that; adding other
  // data before it would shift their targets.
  MmdbWriter writer(4, record_size);
  writer.Insert("1.2.3.0/24", record);
  return writer.Build();
}

// --- Opening ----------------------------------------------------------------

TEST(MmdbOpenTest, FileErrors) {
  testing::ScratchDir dir;
  EXPECT_EQ(Reader::Open(dir / "missing.mmdb").error().message,
            "open " + (dir / "missing.mmdb") + ": no such file or directory");
  EXPECT_EQ(Reader::Open("").error().message, "open : no such file or directory");

  // Mapping zero bytes fails with EINVAL. Its text is the whole message, without the "open" and
  // path that a failed open puts in front.
  testing::WriteFile(dir / "empty.mmdb", "");
  EXPECT_EQ(Reader::Open(dir / "empty.mmdb").error().message, "invalid argument");

  // A directory opens but cannot be mapped; file systems differ in the size
  // they report for it, and so in the reason.
  const std::string directory = Reader::Open(dir.path()).error().message;
  // ENODEV belongs to a directory with a nonzero size, which gets as far as the mapping itself;
  // EINVAL belongs to one reported as empty, as with the empty file above.
  EXPECT_TRUE(directory == "no such device" || directory == "invalid argument") << directory;

  // A named pipe without a writer must not block the open.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  // The open has to return even though nothing will ever write to the pipe. With no contents to
  // map, it then ends in the same error as an empty file; a blocking open would hang the whole
  // test run instead of failing.
  EXPECT_EQ(Reader::Open(dir / "pipe").error().message, "invalid argument");

  // This file opens and maps without trouble, so the error comes from the search for the metadata
  // marker and not from the system.
  testing::WriteFile(dir / "text.mmdb", "not a database\n");
  EXPECT_EQ(Reader::Open(dir / "text.mmdb").error().message,
            "error opening database: invalid MaxMind DB file");
}

TEST(MmdbOpenTest, OpensAFileAndReleasesIt) {
  testing::ScratchDir dir;
  MmdbWriter writer(6, 24);
  writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  testing::WriteFile(dir / "db.mmdb", writer.Build());

  auto reader = Reader::Open(dir / "db.mmdb");
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.4"))), "US|United States");

  // The second reader takes over the open file. Repeating the same lookup shows that moving
  // neither unmaps the data nor leaves the new reader pointing at the old one.
  Reader moved = std::move(*reader);
  EXPECT_EQ(describe(moved.Country(ParseIpAddress("1.2.3.4"))), "US|United States");

  // After Close a lookup must return an error instead of touching the bytes, while the metadata
  // stays readable. The database type therefore has to be text the reader keeps apart from the
  // file's contents.
  moved.Close();
  EXPECT_EQ(moved.metadata().database_type, "GeoLite2-Country");
  EXPECT_EQ(describe(moved.Country(ParseIpAddress("1.2.3.4"))),
            "error: cannot call Lookup on a closed database");
  moved.Close();  // twice is harmless
}

// The two databases differ in IP version, record size and country, so each expectation tells which
// one a reader holds. After the assignment the target must answer "DE" with 28-bit records, and
// nothing of its former "US" database may show through.
TEST(MmdbOpenTest, AssignmentMovesTheDatabaseAndLeavesNoneBehind) {
  MmdbWriter first_writer(6, 24);
  first_writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  const std::string first_file = first_writer.Build();
  MmdbWriter second_writer(4, 28);
  second_writer.Insert("1.2.3.0/24", CountryValue("DE", "Germany"));
  const std::string second_file = second_writer.Build();
  auto first = Reader::FromBytes(asBytes(first_file));
  auto second = Reader::FromBytes(asBytes(second_file));
  ASSERT_TRUE(first && second);

  *first = std::move(*second);
  EXPECT_EQ(describe(first->Country(ParseIpAddress("1.2.3.4"))), "DE|Germany");
  EXPECT_EQ(first->metadata().record_size, 28u);
  // Neither database stays in the reader moved from.
  EXPECT_FALSE(second->Country(ParseIpAddress("1.2.3.4")));
  // The source's metadata goes back to zero and empty text along with its data, so it does not go
  // on describing a database that now belongs to the other reader.
  EXPECT_EQ(second->metadata().record_size, 0u);
  EXPECT_EQ(second->metadata().database_type, "");
}

// Another program rewriting the database in place (cp does) truncates it
// under a running lookup, whose next read of the lost pages raises SIGBUS.
TEST(MmdbOpenDeathTest, FileTruncatedWhileMappedEndsWithAnError) {
  testing::ScratchDir dir;
  MmdbWriter writer(6, 24);
  writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  const std::string path = dir / "db.mmdb";
  testing::WriteFile(path, writer.Build());
  const std::string out = dir / "out";
  // The block runs in a child process. It maps the file and installs the fault handling first,
  // then truncates, so that FromFile is what meets the lost pages. Exit codes 3 to 5 mark a failed
  // setup step; 6 and 7 mean that reading returned, with a reader or with an error, instead of
  // ending the process. Only code 1 passes. Standard output goes to a file because EXPECT_EXIT can
  // match nothing but standard error.
  EXPECT_EXIT(
      {
        auto file = platform::MappedFile::Open(path.c_str());
        if (!file) _exit(3);
        file->ExitOnReadFault(path);
        if (truncate(path.c_str(), 0) != 0) _exit(4);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || dup2(fd, 1) < 0) _exit(5);
        auto reader = Reader::FromFile(std::move(*file));
        _exit(reader ? 6 : 7);
      },
      ::testing::ExitedWithCode(1), "");
  // The message is checked in the parent, from the file the child left behind. The whole text is
  // compared, so anything else printed on standard output would fail the test too.
  EXPECT_EQ(testing::ReadFile(out),
            "Error: read " + path + ": the file was truncated or could not be read while in use\n");
}

TEST(MmdbOpenTest, FindsTheLastMarker) {
  // The marker is 14 bytes long: three bytes above 0x7f and the 11 letters of the name. The
  // substr(0, 13) further down therefore drops just the final "m".
  const std::string marker = "\xab\xcd\xefMaxMind.com";
  MmdbWriter writer(4, 24);
  // A marker inside the data section is data: the last one counts.
  writer.Insert("1.2.3.0/24", CountryValue("US", "with " + marker + " inside"));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "1.2.3.4"), "US|with " + marker + " inside");

  // Stray pieces of the marker around the real one do not hide it.
  MmdbWriter stray(4, 24);
  // The name ends in the marker's first three bytes and is full of its first byte, which gives the
  // search many false starts in front of the real marker. The tail added to the file matches 13
  // bytes and differs in the 14th, so a search from the end has to reject it and go on. The
  // metadata still decodes with those bytes after it.
  stray.Insert("1.2.3.0/24", CountryValue("US", std::string(40, '\xab') + "\xab\xcd\xef"));
  const std::string stray_file = stray.Build() + "\xab\xcd\xefMaxMind.co\xab";
  EXPECT_EQ(query(stray_file, "1.2.3.4"), "US|" + std::string(40, '\xab') + "\xab\xcd\xef");

  // One more marker at the end makes its (empty) tail the metadata.
  EXPECT_EQ(openOutcome(file + marker), "unexpected end of database");
  // The appended marker starts a new metadata section holding a lone number, so the complaint is
  // about a 7 where a map belongs. The intact section before it is no longer considered.
  EXPECT_EQ(openOutcome(file + marker + V::Uint32(7).Encode()),
            "maxminddb: cannot unmarshal 7 into type map");
  // A marker cut short is no marker.
  EXPECT_EQ(openOutcome(marker.substr(0, 13)), "error opening database: invalid MaxMind DB file");
  EXPECT_EQ(openOutcome(""), "error opening database: invalid MaxMind DB file");
  // Only a marker: the tree and its separator cannot fit before it.
  EXPECT_EQ(openOutcome(marker + CountryValue("US", "x").Encode()),
            "the MaxMind DB contains invalid metadata");

  // The metadata section, marker included, is at most 128 KiB long: a
  // marker further from the end is none, whether the map itself or bytes
  // after it make the section longer.
  constexpr std::size_t kMaxSection = 128 * 1024;
  // Zeros fill the file up until the distance from marker to end is exactly 131072 bytes. If the
  // section took 300 bytes, 130772 zeros would be added. The metadata map knows its own end, so
  // the zeros after it are not read as entries.
  const std::string padded =
      file + std::string(kMaxSection - (file.size() - MmdbMarkerOffset(file)), '\0');
  EXPECT_EQ(query(padded, "1.2.3.4"), "US|with " + marker + " inside");
  // One more byte moves the marker's first byte just outside the window, and the file counts as
  // having no marker at all.
  EXPECT_EQ(openOutcome(padded + '\0'), "error opening database: invalid MaxMind DB file");
  // This is the second way to a long section: the map itself grows through one padding field. The
  // first build measures how much everything else in the section takes. If that is 300 bytes, the
  // section comes to 131372 and the padding is cut to 131072 - 300 = 130772. Both sizes lie above
  // 65820 and so use the same size form, which keeps the rest unchanged.
  MmdbWriter big(4, 24);
  big.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  big.SetMetadata("padding", V::Bytes(std::string(kMaxSection, 'p')));
  const std::string too_large = big.Build();
  // Shortened by the excess; the field's size takes as many bytes as before.
  const std::size_t padding =
      kMaxSection - (too_large.size() - MmdbMarkerOffset(too_large) - kMaxSection);
  big.SetMetadata("padding", V::Bytes(std::string(padding, 'p')));
  const std::string largest = big.Build();
  // Confirms the arithmetic before the boundary is tested. If the padding's encoding changed
  // length, the two checks below would no longer sit on either side of the limit.
  ASSERT_EQ(largest.size() - MmdbMarkerOffset(largest), kMaxSection);
  EXPECT_EQ(query(largest, "1.2.3.4"), "US|United States");
  big.SetMetadata("padding", V::Bytes(std::string(padding + 1, 'p')));
  EXPECT_EQ(openOutcome(big.Build()), "error opening database: invalid MaxMind DB file");
}

// However big the file, the search for the marker reads only its last
// 128 KiB: here every byte before them is unreadable.
TEST(MmdbOpenDeathTest, LooksForTheMarkerOnlyInTheLast128KiB) {
  // A gigabyte of address space is reserved without any access rights, and only its last 128 KiB
  // are made readable. MAP_NORESERVE keeps the reservation from being charged as memory, so the
  // test stays cheap despite the size of the "file".
  constexpr std::size_t kTail = 128 * 1024;
  constexpr std::size_t kBefore = std::size_t{1} << 30;
  void* area =
      mmap(nullptr, kBefore + kTail, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  char* tail = static_cast<char*>(area) + kBefore;
  ASSERT_EQ(mprotect(tail, kTail, PROT_READ | PROT_WRITE), 0);
  const std::span<const std::byte> bytes(static_cast<const std::byte*>(area), kBefore + kTail);
  // The marker's first byte everywhere: the search goes on to the window's
  // first byte.
  std::memset(tail, '\xab', kTail);
  // In the child, a read one byte below the tail raises a fault and ends the process by a signal,
  // which is not the expected exit with code 0. Since every tail byte looks like the start of a
  // marker and none is followed by the second byte, the search cannot stop early and has to prove
  // its lower bound.
  EXPECT_EXIT(
      {
        auto reader = Reader::FromBytes(bytes);
        _exit(!reader && reader.error().message == "error opening database: invalid MaxMind DB file"
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
  munmap(area, kBefore + kTail);
}

// The values set here differ from those the other tests use, so a field that kept a default or was
// filled from another key would show. The "unused" entry adds nested containers under an unknown
// key, which the decoder must step over without losing its place.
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
  // The writer counts the nodes itself, so the expected value follows the tree and need not be
  // adjusted when the inserted networks change.
  EXPECT_EQ(metadata.node_count, writer.node_count());
  EXPECT_EQ(metadata.record_size, 32u);
  EXPECT_EQ(metadata.ip_version, 6u);
  EXPECT_EQ(metadata.database_type, "GeoIP2-City");
  EXPECT_EQ(metadata.binary_format_major_version, 2u);
  EXPECT_EQ(metadata.binary_format_minor_version, 3u);
  EXPECT_EQ(metadata.build_epoch, 1769767353u);
  // The reader checks the lists but does not keep them; the decoder does.
  EXPECT_TRUE(metadata.languages.empty());
  auto decoded = DecodeMetadata(asBytes(file).subspan(
      MmdbMarkerOffset(file) + std::string_view("\xab\xcd\xefMaxMind.com").size()));
  // DecodeMetadata gets the bytes after the marker, not the marker itself. Its lists hold string
  // views, so `file` has to stay alive while they are compared. The description keeps the order of
  // the file: index 1 is the second entry, "de".
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->database_type, "GeoIP2-City");
  EXPECT_EQ(decoded->languages, (std::vector<std::string_view>{"en", "de"}));
  ASSERT_EQ(decoded->description.size(), 2u);
  EXPECT_EQ(decoded->description[1],
            (std::pair<std::string_view, std::string_view>{"de", "Deutsch"}));
}

// Any integer type may carry a metadata number as long as the value fits, including a signed one
// that is not negative. The record size is the field to vary because the lookup depends on it too:
// a wrongly decoded 24 would misread the tree and not just the metadata. V::Uint128 takes the high
// half first, so (0, 24) is plain 24.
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
    EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.4"))), "US|United States");
  }
}

TEST(MmdbOpenTest, FollowsPointersInTheMetadata) {
  // The insert comes before the section is put together because node_count is read from the
  // writer, and the tree must have its final size by then.
  MmdbWriter writer(4, 24);
  writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  // Offsets count from the start of the metadata section.
  std::string section = MmdbControl(7, 5);
  // The control byte for a map of five entries takes 1 byte and "spare" takes 1 + 5, so value_at
  // is 7. The pointer stored later under "record_size" leads back to the number kept there for an
  // unknown key.
  section += V("spare").Encode();
  const auto value_at = static_cast<std::uint32_t>(section.size());
  section += V::Uint16(24).Encode();
  // The next entry's value is the string a later key points to.
  const auto key_at = static_cast<std::uint32_t>(section.size() + V("key").Encode().size());
  // Here "database_type" is the value of the unknown key "key", whose 4 encoded bytes are what
  // key_at adds. The fourth entry then has a pointer in place of its key, and the decoder must
  // compare the text it leads to.
  section += V("key").Encode() + V("database_type").Encode();
  section += V("record_size").Encode() + V::Pointer(value_at).Encode();
  section += V::Pointer(key_at).Encode() + V("GeoLite2-Country").Encode();
  section += V("node_count").Encode() + V::Uint32(writer.node_count()).Encode();
  writer.ReplaceMetadata(V::Raw(section));
  const std::string file = writer.Build();
  // The handwritten map has no ip_version. The IPv4 lookup at the end still works, because it
  // starts at node 0 unless the version is 6.
  auto reader = Reader::FromBytes(asBytes(file));
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->metadata().record_size, 24u);
  EXPECT_EQ(reader->metadata().database_type, "GeoLite2-Country");
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.4"))), "US|United States");
}

TEST(MmdbOpenTest, MetadataErrors) {
  // One case overrides or adds a single metadata key; the other keys keep the valid values the
  // writer supplies, so the error can come only from this one.
  struct Case {
    const char* what;
    std::string key;
    MmdbValue value;
    const char* error;
  };
  // Messages quote the offending value, or just "map" or "array" for containers. V::Uint128(1, 0)
  // is 2^64, one more than 64 bits can hold. In raw values a zero control byte announces an
  // extended type, whose number is the next byte plus 7: "\x00\x05" is type 12. MmdbControl takes
  // the type number and then the size, so (5, 3) is a uint16 that claims 3 bytes where 2 is the
  // most.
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
  // No network is inserted, since opening alone decodes the metadata. SCOPED_TRACE puts the case's
  // name into a failure message, which would otherwise show only the two texts.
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
    // Takes the place of everything after the marker. Unlike in the previous test, no valid
    // entries are left around it.
    MmdbValue section;
    const char* error;
  };
  // Offsets are counted by hand. "database_type" ends at 1 + 14 = 15, and a 2-byte pointer there
  // ends at 17, its own target. "languages" ends at 11, the array's control takes 2 bytes because
  // its type is extended, and the pointer ends at 15. The byte 0x5d is a string whose size bits
  // say 29, which calls for one more size byte. The empty map decodes well; its record size stays
  // 0 and fails the later check.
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

TEST(MmdbOpenTest, ChecksInOrder) {
  // Several cases break more than one rule at once, so the text that comes back shows which check
  // runs first: the size of the tree, then the record size, then the database type.
  struct Case {
    const char* what;
    // std::nullopt leaves the key out.
    std::vector<std::pair<std::string, std::optional<MmdbValue>>> metadata;
    const char* outcome;
  };
  // 100000 nodes need hundreds of kilobytes, far more than the file has. For the overflow case,
  // 2^62 * 24 equals 6 * 2^64, which is 0 in 64-bit arithmetic, so an unchecked product would make
  // the tree look empty and let it pass. A missing record size acts like 0 and a missing type like
  // empty text. Types are matched by case: "country" with a small c is unknown.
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
      // Removing a key and setting it to zero are different inputs, even though the expected text
      // for the record size is the same for both.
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
  // With one node of two 24-bit records the tree takes 6 bytes and the separator 16, so data
  // section and marker both start at byte 22. Such a database must open, and a lookup finds
  // nothing.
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
  // Two claimed nodes take 12 bytes and end with their separator at 28. The real node and
  // separator end at 22, so 5 bytes of data leave the marker at 27, one short, and 6 bytes put it
  // exactly at 28. In that last case the claimed separator covers the "x" bytes and the file still
  // opens: its place is checked here, not its contents.
  const Case cases[] = {
      {"6 bytes missing", 0, "the MaxMind DB contains invalid metadata"},
      {"the tree one byte into the separator", 5, "the MaxMind DB contains invalid metadata"},
      {"the separator ends at the marker", 6, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MmdbWriter longer(4, 24);
    longer.SetMetadata("node_count", V::Uint32(2));
    if (c.data > 0) longer.AddData(V::Raw(std::string(c.data, 'x')));
    EXPECT_EQ(openOutcome(longer.Build()), c.outcome);
  }
}

TEST(MmdbOpenTest, DatabaseTypesAndCapabilities) {
  struct Case {
    const char* type;
    bool country;
  };
  // The flag says whether Country may be asked of this type. The types marked false must open all
  // the same; it is the query that refuses them.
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
    writer.Insert("1.2.3.0/24", CountryValue("US", "United States"));
    const std::string file = writer.Build();
    auto reader = Reader::FromBytes(asBytes(file));
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->Has(Capability::kCountry), c.country);
    // The refusal comes before the address is looked at, even a missing one.
    for (const char* address : {"1.2.3.4", "bogus"}) {
      EXPECT_EQ(describe(reader->Country(ParseIpAddress(address))),
                c.country ? (address[0] == '1' ? "US|United States"
                                               : "error: IP passed to Lookup cannot be nil")
                          : "error: geoip2: the Country method does not support the " +
                                std::string(c.type) + " database");
    }
  }
  // Capabilities are separate flags and a type may have several: an ASN database does not count as
  // an ISP database, while an Enterprise one also answers for cities. No network is needed, since
  // Has depends on the opened database's type and not on its records.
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
  EXPECT_TRUE(enterprise_reader->Has(Capability::kEnterprise));
  EXPECT_TRUE(enterprise_reader->Has(Capability::kCity));
}

// --- Queries ----------------------------------------------------------------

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
    // One extra size byte covers lengths from 29 to 29 + 255 = 284, so the two runs of letters are
    // the first and last lengths of that form. The time zone has 32 characters, stored as 3 in the
    // extra byte.
    writer.Insert("12.0.0.0/8",  // strings whose size takes one extra byte
                  before("location",
                         V::Map({{"time_zone", "America/Argentina/ComodRivadavia"},
                                 {"shortest", std::string(29, 's')},
                                 {"longest", std::string(284, 'l')}}),
                         "S1"));
    // A boolean keeps its value in the size bits. A skip that took the size 1 of a true value for
    // a payload length would land one byte inside the next key.
    writer.Insert("13.0.0.0/8",  // booleans, which have no payload
                  before("registered_country",
                         V::Map({{"is_in_european_union", V::Bool(true)},
                                 {"is_anycast", V::Bool(false)},
                                 {"iso_code", "FR"}}),
                         "BO"));
    // Keys use the same size forms as other strings. These have 29, 38 and 284 bytes and sit in a
    // map within an array, so the skip has to keep count of the nested containers as well. The
    // longest key belongs to an empty map, which has nothing after its control byte.
    writer.Insert(
        "14.0.0.0/8",  // keys of 29 bytes and more
        before("subdivisions",
               V::Array({V::Map({{std::string(29, 'k'), "x"},
                                 {"a_key_too_long_for_the_short_size_form", V::Bool(true)},
                                 {std::string(284, 'k'), V::Map({})}})}),
               "KE"));
    // These networks fit only in a 128-bit tree. The second is the highest address there is, so
    // the walk to it takes the right side all 128 times. The alias adds a second way to the IPv4
    // networks, through the IPv4-mapped prefix.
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
  // An IPv6 tree is tried with and without the alias for mapped addresses, and the expected
  // answers are the same. An IPv4 tree has no such prefix, so it runs once.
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

// Two IP versions, three record sizes and two ways to query make 12 runs of the whole table.
INSTANTIATE_TEST_SUITE_P(AllTrees, MmdbLookupTableTest,
                         ::testing::Combine(::testing::Values(4, 6), ::testing::Values(24, 28, 32),
                                            ::testing::Bool()),
                         [](const auto& tree) {
                           // Gives names such as IPv6_28bit_PrefixTables. GoogleTest wants them
                           // unique and made of letters, digits and underscores, so a new
                           // parameter has to become part of the name.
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
    // Both networks share one stored record, and they differ in the first bit: 1 is below 128 and
    // 129 is not. That gives the tree nodes on both sides of node 0 before its records are
    // overwritten.
    const std::uint32_t us = writer.AddData(CountryValue("US", "United States"));
    writer.InsertOffset("1.0.0.0/8", us);
    writer.InsertOffset("129.0.0.0/8", us);
    std::string file = writer.Build();
    const std::uint64_t node_count = writer.node_count();
    // A record's value counts the nodes first, then the 16 bytes of the separator, then the offset
    // in the data section. The two /8 paths share just the root, so there are 1 + 7 + 7 = 15
    // nodes, and data at offset 0 is the value 31. A record equal to node_count itself means that
    // there is no data.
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
    // The filler of 16,800,000 bytes is larger than 2^24 = 16,777,216, so whatever follows it has
    // an offset of more than 24 bits. Records of 24 bits could not hold it, which is why that size
    // is left out of the loop.
    writer.AddData(V::Bytes(std::string(16'800'000, 'p')));
    const std::uint32_t far = writer.AddData(CountryValue("FA", "Far"));
    ASSERT_GT(far, 1u << 24);
    // Both networks are /1, so their records share a single node. The left one has a high nibble
    // of 1 and the right one of 0. If a 28-bit read swapped the nibbles, "Far" would lead below
    // its data and "Near" past the end, and both checks would fail.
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
    // The first insert creates the full path of 32 nodes, and the second turns its last record
    // into 0, the number of the root. After 32 bits the walk stands on a node instead of data and
    // has no bit left to go on with.
    looping.Insert("1.2.3.4/32", "x");
    looping.InsertRaw("1.2.3.4/32", 0);
    EXPECT_EQ(query(looping.Build(), "1.2.3.4", tables), "error: invalid node in search tree");

    EXPECT_EQ(query(build([](std::uint64_t n, std::size_t) { return n; }), "1.2.3.4", tables), "|");
    // Values from node_count + 1 to node_count + 15 point into the separator between tree and
    // data. They are neither a node nor "no data" nor an offset, so the tree is reported as
    // corrupt; the first and last of them are tried.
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
    // Less node_count and 16, this offset equals the size of the whole file, one more than in the
    // case before. That is enough for the tree check to refuse it, where the smaller value still
    // got as far as the decoder.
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
    // IPv4 addresses live under ::/96 in an IPv6 tree. Here the path to them ends at bit 64
    // already, with data, so the search for the IPv4 start must stop there and use that record for
    // every IPv4 address. "1::" has a one among its first 64 bits and lies outside.
    wide.Insert("::/64", CountryValue("XX", "Low"));
    const std::string wide_file = wide.Build();
    EXPECT_EQ(query(wide_file, "8.8.8.8", tables), "XX|Low");
    EXPECT_EQ(query(wide_file, "::ffff:8.8.8.8", tables), "XX|Low");
    EXPECT_EQ(query(wide_file, "::1", tables), "XX|Low");
    EXPECT_EQ(query(wide_file, "1::", tables), "|");

    // The only network is the upper half of the address space. The left record of node 0 is empty,
    // so the path to the IPv4 part ends after one bit, without data.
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

// Where Find leads, or its error, for one address.
std::string findOutcome(const Reader& reader, const IpAddress& address) {
  // Find gives an error, no place or a place, and each becomes a distinct text. Comparing places
  // is stricter than comparing decoded records, since two networks with equal contents would look
  // the same once decoded.
  auto found = reader.Find(address);
  if (!found) return "error: " + found.error().message;
  return *found ? std::to_string(**found) : "none";
}

// An IPv4 address uses the first four bytes. The other twelve are cleared so that no random bits
// stay in a part that does not belong to it. The generator is passed by reference and moves on
// with each call, so changing the number or order of calls changes all later addresses of a run.
IpAddress randomAddress(std::mt19937_64& random, bool v4) {
  IpAddress address;
  address.v4 = v4;
  for (auto& byte : address.bytes) byte = static_cast<std::uint8_t>(random());
  if (v4) std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
  return address;
}

// The prefix tables only shorten the walk: every address leads where the
// walk from the top leads, in trees whose networks end at every depth, the
// tables' own included, for every record size.
TEST(MmdbQueryTest, PrefixTablesLeadWhereTheWalkLeads) {
  // The seed is fixed and the standard defines this generator's output, so a failing address comes
  // up again in the next run.
  std::mt19937_64 random(13);
  for (int ip_version : {4, 6}) {
    for (int record_size : {24, 28, 32}) {
      SCOPED_TRACE("IPv" + std::to_string(ip_version) + ", " + std::to_string(record_size));
      MmdbWriter writer(ip_version, record_size);
      std::vector<IpAddress> networks;
      for (int i = 0; i < 600; ++i) {
        // An IPv6 tree gets IPv4 networks at even steps and IPv6 ones at odd steps; an IPv4 tree
        // gets IPv4 networks alone.
        const bool v4 = ip_version == 4 || i % 2 == 0;
        IpAddress network = randomAddress(random, v4);
        // Networks of each length, most of them around the tables' depths.
        const unsigned bits = v4 ? 32 : 128;
        // Every third network has a length anywhere from 1 to 32 or 128. The others lie between 14
        // and 22, just above, at and below a /16. For IPv6, steps with i % 6 == 1 add 20, giving
        // 34 to 42. Step 7, for example, is an IPv6 network of 34 to 42 bits, and step 5 one of 14
        // to 22.
        const unsigned length = i % 3 == 0 ? 1 + static_cast<unsigned>(random() % bits)
                                           : 14 + static_cast<unsigned>(random() % 9) +
                                                 (v4           ? 0
                                                  : i % 6 == 1 ? 20
                                                               : 0);
        if (!v4) network.bytes[0] = 0x20 | (network.bytes[0] & 0x0f);  // nearer each other
        // The random bits after the prefix stay in the text. It also serves as the English name,
        // so networks written differently get different records. Later networks may cover or split
        // earlier ones; that does no harm, because the test compares two readers and not a reader
        // with this list.
        const std::string text = FormatIpAddress(network) + "/" + std::to_string(length);
        writer.Insert(text, CountryValue("C" + std::to_string(i % 50), text));
        networks.push_back(network);
      }
      if (ip_version == 6) writer.AliasIpv4Mapped();
      const std::string file = writer.Build();
      // Both readers look at the same bytes, and only one gets tables. The plain walk is the
      // reference, which the other tests check against fixed answers.
      auto plain = Reader::FromBytes(asBytes(file));
      auto tabled = Reader::FromBytes(asBytes(file));
      ASSERT_TRUE(plain && tabled);
      tabled->BuildPrefixTables();
      for (int i = 0; i < 40000; ++i) {
        IpAddress address = randomAddress(random, ip_version == 4 || i % 2 == 0);
        // Purely random addresses would rarely reach the deep networks. Half of the steps
        // therefore copy the first 0 to 3 bytes (IPv4) or 0 to 15 bytes (IPv6) from an inserted
        // network, provided it is of the same kind; otherwise the address stays random.
        if (i % 4 < 2) {
          // Near a network: its first bytes and random ones after them.
          const IpAddress& network = networks[random() % networks.size()];
          if (network.v4 == address.v4) {
            const std::size_t keep = random() % (address.v4 ? 4 : 16);
            std::copy_n(network.bytes.begin(), keep, address.bytes.begin());
          }
        }
        // The address is marked as IPv6 and given the prefix ::ffff:0:0/96 by hand, so Find gets
        // it in its 16-byte form and has to reach the IPv4 networks through the alias. Bytes 12 to
        // 15 keep their random values.
        if (ip_version == 6 && i % 10 == 9) {  // IPv4-mapped
          address = randomAddress(random, false);
          std::fill_n(address.bytes.begin(), 10, 0);
          address.bytes[10] = address.bytes[11] = 0xff;
        }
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
  // Creates 1100 different /16 prefixes, from 2000 to 244b in hexadecimal: step 1099 is 4 * 256 +
  // 75, so its bytes are 0x24 and 0x4b. Each holds a /20, which goes four bits deeper and so
  // leaves nodes below the /16. Of the random third byte, only the upper four bits count.
  for (unsigned i = 0; i < 1100; ++i) {
    IpAddress network{};
    network.bytes[0] = static_cast<std::uint8_t>(0x20 + i / 256);
    network.bytes[1] = static_cast<std::uint8_t>(i % 256);
    network.bytes[2] = static_cast<std::uint8_t>(random());
    many.Insert(FormatIpAddress(network) + "/20", CountryValue("M" + std::to_string(i % 9), "x"));
  }
  MmdbWriter meeting(6, 24);
  meeting.Insert("::/7", CountryValue("ZZ", "Zero"));
  std::string meeting_file = meeting.Build();
  // The patches below name nodes by number. They rely on the /7 having made a chain of exactly
  // seven, nodes 0 to 6, with 7 as the value for no data.
  ASSERT_EQ(meeting.node_count(), 7u);
  // Nodes 0-5 lead both ways to the next; node 6 to itself or to no data:
  // 64 /16s lead to node 6.
  for (std::uint64_t node = 0; node < 6; ++node) {
    PatchMmdbRecord(meeting_file, 24, node, 0, static_cast<std::uint32_t>(node + 1));
    PatchMmdbRecord(meeting_file, 24, node, 1, static_cast<std::uint32_t>(node + 1));
  }
  // The first six bits are free, which gives the 2^6 = 64 prefixes. From bit 6 on a zero stays at
  // node 6 and a one ends the walk without data.
  PatchMmdbRecord(meeting_file, 24, 6, 0, 6);
  PatchMmdbRecord(meeting_file, 24, 6, 1, 7);
  // Both databases get the same addresses, though each half of them is aimed at one. The strings
  // in the list live until the loop is over, so the readers made in the body can refer to them.
  for (const std::string& file : {many.Build(), meeting_file}) {
    auto plain = Reader::FromBytes(asBytes(file));
    auto tabled = Reader::FromBytes(asBytes(file));
    ASSERT_TRUE(plain && tabled);
    tabled->BuildPrefixTables();
    for (int i = 0; i < 20000; ++i) {
      IpAddress address = randomAddress(random, false);
      if (i % 2 == 0) {
        // First bytes 0x20 to 0x24 are those under which the 1100 prefixes were inserted.
        address.bytes[0] = static_cast<std::uint8_t>(0x20 + random() % 5);
      } else {
        // Zeros from bit 6 on for a random length: the paths through node 6.
        const unsigned zeros = 6 + static_cast<unsigned>(random() % 122);
        // Clears single bits counted from the top of the address. Bit 10 is in byte 1, and the
        // mask is ~(0x80 >> 2), or 0xdf. The run ends somewhere from bit 6, where nothing is
        // cleared, to bit 126. If bit 127 happens to be zero after the longest run, all 128 bits
        // are used up on node 6, and both readers must report the same error.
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
  // The sample database may not be there, and then the test is skipped, not failed. The built
  // trees above cover the same rule without it.
  if (path.empty()) GTEST_SKIP() << testing::kNoSampleDatabase;
  auto plain = Reader::Open(path);
  auto tabled = Reader::Open(path);
  ASSERT_TRUE(plain && tabled);
  tabled->BuildPrefixTables();
  std::mt19937_64 random(31);
  int found = 0;
  for (int i = 0; i < 200000; ++i) {
    // Four of five addresses are IPv4. The IPv6 ones get a first byte from 0x20 to 0x2f, as most
    // of the other values would lead to no network.
    IpAddress address = randomAddress(random, i % 5 != 0);
    if (!address.v4) address.bytes[0] = 0x20 | (address.bytes[0] & 0x0f);
    const std::string outcome = findOutcome(*tabled, address);
    ASSERT_EQ(outcome, findOutcome(*plain, address)) << FormatIpAddress(address);
    found += outcome != "none";
  }
  // Guards the test itself: if nearly all addresses led to "none", the comparisons above would
  // agree without proving much. More than half must lead somewhere.
  EXPECT_GT(found, 100000);
}

TEST(MmdbQueryTest, DecodesOnlyTheThreePaths) {
  // The answer uses country.iso_code, country.names.en and traits.is_anonymous_proxy. All other
  // values here are bait: the continent and the country share one names map, and "BE" and "FR" are
  // codes under other parents. A decoder that matched keys without regard to the path would pick
  // one of them up.
  MmdbWriter writer(6, 28);
  // Shared values and keys, as real databases store them: pointers.
  const std::uint32_t names = writer.AddData(V::Map({{"de", "Deutschland"}, {"en", "Germany"}}));
  // A key can be shared like a value. The country map below has a pointer where "iso_code" should
  // stand, so keys must be resolved before they are compared.
  const std::uint32_t iso_key = writer.AddData("iso_code");
  const std::uint32_t continent = writer.AddData(
      V::Map({{"code", "EU"}, {"geoname_id", V::Uint32(6255148)}, {"names", V::Pointer(names)}}));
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
  // The tree leads to a pointer, which leads to the map. There the traits come before the country
  // and the names before the code, so the decoder may not count on any order. The names have no
  // "en", which leaves the name empty: "CH|".
  writer.Insert("2001:db9::/32", V::Pointer(record));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "2001:db8::1"), "DE|Germany|proxy");
  EXPECT_EQ(query(file, "2001:db9::1"), "CH|");
}

TEST(MmdbQueryTest, PointerForms) {
  // Forms with 1, 2 and 3 extra bytes need targets of at least 0, 2048 and
  // 526336; the 4-byte form can hold any target.
  MmdbWriter writer(4, 24);
  // The filler values push the later records past the smallest targets of the longer forms. The
  // second argument of V::Pointer is the number of extra bytes, so the same target can be stored
  // in more than one form.
  const std::uint32_t near = writer.AddData(CountryValue("NE", "Near"));
  writer.AddData(V::Bytes(std::string(3000, 'p')));
  const std::uint32_t middle = writer.AddData(CountryValue("MI", "Middle"));
  writer.AddData(V::Bytes(std::string(530000, 'p')));
  const std::uint32_t far = writer.AddData(CountryValue("FA", "Far"));
  // If the fillers were ever made smaller, these checks would fail first and say so, instead of
  // the longer forms being given targets they cannot express.
  ASSERT_GE(middle, 2048u);
  ASSERT_GE(far, 526336u);
  writer.Insert("1.0.0.0/8", V::Pointer(near, 1));
  writer.Insert("2.0.0.0/8", V::Pointer(middle, 2));
  writer.Insert("3.0.0.0/8", V::Pointer(far, 3));
  writer.Insert("4.0.0.0/8", V::Pointer(near, 4));
  writer.Insert("5.0.0.0/8", V::Pointer(far, 4));
  // Both targets lie far behind the data. The second is the largest the 3-byte form can hold: 27
  // bits of value on top of its base of 526336. The bounds check has to work on the full sum, and
  // either lookup must end in an error, not in a read.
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

// Sizes up to 28 fit in the control byte. One extra byte reaches 29 + 255 = 284, two reach 285 +
// 65535 = 65820, and three take over from there. The lengths lie on both sides of each step, so a
// wrong base or byte count shows up as a name of the wrong length.
TEST(MmdbQueryTest, LongStrings) {
  // Each boundary of the size forms: 28/29, 284/285, 65820/65821.
  for (std::size_t length : {0u, 28u, 29u, 30u, 284u, 285u, 286u, 65820u, 65821u, 70000u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    // The last letter differs from the rest, so a name that is cut or shifted by one byte does not
    // look right by chance. The empty name is left alone, since back() needs at least one
    // character.
    if (length > 0) name.back() = 'e';
    const std::string file = databaseWith(CountryValue("US", name));
    EXPECT_EQ(query(file, "1.2.3.4"), "US|" + name);
  }
}

TEST(MmdbQueryTest, RecordErrors) {
  struct Case {
    const char* what;
    MmdbValue record;
    std::string error;
  };
  // These helpers wrap a value in the smallest record that puts it on one path, so that a case
  // shows just the value that matters.
  auto en = [](MmdbValue name) {
    return V::Map({{"country", V::Map({{"names", V::Map({{"en", std::move(name)}})}})}});
  };
  // The value goes under "fr", a name the answer does not use. It is skipped and not decoded,
  // which puts it through different code from the one for "en".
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
  // A value on one of the three paths must have the right type, and the message quotes what was
  // found instead. A skipped value must still have a known type and fit in the section. For keys,
  // the number in the message is the type found: 6 for a uint32, 7 for a map. The smallest int32
  // is written as -2147483647 - 1 because 2147483648 by itself does not fit in an int.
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
    // The record size changes the tree in front of the data but not the data itself, so the same
    // message is expected three times.
    for (int record_size : {24, 28, 32}) {
      EXPECT_EQ(query(databaseWith(c.record, record_size), "1.2.3.4"), "error: " + c.error)
          << record_size;
    }
  }
}

TEST(MmdbQueryTest, PointerToPointerIsBadData) {
  const std::string expected =
      "error: the MaxMind DB file's data section contains bad data (pointer to pointer)";
  MmdbWriter writer(4, 24);
  // Sets up a chain: `pointer` holds the offset of `text`, which holds "US". One hop, to `text`,
  // is allowed. Going through `pointer` from another pointer makes two and is refused, wherever it
  // happens: in a value, in a key or in the record itself.
  const std::uint32_t text = writer.AddData("US");
  const std::uint32_t pointer = writer.AddData(V::Pointer(text));
  writer.Insert("1.0.0.0/8", V::Map({{"country", V::Map({{"iso_code", V::Pointer(pointer)}})}}));
  writer.Insert("2.0.0.0/8", V::Map({{V::Pointer(pointer), "x"}}));
  // The tree may point at a pointer, but not at a pointer to a pointer.
  writer.InsertOffset("3.0.0.0/8", writer.AddData(V::Pointer(pointer)));
  // Here the tree's own record leads to `pointer`. That step does not count as a hop, so "US" is
  // reached, and the complaint is that a record must be a map.
  writer.InsertOffset("6.0.0.0/8", pointer);
  // The counterpart that has to work: one pointer straight to the text.
  writer.Insert("4.0.0.0/8", V::Map({{"country", V::Map({{"iso_code", V::Pointer(text)}})}}));
  // Skipped values consume their pointers without following them.
  writer.Insert("5.0.0.0/8", V::Map({{"other", V::Pointer(pointer)}, {"x", V::Pointer(1u << 31)}}));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "1.1.1.1"), expected);
  EXPECT_EQ(query(file, "2.1.1.1"), expected);
  EXPECT_EQ(query(file, "3.1.1.1"), expected);
  EXPECT_EQ(query(file, "4.1.1.1"), "US|");
  EXPECT_EQ(query(file, "5.1.1.1"), "|");
  EXPECT_EQ(query(file, "6.1.1.1"), "error: maxminddb: cannot unmarshal US into type map");
}

TEST(MmdbQueryTest, DepthLimitBoundaries) {
  // A skipped value at depth 1 may hold 511 arrays and a leaf at depth 512,
  // or empty containers all the way down to 512.
  EXPECT_EQ(query(databaseWith(V::Map({{"x", V::Nested(511, "leaf")}})), "1.2.3.4"), "|");
  EXPECT_EQ(query(databaseWith(V::Map({{"x", V::Nested(511, V::Map({}))}})), "1.2.3.4"), "|");
  // The 512 arrays take depths 1 to 512, and the empty array inside them is at 513. Being empty
  // does not help, since the depth is checked when a container is entered.
  EXPECT_EQ(query(databaseWith(V::Map({{"x", V::Nested(512, V::Array({}))}})), "1.2.3.4"),
            "error: exceeded maximum data structure depth; database is likely corrupt");
  // The record has two faults. The country is text where a map belongs, but it comes after the
  // nested value, so the depth error is met first and is the one reported.
  EXPECT_EQ(
      query(databaseWith(V::Map({{"x", V::Nested(600, "leaf")}, {"country", "US"}})), "1.2.3.4"),
      "error: exceeded maximum data structure depth; database is likely corrupt");
  // Depth counts from the record, not from where a pointer leads.
  MmdbWriter writer(4, 24);
  const std::uint32_t deep = writer.AddData(V::Nested(511, "leaf"));
  writer.Insert("1.0.0.0/8", V::Map({{"x", V::Pointer(deep)}, {"country", V::Map({})}}));
  EXPECT_EQ(query(writer.Build(), "1.1.1.1"), "|");
}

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
  // No case may yield a record, and all must give the same error. In the one that claims 3 bytes
  // but holds "US", the byte after the section would complete the text, so a check against the end
  // of the file instead of the section would let it through. The pointer to 21 is 1 + 8 + 1 + 9 =
  // 19 bytes in and 2 bytes long.
  for (const MmdbValue& value : cut) {
    // These cases have no names, so a failure shows the encoded bytes instead.
    SCOPED_TRACE(::testing::PrintToString(value.Encode()));
    EXPECT_EQ(query(databaseWith(value), "1.2.3.4"), "error: unexpected end of database");
  }
}

TEST(MmdbQueryTest, QueryChecksInOrder) {
  // A missing address is asked of a database that cannot answer Country at all. The refusal names
  // the database type, so that check comes before the one for the address.
  MmdbWriter asn(4, 24, "GeoLite2-ASN");
  const std::string asn_file = asn.Build();
  auto asn_reader = Reader::FromBytes(asBytes(asn_file));
  ASSERT_TRUE(asn_reader);
  EXPECT_EQ(describe(asn_reader->Country(std::nullopt)),
            "error: geoip2: the Country method does not support the GeoLite2-ASN database");

  MmdbWriter v4(4, 24);
  // Creates the path first, so that the raw record can then replace its last step with a way back
  // to the root, as in the tree tests.
  v4.Insert("1.2.3.4/32", "x");
  v4.InsertRaw("1.2.3.4/32", 0);  // a broken tree comes only after the address checks
  const std::string v4_file = v4.Build();
  auto reader = Reader::FromBytes(asBytes(v4_file));
  ASSERT_TRUE(reader);
  EXPECT_EQ(describe(reader->Country(std::nullopt)), "error: IP passed to Lookup cannot be nil");
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("2001:0db8:0:0::1"))),
            "error: error looking up '2001:db8::1': you attempted to look up an IPv6 address in "
            "an IPv4-only database");
  // A mapped address counts as IPv4, so it passes the version check that stopped the address
  // before it and is the first here to reach the broken path.
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("::ffff:1.2.3.4"))),
            "error: invalid node in search tree");
  EXPECT_EQ(describe(reader->Country(ParseIpAddress("1.2.3.5"))), "|");
}

TEST(MmdbQueryTest, RealSampleDatabase) {
  const std::string path = testing::SampleDatabasePath();
  if (path.empty()) GTEST_SKIP() << testing::kNoSampleDatabase;
  auto reader = Reader::Open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  // The expectations below hold for a particular kind of database, so its type and version are
  // checked first. If another file is put in its place, these lines say so before the addresses
  // do.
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
