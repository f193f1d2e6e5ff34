/*
 * Builds tar archives in memory, compresses them in several gzip layouts, and checks what
 * TarGzReader reports for them entry by entry. The table tests write the bytes to a scratch file
 * and drain it through readAll, which calls Next and then Read until it returns 0, and records the
 * entries seen and the call that failed. Intact archives must come back as written whatever the
 * layout or read size, while damaged ones must give an exact message at the expected stage.
 * Further tests drive the reader by hand for skipped data, moves and repeated calls after an
 * error.
 */
#include "libs/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::libs {
namespace {

using testing::Flipped;
using testing::Gzip;
using testing::GzipMembers;
using testing::LongNames;
using testing::RandomBytes;
using testing::ScratchDir;
using testing::Tar;
using testing::TarEntry;
using testing::TarHeader;
using testing::WriteFile;

// One entry as the reader reported it, plus the bytes actually read. The announced size and the
// data are kept apart, so a reader that announces one length and delivers another fails the
// comparison.
struct Seen {
  char type_flag;
  std::string name;
  bool is_regular_file;
  int64_t size;
  std::string data;

  bool operator==(const Seen&) const = default;
};

// Used by gtest when a comparison fails. The flag is printed as a hex number because it may be a
// NUL byte, and the data only by length because it may be a megabyte; entries that differ only in
// content therefore print alike.
std::ostream& operator<<(std::ostream& os, const Seen& seen) {
  return os << "{flag 0x" << std::hex << int(static_cast<unsigned char>(seen.type_flag)) << std::dec
            << " '" << seen.name << "' regular " << seen.is_regular_file << " size " << seen.size
            << " data " << seen.data.size() << " bytes}";
}

// The reader call that returned the error.
enum class Stage { kOpen, kNext, kRead };

// An empty failed_at means that the end of the archive was reached. After a failure, entries still
// holds what was read before it.
struct Outcome {
  std::vector<Seen> entries;
  std::optional<Stage> failed_at;
  std::string error;
};

// Reads every entry and all its data in `chunk`-byte pieces, up to the first
// error.
Outcome readAll(const std::string& path, size_t chunk = 4096) {
  Outcome outcome;
  auto reader = TarGzReader::Open(path);
  if (!reader) {
    outcome.failed_at = Stage::kOpen;
    outcome.error = reader.error().message;
    return outcome;
  }
  // The chunk must not be zero: a Read into an empty buffer returns 0, which the loop below would
  // take for the end of the entry.
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto entry = reader->Next();
    if (!entry) {
      outcome.failed_at = Stage::kNext;
      outcome.error = entry.error().message;
      return outcome;
    }
    // Next succeeds with an empty optional at the end of the archive, which is distinct from the
    // error handled above.
    if (!*entry) return outcome;
    Seen seen{(*entry)->type_flag, (*entry)->name, (*entry)->is_regular_file, (*entry)->size, ""};
    for (;;) {
      auto n = reader->Read(buffer);
      if (!n) {
        outcome.failed_at = Stage::kRead;
        outcome.error = n.error().message;
        // The entry that broke off is kept with the data received so far.
        outcome.entries.push_back(seen);
        return outcome;
      }
      if (*n == 0) break;
      seen.data.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    outcome.entries.push_back(std::move(seen));
  }
}

const std::string kDb = "GeoLite2-Country_20240102/GeoLite2-Country.mmdb";
// 143 bytes, too long for the 100-byte name field of a tar header, yet splittable at a slash for
// the ustar prefix field: 121 bytes before it and 21 after.
const std::string kLong =
    std::string(60, 'a') + "/" + std::string(60, 'b') + "/GeoLite2-Country.mmdb";
// 125 bytes, of which the three umlauts take two each, so this name needs a long-name header and
// also carries non-ASCII text.
const std::string kUmlauts =
    "dir/" + std::string(60, 'x') + "\xc3\xa4\xc3\xb6\xc3\xbc/" + std::string(50, 'y') + ".txt";

// Entries whose header shows nothing unusual: read back as written.
Seen plain(const TarEntry& entry, bool regular) {
  // The caller decides whether the entry is regular, since that follows from the type flag and not
  // from the data.
  return Seen{entry.type_flag, entry.name, regular, static_cast<int64_t>(entry.data.size()),
              entry.data};
}

// An archive to write and the entries to expect from it. With end_marker false, Tar leaves out the
// closing blocks.
struct ArchiveCase {
  std::string label;
  std::vector<TarEntry> entries;
  std::vector<Seen> expected;
  bool end_marker = true;
};

std::vector<ArchiveCase> archiveCases() {
  std::vector<ArchiveCase> cases;

  {
    ArchiveCase c{"database in a sub-folder", {}, {}};
    TarEntry dir{"GeoLite2-Country_20240102/", '5'};
    TarEntry license{"GeoLite2-Country_20240102/LICENSE.txt", '0', "Use it well.\n"};
    TarEntry db{kDb, '0', RandomBytes(200000, 1)};
    c.entries = {dir, license, db};
    c.expected = {plain(dir, false), plain(license, true), plain(db, true)};
    cases.push_back(c);
  }
  {
    // Every type flag, reported as written, whatever libarchive makes of it.
    ArchiveCase c{"all type flags", {}, {}};
    c.entries = {
        {"regular", '0', "abc"},
        {"old-regular", '\0', "old"},
        {"old-dir/", '\0'},
        {"regular-named-like-a-dir/", '0'},
        {"hard", '1', "", "regular"},
        {"soft", '2', "", "regular"},
        {"chr", '3'},
        {"blk", '4'},
        {"dir/", '5'},
        {"fifo", '6'},
        {"contiguous", '7', "contiguous data"},
        {"vendor", 'Z', "vendor data"},
        {"after", '0', "end"},
    };
    // Only '0' and '\0' count as regular files, and '\0' no longer does when the name ends in a
    // slash; '0' still does. The '7' and 'Z' entries are not regular but their data must be
    // delivered all the same. The last entry shows that the reader is still in step after all the
    // others.
    c.expected = {
        {'0', "regular", true, 3, "abc"},
        {'\0', "old-regular", true, 3, "old"},
        {'\0', "old-dir/", false, 0, ""},
        {'0', "regular-named-like-a-dir/", true, 0, ""},
        {'1', "hard", false, 0, ""},
        {'2', "soft", false, 0, ""},
        {'3', "chr", false, 0, ""},
        {'4', "blk", false, 0, ""},
        {'5', "dir/", false, 0, ""},
        {'6', "fifo", false, 0, ""},
        {'7', "contiguous", false, 15, "contiguous data"},
        {'Z', "vendor", false, 11, "vendor data"},
        {'0', "after", true, 3, "end"},
    };
    cases.push_back(c);
  }
  {
    // Each way of storing a long name must give back the full name, along with the flag of the
    // entry itself and not that of the helper header before it. The digit appended to kLong keeps
    // the names distinct.
    ArchiveCase c{"long names", {}, {}};
    TarEntry pax{kLong, '0', "pax", "", LongNames::kPax};
    TarEntry gnu{kLong + "2", '0', "gnu", "", LongNames::kGnu};
    TarEntry prefix{kLong + "3", '0', "prefix", "", LongNames::kUstarPrefix};
    TarEntry pax_contiguous{kLong + "4", '7', "seven", "", LongNames::kPax};
    TarEntry gnu_link{kLong + "5", '1', "", kLong + "2", LongNames::kGnu};
    TarEntry pax_link{kLong + "6", '2', "", std::string(150, 'l'), LongNames::kPax};
    // Fills the name field to its last byte, leaving no room for a terminating NUL.
    TarEntry exactly_100{std::string(100, 'n'), '0', "hundred"};
    TarEntry umlauts{kUmlauts, '0', "utf-8", "", LongNames::kPax};
    c.entries = {pax, gnu, prefix, pax_contiguous, gnu_link, pax_link, exactly_100, umlauts};
    c.expected = {plain(pax, true),         plain(gnu, true),
                  plain(prefix, true),      plain(pax_contiguous, false),
                  plain(gnu_link, false),   plain(pax_link, false),
                  plain(exactly_100, true), plain(umlauts, true)};
    cases.push_back(c);
  }
  {
    // Headers at every kind of offset against the reader's internal buffers,
    // with type flags libarchive alone would all report as regular files.
    ArchiveCase c{"many entries across buffer boundaries", {}, {}};
    const char flags[] = {'0', '7', '\0', 'Z'};
    // Sizes run from 0 to below 2900 bytes, for example 131 for entry 1 and 113 for entry 23 (3013
    // % 2900), so the padding differs from entry to entry. Every fifth entry has a long name:
    // multiples of ten use pax and carry '0' or '\0', the others use GNU and carry '7' or 'Z'.
    for (int i = 0; i < 600; ++i) {
      TarEntry entry{"many/" + std::to_string(i), flags[i % 4],
                     RandomBytes(static_cast<size_t>(i * 131 % 2900), static_cast<unsigned>(i))};
      if (i % 5 == 0) {
        entry.name = kLong + std::to_string(i);
        entry.long_names = i % 10 == 0 ? LongNames::kPax : LongNames::kGnu;
      }
      c.entries.push_back(entry);
      c.expected.push_back(plain(entry, entry.type_flag == '0' || entry.type_flag == '\0'));
    }
    cases.push_back(c);
  }
  {
    // An entry without data must not swallow the next header, and after a megabyte of data the
    // next header must still be found with its own flag.
    ArchiveCase c{"empty and large entries", {}, {}};
    TarEntry empty{"empty", '0'};
    TarEntry large{"large", '0', RandomBytes(1 << 20, 7)};
    TarEntry seven{"after-large", '7', "x"};
    c.entries = {empty, large, seven};
    c.expected = {plain(empty, true), plain(large, true), plain(seven, false)};
    cases.push_back(c);
  }
  {
    // libarchive, like tar(1), takes the end of the data at an entry boundary
    // for the end of the archive; the gzip layer still proves the stream
    // complete.
    ArchiveCase c{"no end-of-archive blocks", {}, {}, false};
    TarEntry a{"a", '0', "first"};
    TarEntry b{"b", '0', "second"};
    c.entries = {a, b};
    c.expected = {plain(a, true), plain(b, true)};
    cases.push_back(c);
  }
  {
    // An archive of end blocks alone is valid and has no entries, unlike the stream of zero bytes
    // in ReportsDamage, which is an error.
    ArchiveCase c{"no entries", {}, {}};
    cases.push_back(c);
  }
  return cases;
}

// A way to wrap the same tar bytes in gzip. The lambdas below capture nothing, which lets them
// convert to the plain function pointer.
struct Layout {
  std::string label;
  std::string (*compress)(const std::string& tar);
};

// Every layout must yield the same entries: members are joined into one stream, and bytes after
// the last member that do not start another one are ignored.
const Layout kLayouts[] = {
    {"one member", [](const std::string& tar) { return Gzip(tar); }},
    {"stored", [](const std::string& tar) { return Gzip(tar, 0); }},
    {"members every 777 bytes",
     [](const std::string& tar) {
       // 777 is no multiple of the 512-byte tar block, so members end in the middle of headers and
       // data. The strict bound keeps a cut from landing on the very end.
       std::vector<size_t> cuts;
       for (size_t at = 777; at < tar.size(); at += 777) cuts.push_back(at);
       return GzipMembers(tar, cuts);
     }},
    {"empty members between",
     [](const std::string& tar) {
       // The same cut given twice makes an empty member between the two halves, in addition to the
       // empty ones at the front and back.
       return Gzip("") + GzipMembers(tar, {tar.size() / 2, tar.size() / 2}) + Gzip("");
     }},
    {"trailing garbage", [](const std::string& tar) { return Gzip(tar) + "not gzip\n"; }},
    {"trailing zeros", [](const std::string& tar) { return Gzip(tar) + std::string(4096, '\0'); }},
};

TEST(TarGzReader, ReadsEveryCaseInEveryGzipLayout) {
  ScratchDir dir;
  for (const ArchiveCase& c : archiveCases()) {
    const std::string tar = Tar(c.entries, c.end_marker);
    for (const Layout& layout : kLayouts) {
      SCOPED_TRACE(c.label + ", " + layout.label);
      const std::string path = dir / "archive.tar.gz";
      WriteFile(path, layout.compress(tar));
      // Three bytes take many calls per entry and exactly fill the buffer for data such as "abc",
      // so the end shows only in the next Read; 65536 takes most small entries in one call.
      for (size_t chunk : {size_t{3}, size_t{65536}}) {
        Outcome outcome = readAll(path, chunk);
        EXPECT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.entries.size(), c.expected.size());
        // The smaller count bounds the loop, since a wrong number of entries has been reported
        // above without stopping the test.
        for (size_t i = 0; i < std::min(c.expected.size(), outcome.entries.size()); ++i) {
          EXPECT_EQ(outcome.entries[i], c.expected[i]) << "entry " << i;
        }
      }
    }
  }
}

