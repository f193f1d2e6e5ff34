// The files the update commands make: a private directory per run, the lock,
// and the atomic install.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/install.h"
#include "platform/lock.h"
#include "platform/private_dir.h"
#include "support/process.h"

namespace marlowkest::platform {
namespace {

using testing::Exists;
using testing::ListDir;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

TEST(PrivateDirTest, IsOnlyOursAndGoesWithItsFiles) {
  ScratchDir scratch;
  std::string path;
  {
    auto dir = PrivateDir::Create(scratch.path());
    ASSERT_TRUE(dir) << dir.error().message;
    path = dir->path();
    EXPECT_TRUE(path.starts_with(scratch.path() + "/marlowkest-")) << path;
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_TRUE(dir->CreateFile("archive", 0600));
    EXPECT_FALSE(dir->CreateFile("archive", 0600)) << "a name is never reused";
    ASSERT_TRUE(dir->CreateUnique("testDBFile", 0600));
  }
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(ListDir(scratch.path()).empty());
}

TEST(PrivateDirTest, CreationFailureNamesThePattern) {
  ScratchDir scratch;
  auto dir = PrivateDir::Create(scratch / "missing");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message,
            "mkdir " + scratch / "missing" + "/marlowkest-XXXXXX: no such file or directory");
}

TEST(PrivateDirTest, SweepRemovesOnlyAbandonedDirectoriesOfOurOwn) {
  ScratchDir scratch;
  auto live = PrivateDir::Create(scratch.path());
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->CreateFile("in-use", 0600));
  // Left by a run that was killed: no one holds its lock.
  const std::string abandoned = scratch / "marlowkest-a1b2c3";
  ASSERT_EQ(mkdir(abandoned.c_str(), 0700), 0);
  WriteFile(abandoned + "/testDBFile123456789", "stale");
  // Not ours to touch: open to others, a link, a file, another prefix, and
  // one still being set up.
  ASSERT_EQ(mkdir((scratch / "marlowkest-shared").c_str(), 0755), 0);
  const std::string victim = scratch / "victim";
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  WriteFile(victim + "/precious", "precious");
  ASSERT_EQ(symlink(victim.c_str(), (scratch / "marlowkest-link00").c_str()), 0);
  WriteFile(scratch / "marlowkest-file00", "file");
  ASSERT_EQ(mkdir((scratch / "other-dir").c_str(), 0700), 0);
  // Empty: perhaps a run between making and locking it, unless it has
  // been left alone for minutes.
  ASSERT_EQ(mkdir((scratch / "marlowkest-young0").c_str(), 0700), 0);
  const std::string old_empty = scratch / "marlowkest-old000";
  ASSERT_EQ(mkdir(old_empty.c_str(), 0700), 0);
  const timespec minutes_ago[2] = {{time(nullptr) - 120, 0}, {time(nullptr) - 120, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, old_empty.c_str(), minutes_ago, 0), 0);
  if (geteuid() == 0) {
    const std::string foreign = scratch / "marlowkest-nobody";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }

  PrivateDir::SweepStale(scratch.path());
  EXPECT_FALSE(Exists(abandoned));
  EXPECT_FALSE(Exists(old_empty));
  EXPECT_TRUE(Exists(live->path() + "/in-use"));
  EXPECT_EQ(ReadFile(victim + "/precious"), "precious");
  for (const char* kept : {"marlowkest-shared", "marlowkest-link00", "marlowkest-file00",
                           "other-dir", "marlowkest-young0"}) {
    EXPECT_TRUE(Exists(scratch / kept)) << kept;
  }
  if (geteuid() == 0) {
    EXPECT_TRUE(Exists(scratch / "marlowkest-nobody"));
  }
}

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
  EXPECT_EQ(on_link.error().message, "open /shown/path: too many levels of symbolic links");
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

