// The extraction on its own, for the failures that are hard to stage from
// outside the process.
#include "dbupdate/extract.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "platform/logger.h"
#include "support/mmdb_writer.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::dbupdate {
namespace {

using testing::ScratchDir;

TEST(ExtractDatabaseFileTest, TestCopyThatCannotBeCreatedIsAnErrorForTheLog) {
  ScratchDir dir;
  testing::MmdbWriter writer;
  const std::string archive = dir / "GeoLite2-Country.tar.gz";
  testing::WriteFile(archive, testing::TarGz({{"GeoLite2-Country.mmdb", '0', writer.Build()}}));
  // The open descriptor refers to an archive outside the work directory, so removing that
  // directory later leaves the input readable and only the creation of the copy can fail.
  auto file = platform::OpenForReading(archive);
  ASSERT_TRUE(file);
  auto work = platform::PrivateDir::Create(dir.path());
  ASSERT_TRUE(work) << work.error().message;
  // The private directory vanishes under the run.
  ASSERT_EQ(unlink((*work / platform::PrivateDir::kMarkName).c_str()), 0);
  // rmdir removes only an empty directory, which is why the mark file has to be unlinked first.
  ASSERT_EQ(rmdir(work->path().c_str()), 0);
  StandardOutput out(false);
  const SizeLimits limits{.archive = 1 << 20, .database = 1 << 20, .archive_other = 1 << 16};
  auto done = ExtractDatabaseFile(dir.path(), *file, archive, *work, limits, out);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, MessageKind::kLogLine);
  EXPECT_TRUE(std::regex_match(
      done.error().message,
      std::regex("open " + work->path() + "/testDBFile[0-9]{9}: no such file or directory")))
      << done.error().message;
  EXPECT_FALSE(testing::Exists(dir / "GeoLite2-Country.mmdb"));
}

TEST(WriteLogLineTest, StampsTheLineWithTheLocalDateAndTime) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // The log line is expected on descriptor 2, so the pipe stands in for it until the saved
  // duplicate is put back, ahead of the first check whose failure would need stderr.
  const int saved = dup(2);
  dup2(pipe_fds[1], 2);
  platform::WriteLogLine("open /x/testDBFile1: no space left on device");
  dup2(saved, 2);
  close(saved);
  // With descriptor 2 restored, this is the last write end; once it is closed, read returns 0
  // instead of blocking if nothing was logged.
  close(pipe_fds[1]);
  char buffer[256] = {};
  // One byte stays unread so that the zeroed buffer remains terminated for the failure message.
  const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer - 1);
  close(pipe_fds[0]);
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::regex_match(std::string(buffer, static_cast<size_t>(n)),
                               std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                          "open /x/testDBFile1: no space left on device\n")))
      << buffer;
}

}  // namespace
}  // namespace marlowkest::dbupdate