// Each call here depends on the position the previous one left, so the order of the steps is part
// of the test.
TEST(TarGzReader, SkipsUnreadDataAndReadsPartially) {
  ScratchDir dir;
  const std::string big = RandomBytes(300000, 3);
  WriteFile(dir / "a.tar.gz",
            Gzip(Tar({{"skipped", '0', big}, {"partly", '0', big}, {"last", '0', "tail"}})));
  auto reader = TarGzReader::Open(dir / "a.tar.gz");
  ASSERT_TRUE(reader) << reader.error().message;
  std::vector<std::byte> buffer(10);

  EXPECT_EQ(reader->Read(buffer).value(), 0u) << "no entry yet";
  ASSERT_EQ(reader->Next().value()->name, "skipped");
  // Nothing of the first entry was read: Next itself has to pass over its 300000 bytes.
  ASSERT_EQ(reader->Next().value()->name, "partly");
  ASSERT_EQ(reader->Read(buffer).value(), 10u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), 10), big.substr(0, 10));

  // The reader keeps working after a move: zlib and libarchive hold the
  // address of its state.
  TarGzReader moved = std::move(*reader);
  // Of "partly" only 10 bytes were read, so this call on the moved reader must skip the remaining
  // 299990.
  auto last = moved.Next();
  ASSERT_TRUE(last) << last.error().message;
  ASSERT_EQ((*last)->name, "last");
  ASSERT_EQ(moved.Read(buffer).value(), 4u);
  EXPECT_EQ(moved.Read(buffer).value(), 0u);
  EXPECT_EQ(moved.Read(std::span<std::byte>()).value(), 0u);
  // The end is lasting: asking again gives the same empty result, and Read then returns 0 instead
  // of an error.
  EXPECT_EQ(moved.Next().value(), std::nullopt);
  EXPECT_EQ(moved.Next().value(), std::nullopt);
  EXPECT_EQ(moved.Read(buffer).value(), 0u);
}

