// The lock the update commands take beside the file they replace.
#include "platform/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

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

using Clock = std::chrono::steady_clock;

// A waiter that meets one holder after another (the first ends, the next
// makes the lock file anew and holds it before the waiter gets it) says
// once that it waits, and gives up when its limit has passed since that
// first wait, however late the later holder came.
TEST(FileLockTest, AWaitForSuccessiveHoldersIsOneWait) {
  ScratchDir scratch;
  const std::string path = scratch / ".GeoLite2-Country.mmdb.lock";
  const int first = testing::HoldLock(path);
  ASSERT_GE(first, 0);
  std::thread next_holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(unlink(path.c_str()), 0);
    const int second = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(second, 0);
    ASSERT_EQ(flock(second, LOCK_EX), 0);
    close(first);
    // Holds on until the waiter gave up: the descriptor stays open.
  });
  int waits = 0;
  const auto start = Clock::now();
  auto lock = FileLock::Acquire(path, LockWait{[&] { ++waits; }, std::chrono::seconds(2)});
  const auto took = Clock::now() - start;
  next_holder.join();
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            "Another update of " + path + " is still running after 2 seconds; giving up");
  EXPECT_EQ(waits, 1);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  // From the second holder on, another two seconds would end past 3.5.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
}

// Once the holder ends, the waiter has the lock within a moment: it asks
// at least 20 times a second, however long it has waited.
TEST(FileLockTest, AWaiterTakesTheLockSoonAfterTheHolderEnds) {
  ScratchDir scratch;
  const std::string path = scratch / ".GeoLite2-Country.mmdb.lock";
  const int held = testing::HoldLock(path);
  ASSERT_GE(held, 0);
  Clock::time_point acquired;
  std::thread waiter([&] {
    auto lock = FileLock::Acquire(path, LockWait{{}, std::chrono::seconds(20)});
    acquired = Clock::now();
    EXPECT_TRUE(lock) << lock.error().message;
  });
  // Long enough for waits that grow without a cap to last more than half a
  // second: a waiter doubling its pause from 5 ms asks at 1.3 s and then
  // at 2.6 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  const auto released = Clock::now();
  testing::ReleaseLock(path, held);
  waiter.join();
  EXPECT_LT(acquired - released, std::chrono::milliseconds(150));
}

}  // namespace
}  // namespace marlowkest::platform
