// What the two readers of compressed downloads say when the file is not one
// they can read: the same message, naming the call and the path, whether it
// comes from Open (the gzip reader reads its header there) or from the first
// Read (the bzip2 reader reads nothing before it).
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "libs/archive.h"
#include "libs/bzip2.h"
#include "support/process.h"

namespace marlowkest::libs {
namespace {

using testing::ScratchDir;

// "open: <error>" when Open fails, "read: <error>" when reading does, or
// "read to the end".
std::string tarGzOutcome(const std::string& path) {
  auto reader = TarGzReader::Open(path);
  if (!reader) return "open: " + reader.error().message;
  for (;;) {
    auto entry = reader->Next();
    if (!entry) return "read: " + entry.error().message;
    if (!*entry) return "read to the end";
  }
}

std::string bzip2Outcome(const std::string& path) {
  auto reader = Bzip2Reader::Open(path);
  if (!reader) return "open: " + reader.error().message;
  std::vector<std::byte> buffer(100);
  for (;;) {
    auto n = reader->Read(buffer);
    if (!n) return "read: " + n.error().message;
    if (*n == 0) return "read to the end";
  }
}

TEST(CompressedReaders, OpenFailures) {
  ScratchDir dir;
  struct Case {
    const char* reader;
    std::string (*outcome)(const std::string& path);
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {"tar.gz", tarGzOutcome, dir / "missing.tar.gz",
       "open: open " + (dir / "missing.tar.gz") + ": no such file or directory"},
      {"tar.gz", tarGzOutcome, dir.path(), "open: read " + dir.path() + ": is a directory"},
      {"bzip2", bzip2Outcome, dir / "missing.bz2",
       "open: open " + (dir / "missing.bz2") + ": no such file or directory"},
      {"bzip2", bzip2Outcome, dir.path(), "read: read " + dir.path() + ": is a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.outcome(c.path), c.expected) << c.reader << " reader of " << c.path;
  }
}

}  // namespace
}  // namespace marlowkest::libs
