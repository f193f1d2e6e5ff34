/*
 * Checks Bzip2Reader against data compressed in memory: intact and concatenated streams, cut and
 * damaged ones, and reading from a descriptor that belongs to the caller. Most tests write a
 * scratch file and go through decompressFile, which opens it and lets readAll call Read until it
 * returns 0 or an error. An error from Open and one from Read end up in the same field, so the
 * tables compare only the message.
 */
#include "libs/bzip2.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/bzip2_writer.h"
#include "support/process.h"

namespace marlowkest::libs {
namespace {

using testing::Bzip2;
using testing::Flipped;
using testing::RandomBytes;
using testing::ScratchDir;
using testing::WriteFile;

// The data decoded before the end or the error; an empty error means that the end was reached.
struct Outcome {
  std::string data;
  std::string error;
};

// Borrows the reader, so a caller can go on using it afterwards. The chunk must not be zero, or
// the first Read would look like the end.
Outcome readAll(Bzip2Reader& reader, size_t chunk) {
  Outcome outcome;
  std::vector<std::byte> buffer(chunk);
  for (;;) {
    auto n = reader.Read(buffer);
    if (!n) {
      outcome.error = n.error().message;
      return outcome;
    }
    if (*n == 0) return outcome;
    outcome.data.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
}

Outcome decompressFile(const std::string& path, size_t chunk = 65536) {
  auto reader = Bzip2Reader::Open(path);
  if (!reader) return {"", reader.error().message};
  return readAll(*reader, chunk);
}

TEST(Bzip2Reader, RoundTrips) {
  const std::string big = RandomBytes(3 << 20, 1, 7);  // compressible, several 100k blocks
  const std::string small = "#!/bin/sh\necho hello\n";
  struct Case {
    std::string label;
    std::string compressed;
    std::string expected;
  };
  // Complete streams in a row are joined into one output. What follows the last stream without
  // being bzip2 itself is dropped without an error.
  const std::vector<Case> cases = {
      {"empty", Bzip2(""), ""},
      {"small", Bzip2(small), small},
      {"many blocks", Bzip2(big, 1), big},
      {"concatenated", Bzip2(small) + Bzip2(big, 2) + Bzip2(small), small + big + small},
      {"empty stream first", Bzip2("") + Bzip2(small), small + ""},
      {"trailing garbage", Bzip2(small) + "<html>not bzip2</html>", small},
      {"trailing zeros", Bzip2(small) + std::string(100, '\0'), small},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(dir / "data.bz2", c.compressed);
    // One byte at a time, a size that does not line up with powers of two, and a buffer larger
    // than the small outputs.
    for (size_t chunk : {size_t{1}, size_t{4093}, size_t{1 << 20}}) {
      // Single-byte reads of the 3 MiB cases would take over three million calls each.
      if (chunk == 1 && c.expected.size() > 100000) continue;
      Outcome outcome = decompressFile(dir / "data.bz2", chunk);
      EXPECT_EQ(outcome.error, "");
      // Compared as a bool so that a failure prints the length and not megabytes of binary data.
      EXPECT_TRUE(outcome.data == c.expected)
          << "chunk " << chunk << ": got " << outcome.data.size() << " bytes";
    }
  }
}

TEST(Bzip2Reader, ReportsBadData) {
  const std::string data = RandomBytes(200000, 2, 7);  // compressible
  const std::string good = Bzip2(data);
  struct Case {
    std::string label;
    std::string bytes;
    std::string error;
  };
  // A stream closes with a CRC over the whole, so cutting 4 bytes or flipping the one 2 from the
  // end affects only that closing part. Bytes after a good stream that do begin as bzip2 must be
  // complete and intact, in contrast to the trailing garbage in RoundTrips.
  const std::vector<Case> cases = {
      {"empty file", "", "unexpected end of bzip2 data"},
      {"html error page", "<html><body>Not Found</body></html>\n",
       "bzip2 data invalid: not bzip2 data (bad magic number)"},
      {"gzip data", "\x1f\x8b\x08\x00\x00\x00\x00\x00",
       "bzip2 data invalid: not bzip2 data (bad magic number)"},
      {"magic only", "BZh9", "unexpected end of bzip2 data"},
      {"cut in half", good.substr(0, good.size() / 2), "unexpected end of bzip2 data"},
      {"cut before the end marker", good.substr(0, good.size() - 4),
       "unexpected end of bzip2 data"},
      {"damaged block", Flipped(good, good.size() / 2),
       "bzip2 data invalid: data integrity (CRC) error in data"},
      {"damaged stream CRC", Flipped(good, good.size() - 2),
       "bzip2 data invalid: data integrity (CRC) error in data"},
      {"second stream cut", good + Bzip2(data).substr(0, 100), "unexpected end of bzip2 data"},
      {"second stream damaged", good + Flipped(Bzip2(data), 3000),
       "bzip2 data invalid: data integrity (CRC) error in data"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteFile(dir / "data.bz2", c.bytes);
    EXPECT_EQ(decompressFile(dir / "data.bz2").error, c.error);
  }
}

TEST(Bzip2Reader, ErrorsStay) {
  ScratchDir dir;
  WriteFile(dir / "page.bz2", "<html></html>");
  auto reader = Bzip2Reader::Open(dir / "page.bz2");
  // Opening succeeds even for a page of HTML; the bad magic number comes up in the first Read and
  // again in the second.
  ASSERT_TRUE(reader);
  std::vector<std::byte> buffer(16);
  for (int i = 0; i < 2; ++i) {
    auto n = reader->Read(buffer);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message, "bzip2 data invalid: not bzip2 data (bad magic number)");
  }
}

TEST(Bzip2Reader, ReadsFromAFileItDoesNotOwn) {
  ScratchDir dir;
  WriteFile(dir / "data.bz2", Bzip2("from a descriptor"));
  auto file = platform::OpenForReading(dir / "data.bz2");
  ASSERT_TRUE(file);
  // Kept as a number to ask about once the reader is gone.
  const int fd = file->fd();
  {
    // The inner scope destroys both the reader and the one moved from it before the descriptor is
    // checked.
    auto reader = Bzip2Reader::FromFile(*file, dir / "data.bz2");
    ASSERT_TRUE(reader);
    Bzip2Reader moved = std::move(*reader);
    Outcome outcome = readAll(moved, 5);
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.data, "from a descriptor");
    EXPECT_EQ(moved.Read(std::span<std::byte>()).value(), 0u);
  }
  // F_GETFD returns -1 for a closed descriptor, so any other result means it is still open.
  EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
}

}  // namespace
}  // namespace marlowkest::libs