// Works on a copy, so the archive shared by the cases stays intact. at() throws if the position
// lies outside the bytes.
std::string withByte(std::string bytes, size_t at, unsigned char value) {
  bytes.at(at) = static_cast<char>(value);
  return bytes;
}

// Expects one 512-byte header. The checksum is the sum of all its bytes with the checksum field
// itself counted as eight spaces, hence the blanking first. The sum is then written as six octal
// digits and a NUL, and the eighth byte stays a space: 4000 becomes "007640". Six digits suffice,
// as 512 * 255 = 130560 is below 8^6 = 262144.
std::string withChecksum(std::string block) {
  block.replace(148, 8, 8, ' ');
  unsigned sum = 0;
  // Unsigned, so that bytes from 0x80 up add to the sum instead of lowering it.
  for (unsigned char c : block) sum += c;
  std::string digits = "000000";
  for (size_t i = 6; i-- > 0; sum /= 8) digits[i] = static_cast<char>('0' + sum % 8);
  block.replace(148, 7, digits + '\0');
  return block;
}

// Eleven octal digits padded with zeros, so 8 gives "00000000010". Callers leave the twelfth byte
// of the field as it was.
std::string octal11(uint64_t value) {
  std::string digits(11, '0');
  for (size_t i = 11; i-- > 0 && value > 0; value /= 8) {
    digits[i] = static_cast<char>('0' + value % 8);
  }
  return digits;
}

