// The lock the update commands take beside the file they replace.
#include "platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/process.h"

namespace marlowkest::platform {
namespace {

using testing::Exists;
using testing::ScratchDir;

TEST(FileLockTest, RefusesWhatIsNoRegularFileAndRemovesItsFile) {
  ScratchDir scratch;
  const std::string fifo = scratch / "fifo.lock";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto on_fifo = FileLock::Acquire(fifo, {});
  ASSERT_FALSE(on_fifo);
  EXPECT_EQ(on_fifo.error().message, "open " + fifo + ": invalid argument");

  const std::string link = scratch / "link.lock";
  ASSERT_EQ(symlink((scratch / "target").c_str(), link.c_str()), 0);
  auto on_link = FileLock::Acquire(link, {}, "/shown/path");
  ASSERT_FALSE(on_link);
  // The lock file is named as what failed, not the file it guards.
  EXPECT_EQ(on_link.error().message, "open " + link + ": too many levels of symbolic links");
  EXPECT_FALSE(Exists(scratch / "target"));

  const std::string path = LockPathFor(scratch / "GeoLite2-Country.mmdb");
  EXPECT_EQ(path, scratch / ".GeoLite2-Country.mmdb.lock");
  {
    bool waited = false;
    auto lock = FileLock::Acquire(path, LockWait{[&] { waited = true; }, std::chrono::seconds(1)});
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(waited);
    // Another open file description cannot take it meanwhile.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
  }
  EXPECT_FALSE(Exists(path));
}

}  // namespace
}  // namespace marlowkest::platform
