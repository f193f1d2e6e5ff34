// Opening a database file: the mapping, its release, and the search for the
// metadata marker.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mmdb/outcomes.h"
#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::mmdb {
namespace {

using testing::CountryValue;
using testing::MmdbMarkerOffset;
using testing::MmdbWriter;
using V = testing::MmdbValue;

TEST(MmdbOpenTest, FileErrors) {
  testing::ScratchDir dir;
  EXPECT_EQ(Reader::Open(dir / "missing.mmdb").error().message,
            "open " + (dir / "missing.mmdb") + ": no such file or directory");
  EXPECT_EQ(Reader::Open("").error().message, "open : no such file or directory");

  testing::WriteFile(dir / "empty.mmdb", "");
  EXPECT_EQ(Reader::Open(dir / "empty.mmdb").error().message, "invalid argument");

  // A directory opens but cannot be mapped; file systems differ in the size
  // they report for it, and so in the reason.
  const std::string directory = Reader::Open(dir.path()).error().message;
  EXPECT_TRUE(directory == "no such device" || directory == "invalid argument") << directory;

  // A named pipe without a writer must not block the open.
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(Reader::Open(dir / "pipe").error().message, "invalid argument");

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

  Reader moved = std::move(*reader);
  EXPECT_EQ(describe(moved.Country(ParseIpAddress("1.2.3.4"))), "US|United States");

  moved.Close();
  EXPECT_EQ(moved.metadata().database_type, "GeoLite2-Country");
  EXPECT_EQ(describe(moved.Country(ParseIpAddress("1.2.3.4"))),
            "error: cannot call Lookup on a closed database");
  moved.Close();  // twice is harmless
}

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
  EXPECT_EQ(testing::ReadFile(out),
            "Error: read " + path + ": the file was truncated or could not be read while in use\n");
}

TEST(MmdbOpenTest, FindsTheLastMarker) {
  const std::string marker = "\xab\xcd\xefMaxMind.com";
  MmdbWriter writer(4, 24);
  // A marker inside the data section is data: the last one counts.
  writer.Insert("1.2.3.0/24", CountryValue("US", "with " + marker + " inside"));
  const std::string file = writer.Build();
  EXPECT_EQ(query(file, "1.2.3.4"), "US|with " + marker + " inside");

  // Stray pieces of the marker around the real one do not hide it.
  MmdbWriter stray(4, 24);
  stray.Insert("1.2.3.0/24", CountryValue("US", std::string(40, '\xab') + "\xab\xcd\xef"));
  const std::string stray_file = stray.Build() + "\xab\xcd\xefMaxMind.co\xab";
  EXPECT_EQ(query(stray_file, "1.2.3.4"), "US|" + std::string(40, '\xab') + "\xab\xcd\xef");

  // One more marker at the end makes its (empty) tail the metadata.
  EXPECT_EQ(openOutcome(file + marker), "unexpected end of database");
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
  const std::string padded =
      file + std::string(kMaxSection - (file.size() - MmdbMarkerOffset(file)), '\0');
  EXPECT_EQ(query(padded, "1.2.3.4"), "US|with " + marker + " inside");
  EXPECT_EQ(openOutcome(padded + '\0'), "error opening database: invalid MaxMind DB file");
  MmdbWriter big(4, 24);
  big.Insert("1.2.3.0/24", CountryValue("US", "United States"));
  big.SetMetadata("padding", V::Bytes(std::string(kMaxSection, 'p')));
  const std::string too_large = big.Build();
  // Shortened by the excess; the field's size takes as many bytes as before.
  const std::size_t padding =
      kMaxSection - (too_large.size() - MmdbMarkerOffset(too_large) - kMaxSection);
  big.SetMetadata("padding", V::Bytes(std::string(padding, 'p')));
  const std::string largest = big.Build();
  ASSERT_EQ(largest.size() - MmdbMarkerOffset(largest), kMaxSection);
  EXPECT_EQ(query(largest, "1.2.3.4"), "US|United States");
  big.SetMetadata("padding", V::Bytes(std::string(padding + 1, 'p')));
  EXPECT_EQ(openOutcome(big.Build()), "error opening database: invalid MaxMind DB file");
}

// However big the file, the search for the marker reads only its last
// 128 KiB: here every byte before them is unreadable.
TEST(MmdbOpenDeathTest, LooksForTheMarkerOnlyInTheLast128KiB) {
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

}  // namespace
}  // namespace marlowkest::mmdb