// An old GNU sparse header followed by `blocks` extension blocks of sparse
// map entries: plain libarchive keeps the whole map in memory, about 1 KiB
// for each block of input.
std::string sparseBomb(size_t blocks) {
  std::string header = TarHeader("sparse", 'S', 0, {}, true);
  header.replace(386, 11, octal11(0));  // first map entry: offset 0, 1 byte
  header.replace(398, 11, octal11(1));
  header[482] = 1;  // isextended
  // The checksum covers the fields set above, so it has to be computed after them.
  std::string out = withChecksum(header);
  for (size_t b = 0; b < blocks; ++b) {
    std::string ext(512, '\0');
    // A block holds 21 map entries of 24 bytes, 504 in all, followed by the flag at 504 that
    // announces another block. Offsets go up by two with one byte of data each (2 to 42 in the
    // first block, 44 onwards in the second), so no entry touches the next.
    for (size_t i = 0; i < 21; ++i) {
      ext.replace(i * 24, 11, octal11((b * 21 + i + 1) * 2));
      ext.replace(i * 24 + 12, 11, octal11(1));
    }
    // Cleared in the last block, which ends the map.
    ext[504] = b + 1 < blocks ? 1 : 0;
    out += ext;
  }
  return out + std::string(1024, '\0');
}