struct InstallCase {
  const char* name;
  bool existing;
  int existing_mode;
  bool through_link;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class InstallFileTest : public ::testing::TestWithParam<InstallCase> {};

TEST_P(InstallFileTest, PutsTheWholeFileInPlaceKeepingWhatWasSet) {
  const InstallCase& c = GetParam();
  ScratchDir scratch;
  const std::string source_path = scratch / "source";
  WriteFile(source_path, "new contents");
  auto source = OpenForReading(source_path);
  ASSERT_TRUE(source);
  // Read from its start, wherever the descriptor stands.
  char skip[4];
  ASSERT_EQ(read(source->fd(), skip, sizeof skip), 4);

  const std::string dir = scratch / "dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string target = dir + "/file";
  std::string real = target;
  if (c.through_link) {
    ASSERT_EQ(mkdir((scratch / "real").c_str(), 0755), 0);
    real = scratch / "real/data";
    ASSERT_EQ(symlink("../real/data", target.c_str()), 0);
  }
  if (c.existing) WriteFile(real, std::string(100, 'o'), c.existing_mode);

  InstallOptions options;
  options.keep_old_until_done = true;
  auto resolved = ResolveInstallTarget(target);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->real, real);
  auto done = InstallFile(*resolved, *source, source_path, options);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(ReadFile(target), "new contents");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 07777,
            c.existing ? static_cast<unsigned>(c.existing_mode) : (0644u & ~mask));
  if (c.through_link) {
    struct stat link;
    ASSERT_EQ(lstat(target.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ListDir(scratch / "real"), std::vector<std::string>{"data"});
  } else {
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"file"});
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallFileTest,
                         ::testing::Values(InstallCase{"New", false, 0, false},
                                           InstallCase{"Existing0640", true, 0640, false},
                                           InstallCase{"Existing0755", true, 0755, false},
                                           InstallCase{"ThroughALink", true, 0600, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// Links are followed as the kernel follows them: a ".." in a link's text
// goes up from where the link really is, not from the path that reached it.
TEST(ResolveInstallTargetTest, FollowsLinksAsTheKernelDoes) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir((scratch / "deep").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((scratch / "deep/GeoIP").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((scratch / "deep/real").c_str(), 0755), 0);
  WriteFile(scratch / "deep/real/data", "db");
  ASSERT_EQ(symlink("deep/GeoIP", (scratch / "alias").c_str()), 0);
  ASSERT_EQ(symlink("../real/data", (scratch / "deep/GeoIP/file").c_str()), 0);
  char base[PATH_MAX];
  ASSERT_NE(realpath(scratch.path().c_str(), base), nullptr);

  auto resolved = ResolveInstallTarget(scratch / "alias/file");
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->named, scratch / "alias/file");
  EXPECT_EQ(resolved->real, std::string(base) + "/deep/real/data");

  auto plain = ResolveInstallTarget(scratch / "deep/real/data");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->real, scratch / "deep/real/data");
  auto missing = ResolveInstallTarget(scratch / "deep/real/new");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->real, scratch / "deep/real/new");

  // A link that leads nowhere is not followed into a new file.
  ASSERT_EQ(symlink("nothing", (scratch / "dangling").c_str()), 0);
  auto dangling = ResolveInstallTarget(scratch / "dangling");
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().message,
            "open " + scratch / "dangling" + ": no such file or directory");
  ASSERT_EQ(symlink("loop", (scratch / "loop").c_str()), 0);
  auto loop = ResolveInstallTarget(scratch / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message,
            "open " + scratch / "loop" + ": too many levels of symbolic links");
  EXPECT_FALSE(Exists(scratch / "nothing"));
}

TEST(InstallFileFailureTest, LeavesTheTargetAndNoReplacementFile) {
  ScratchDir scratch;
  const std::string source_path = scratch / "source";
  WriteFile(source_path, "new contents");
  auto source = OpenForReading(source_path);
  ASSERT_TRUE(source);
  // A directory in the way: the final rename fails.
  const std::string target = scratch / "dir/file";
  ASSERT_EQ(mkdir((scratch / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  WriteFile(target + "/inside", "x");
  InstallOptions options;
  options.keep_old_until_done = true;
  auto done = InstallFile({target, target}, *source, source_path, options);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("rename " + target + ": ")) << done.error().message;
  EXPECT_EQ(ListDir(scratch / "dir"), std::vector<std::string>{"file"});
  EXPECT_EQ(ReadFile(target + "/inside"), "x");

  // Nowhere to write: the open names the target.
  auto nowhere =
      InstallFile({scratch / "missing/file", scratch / "missing/file"}, *source, source_path);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message,
            "open " + scratch / "missing/file" + ": no such file or directory");
}

TEST(RemoveStaleReplacementsTest, RemovesOnlyReplacementsOfThatFile) {
  ScratchDir scratch;
  const std::string target = scratch / "GeoLite2-Country.mmdb";
  WriteFile(target, "db");
  for (const char* name :
       {".GeoLite2-Country.mmdb.new123456789", ".GeoLite2-Country.mmdb.new000000000",
        ".GeoLite2-Country.mmdb.new12345678", ".GeoLite2-Country.mmdb.newabcdefghi",
        ".other.mmdb.new123456789", "GeoLite2-Country.mmdb.new123456789"}) {
    WriteFile(scratch / name, "x");
  }
  ASSERT_EQ(mkdir((scratch / ".GeoLite2-Country.mmdb.new999999999").c_str(), 0700), 0);
  RemoveStaleReplacements({target, target});
  EXPECT_EQ(ListDir(scratch.path()),
            (std::vector<std::string>{
                ".GeoLite2-Country.mmdb.new12345678", ".GeoLite2-Country.mmdb.new999999999",
                ".GeoLite2-Country.mmdb.newabcdefghi", ".other.mmdb.new123456789",
                "GeoLite2-Country.mmdb", "GeoLite2-Country.mmdb.new123456789"}));
}

}  // namespace
}  // namespace marlowkest::platform
