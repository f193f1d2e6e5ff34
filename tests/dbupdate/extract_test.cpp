// The extraction on its own, for the failures that are hard to stage from
// outside the process.
#include "dbupdate/extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "support/mmdb_writer.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::dbupdate {
namespace {

using testing::ScratchDir;

// The archive is opened and the private directory created while all is well; only then is the
// directory removed. The extraction therefore gets valid handles and fails when it opens its test
// copy inside the missing directory.
TEST(ExtractDatabaseFileTest, TestCopyThatCannotBeCreatedIsAnErrorForTheLog) {
  ScratchDir dir;
  testing::MmdbWriter writer;
  const std::string archive = dir / "GeoLite2-Country.tar.gz";
  testing::WriteFile(archive, testing::TarGz({{"GeoLite2-Country.mmdb", '0', writer.Build()}}));
  auto file = platform::OpenForReading(archive);
  ASSERT_TRUE(file);
  auto work = platform::PrivateDir::Create(dir.path());
  ASSERT_TRUE(work) << work.error().message;
  // The private directory vanishes under the run.
  ASSERT_EQ(unlink((*work / platform::PrivateDir::kMarkName).c_str()), 0);
  // rmdir takes only an empty directory, so the mark file has to go first.
  ASSERT_EQ(rmdir(work->path().c_str()), 0);
  StandardOutput out(false);
  const ArchiveLimits limits{.archive = 1 << 20, .database = 1 << 20, .archive_other = 1 << 16};
  auto done = ExtractDatabaseFile(dir.path(), *file, archive, *work, limits, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, MessageKind::kLogLine);
  // The whole message must match; the copy's name ends in nine digits that the test cannot know
  // beforehand.
  EXPECT_TRUE(std::regex_match(
      done.error().message,
      std::regex("open " + work->path() + "/testDBFile[0-9]{9}: no such file or directory")))
      << done.error().message;
  // The failed run must leave no database under its final name.
  EXPECT_FALSE(testing::Exists(dir / "GeoLite2-Country.mmdb"));
}

}  // namespace
}  // namespace marlowkest::dbupdate