struct ErrorCase {
  std::string label;
  std::string bytes;
  std::optional<Stage> stage;  // std::nullopt: at Next or Read
  std::string error;
};

TEST(TarGzReader, ReportsDamage) {
  // The cases count offsets in this layout: header of "a" at 0, its 1000 bytes from 512 padded to
  // 1024, header of "b" at 1536. A cut at 1112 thus falls in the data of "a", a cut at 1636 in the
  // header of "b", and a flip at 1546 in the name of "b".
  const std::string tar = Tar({{"a", '0', std::string(1000, 'y')}, {"b", '0', "zzzz"}});
  const std::string gz = Gzip(tar);
  const std::string padded = Gzip(tar + std::string(300000, '\0'));
  // A gzip member ends with four bytes of CRC and four of length, so a flip 8 from the end hits
  // the CRC and one 2 from the end hits the length. The sparse map of 20000 blocks comes to
  // 10240000 bytes, above the 8 MiB (8388608) named in its message.
  const std::vector<ErrorCase> cases = {
      {"empty file", "", Stage::kOpen, "gzip: unexpected end of input"},
      {"html error page", "<html><body>Invalid license key</body></html>\n", Stage::kOpen,
       "gzip: invalid header"},
      {"plain tar", tar, Stage::kOpen, "gzip: invalid header"},
      {"one magic byte", "\x1f", Stage::kOpen, "gzip: unexpected end of input"},
      {"magic only", "\x1f\x8b", Stage::kOpen, "gzip: unexpected end of input"},
      {"cut in the gzip header", gz.substr(0, 6), Stage::kOpen, "gzip: unexpected end of input"},
      {"unknown method", withByte(gz, 2, 7), Stage::kOpen,
       "gzip: invalid header: unknown compression method"},
      {"reserved flags", withByte(gz, 3, 0xe0), Stage::kOpen,
       "gzip: invalid header: unknown header flags set"},
      {"cut in the compressed data", gz.substr(0, gz.size() / 2), std::nullopt,
       "gzip: unexpected end of input"},
      {"cut in the trailer", gz.substr(0, gz.size() - 3), std::nullopt,
       "gzip: unexpected end of input"},
      {"corrupt CRC", Flipped(gz, gz.size() - 8), std::nullopt, "gzip: incorrect data check"},
      {"corrupt length", Flipped(gz, gz.size() - 2), std::nullopt, "gzip: incorrect length check"},
      // Stored data passes inflate unchanged: only the CRC shows the damage,
      // which libarchive's own gzip filter does not check.
      {"corrupt stored data", Flipped(Gzip(tar, 0), 600), std::nullopt,
       "gzip: incorrect data check"},
      // The tar ends long before the member's CRC: the reader must read on.
      {"corrupt CRC after the tar's end", Flipped(padded, padded.size() - 8), Stage::kNext,
       "gzip: incorrect data check"},
      {"corrupt second member", gz + withByte(Gzip("more"), 2, 9), Stage::kNext,
       "gzip: invalid header: unknown compression method"},
      {"cut second member", GzipMembers(tar, {700}).substr(0, Gzip(tar.substr(0, 700)).size() + 12),
       std::nullopt, "gzip: unexpected end of input"},
      {"tar cut in data", Gzip(tar.substr(0, 512 + 600)), Stage::kRead, "truncated tar archive"},
      {"tar cut in header", Gzip(tar.substr(0, 512 + 1024 + 100)), Stage::kNext,
       "truncated tar archive"},
      {"damaged header checksum", Gzip(Flipped(tar, 512 + 1024 + 10)), Stage::kNext,
       "damaged tar archive"},
      {"not a tar archive", Gzip("just some text\n"), Stage::kNext, "unrecognized archive format"},
      {"empty tar stream", Gzip(""), Stage::kNext, "unrecognized archive format"},
      {"too many global headers", Gzip(Tar(std::vector<TarEntry>(100, TarEntry{"g", 'g'}))),
       Stage::kNext, "too many special headers"},
      {"oversized long name",
       Gzip(Tar({{std::string(1100000, 'n'), '0', "", "", LongNames::kGnu}})), Stage::kNext,
       "special header too large"},
      {"sparse map bomb", Gzip(sparseBomb(20000)), Stage::kNext,
       "tar: extended headers too large (over 8 MiB for one entry)"},
  };
  ScratchDir dir;
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = dir / "bad.tar.gz";
    WriteFile(path, c.bytes);
    Outcome outcome = readAll(path);
    EXPECT_EQ(outcome.error, c.error);
    // Checked first because the branches below dereference failed_at.
    if (!outcome.failed_at) {
      ADD_FAILURE() << "no error";
    } else if (c.stage) {
      EXPECT_EQ(*outcome.failed_at, *c.stage);
    } else {
      EXPECT_NE(*outcome.failed_at, Stage::kOpen);
    }
  }
}

TEST(TarGzReader, ErrorsStay) {
  ScratchDir dir;
  const std::string tar = Tar({{"a", '0', "aaaa"}, {"b", '0', "bbbb"}});
  // "a" takes a header and one data block, so byte 1034 lies in the name of "b": the first Next
  // succeeds and the second finds the damage.
  WriteFile(dir / "a.tar.gz", Gzip(Flipped(tar, 512 + 512 + 10)));
  auto reader = TarGzReader::Open(dir / "a.tar.gz");
  ASSERT_TRUE(reader);
  ASSERT_TRUE(reader->Next().value());
  // The second round shows that neither Next nor Read gets past the error or changes its message.
  for (int i = 0; i < 2; ++i) {
    auto entry = reader->Next();
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message, "damaged tar archive");
    std::vector<std::byte> buffer(4);
    auto n = reader->Read(buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "damaged tar archive");
  }
}

}  // namespace
}  // namespace marlowkest::libs
