// The files the update commands make: a private directory per run, the lock,
// and the atomic install.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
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

// The inner block ends the PrivateDir's life, so the checks after it see what its destructor
// leaves: no directory, and nothing else in the scratch directory.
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
  // The error shows the pattern with its X's, not a generated name, which makes the whole text
  // comparable.
  EXPECT_EQ(dir.error().message,
            "mkdir " + scratch / "missing" + "/marlowkest-XXXXXX: no such file or directory");
}

// What a sweep may find in a temporary directory, and whether it takes it.
struct SweepCase {
  std::string name;  // in the temporary directory
  std::string what;
  // An ASSERT_ that fails in here returns from this function only; the test itself goes on to the
  // next case.
  std::function<void(const std::string& path)> make;
  bool swept;
};

// Fills one directory with lookalikes, a live run's directory and a killed run's, records what the
// cases hold, sweeps once and compares. Several cases that stay start from runLeft and change a
// single thing, so a failure there points at the check concerned.
TEST(PrivateDirTest, SweepTakesOnlyWhatARunMadeAndAbandoned) {
  ScratchDir scratch;
  const std::string mark(PrivateDir::kMarkName);
  // Only root can give files away. For anyone else the two ownership cases remain plain run
  // leftovers, which is why they expect !root.
  const bool root = geteuid() == 0;
  // A directory as a run leaves it when it is killed outright.
  auto runLeft = [&](const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    WriteFile(path + "/" + mark, "", 0600);
    WriteFile(path + "/testDBFile123456789", "stale");
  };
  // What an administrator's "mktemp -d -t marlowkest-XXXXXX" holds.
  auto adminMade = [&](const std::string& path) {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    WriteFile(path + "/notes", "keep");
  };
  const std::string victim = scratch / "victim";
  // The name lacks the "marlowkest-" start, so the sweep should pass it by; the link case points
  // here, and its contents are checked at the end.
  runLeft(victim);
  const std::vector<SweepCase> cases = {
      {"marlowkest-a1B2c3", "a run killed outright", runLeft, true},
      {"marlowkest-Zz9900", "a run killed as it marked its directory",
       [&](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         WriteFile(path + "/" + mark, "", 0600);
       },
       true},
      {"marlowkest-test-Ab12Cd", "another suffix (the test suite's scratch directories)", runLeft,
       false},
      {"marlowkest-abcdefg", "a longer suffix", runLeft, false},
      {"marlowkest-abcde", "a shorter suffix", runLeft, false},
      {"marlowkest-ab.c_d", "other characters", runLeft, false},
      {"marlowkest-new-Ab12Cd", "the form once used while setting up", runLeft, false},
      {"marlowkest-Adm1n0", "an administrator's mktemp -d, no mark", adminMade, false},
      {"marlowkest-empty0", "an empty directory left alone for minutes",
       [&](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         // Sets access and modification time back 600 seconds: age alone, without a mark, must not
         // get an empty directory removed.
         const timespec minutes_ago[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), minutes_ago, 0), 0);
       },
       false},
      {"marlowkest-linkmk", "a mark that is a symbolic link",
       [&](const std::string& path) {
         adminMade(path);
         // The link leads to notes, a regular file in the same directory, so a check that followed
         // it would take it for a mark.
         ASSERT_EQ(symlink("notes", (path + "/" + mark).c_str()), 0);
       },
       false},
      {"marlowkest-dirmrk", "a mark that is a directory",
       [&](const std::string& path) {
         adminMade(path);
         ASSERT_EQ(mkdir((path + "/" + mark).c_str(), 0700), 0);
       },
       false},
      {"marlowkest-shared", "a directory open to others",
       [&](const std::string& path) {
         runLeft(path);
         ASSERT_EQ(chmod(path.c_str(), 0755), 0);
       },
       false},
      {"marlowkest-link00", "a symbolic link to a run's directory",
       [&](const std::string& path) { ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0); },
       false},
      {"marlowkest-file00", "a file", [&](const std::string& path) { WriteFile(path, "x"); },
       false},
      {"marlowkest-nobody", "a directory of another user",
       [&](const std::string& path) {
         runLeft(path);
         if (root) {
           ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
         }
       },
       !root},
      {"marlowkest-othmrk", "a mark of another user",
       [&](const std::string& path) {
         runLeft(path);
         if (root) {
           // Only the mark changes owner; the directory stays with the user who runs the test.
           ASSERT_EQ(lchown((path + "/" + mark).c_str(), 65534, 65534), 0);
         }
       },
       !root},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(scratch / c.name);
  }
  // A live run's directory, and one that PrivateDir made in a child that
  // ended without running any destructor, as a killed run does.
  auto live = PrivateDir::Create(scratch.path());
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE(live->CreateFile("in-use", 0600));
  // The child leaves by _exit, so its copies of scratch and live run no destructor and the
  // parent's directories survive. Its own directory stays behind as well, which is what the sweep
  // needs to find.
  const pid_t child = fork();
  if (child == 0) {
    auto dir = PrivateDir::Create(scratch.path());
    _exit(dir && dir->CreateFile("GeoLite2-Country.tar.gz", 0600) ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure the child is gone before the sweep; a status of 0 means it exited
  // normally with both the directory and the file made.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  std::vector<std::string> killed = ListDir(scratch.path());
  // The child's directory has a name the parent does not know, so it is found by striking out
  // everything known: victim, the live directory and the cases. Exactly one name must remain, and
  // killed[0] below relies on it.
  std::erase_if(killed, [&](const std::string& name) {
    return name == "victim" || scratch / name == live->path() ||
           std::ranges::any_of(cases, [&](const SweepCase& c) { return c.name == name; });
  });
  ASSERT_EQ(killed.size(), 1u) << ::testing::PrintToString(killed);

  // What is left stays whole: not a file in it goes.
  auto contents = [&](const std::string& name) {
    struct stat st;
    // lstat keeps the link case from listing victim through the link; links and files count as
    // empty.
    return lstat((scratch / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)
               ? ListDir(scratch / name)
               : std::vector<std::string>{};
  };
  std::vector<std::vector<std::string>> before;
  for (const SweepCase& c : cases) before.push_back(contents(c.name));

  PrivateDir::SweepStale(scratch.path());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(!Exists(scratch / cases[i].name), cases[i].swept);
    if (!cases[i].swept) {
      EXPECT_EQ(contents(cases[i].name), before[i]);
    }
  }
  EXPECT_EQ(ReadFile(scratch / "marlowkest-Adm1n0/notes"), "keep");
  // A sweep that went through marlowkest-link00 would have emptied this directory.
  EXPECT_EQ(ListDir(victim), (std::vector<std::string>{mark, "testDBFile123456789"}));
  EXPECT_TRUE(Exists(live->path() + "/in-use"));
  EXPECT_FALSE(Exists(scratch / killed[0]));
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
    // The lock is free, so the callback for having to wait must not run.
    auto lock = FileLock::Acquire(path, LockWait{[&] { waited = true; }, std::chrono::seconds(1)});
    ASSERT_TRUE(lock) << lock.error().message;
    EXPECT_FALSE(waited);
    // Another open file description cannot take it meanwhile.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock locks belong to the open file description, so a second open conflicts even within one
    // process. LOCK_NB makes the attempt fail at once instead of waiting for a lock this same
    // thread holds.
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
    close(fd);
  }
  EXPECT_FALSE(Exists(path));
}

// existing_mode counts only when existing is set; through_link makes the target a symbolic link to
// a file in a sibling directory.
struct InstallCase {
  const char* name;
  bool existing;
  int existing_mode;
  bool through_link;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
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
  // Moves the offset past "new ", so an install reading from there would write only "contents".
  ASSERT_EQ(read(source->fd(), skip, sizeof skip), 4);

  const std::string dir = scratch / "dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string target = dir + "/file";
  std::string real = target;
  if (c.through_link) {
    ASSERT_EQ(mkdir((scratch / "real").c_str(), 0755), 0);
    real = scratch / "real/data";
    // The text is relative to the link's own directory, so from dir it reaches real/data beside
    // it.
    ASSERT_EQ(symlink("../real/data", target.c_str()), 0);
  }
  // 100 bytes against the 12 of the new contents: overwriting in place without truncating would
  // leave a tail that the read below shows.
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
  // umask can only be read by setting it, so the second call puts the old value back.
  const mode_t mask = umask(022);
  umask(mask);
  // An existing file keeps its mode, the set-ID and sticky bits included; a new one gets 0644 less
  // the umask, for instance 0600 under 077.
  EXPECT_EQ(st.st_mode & 07777,
            c.existing ? static_cast<unsigned>(c.existing_mode) : (0644u & ~mask));
  // The link has to stay a link, with the new contents in the real file's place. One name in the
  // listing means no temporary file was left there.
  if (c.through_link) {
    struct stat link;
    ASSERT_EQ(lstat(target.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ListDir(scratch / "real"), std::vector<std::string>{"data"});
  } else {
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"file"});
  }
}

// The case names become part of the test names, so they must be unique and keep to letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, InstallFileTest,
                         ::testing::Values(InstallCase{"New", false, 0, false},
                                           InstallCase{"Existing0640", true, 0640, false},
                                           InstallCase{"Existing0755", true, 0755, false},
                                           // Set-group-ID, set-user-ID and sticky: changing
                                           // a file's owner clears the first two.
                                           InstallCase{"Existing02755", true, 02755, false},
                                           InstallCase{"Existing04755", true, 04755, false},
                                           InstallCase{"Existing01755", true, 01755, false},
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
  // alias/file leads to deep/GeoIP/file, whose ".." goes up to deep and gives deep/real/data.
  // Folding the ".." against the path as typed would give real/data under scratch, which does not
  // exist.
  ASSERT_EQ(symlink("../real/data", (scratch / "deep/GeoIP/file").c_str()), 0);
  char base[PATH_MAX];
  // Where a link was followed the result is a canonical path, so scratch's own path is resolved
  // for the comparison; the paths without a link further down come back as given.
  ASSERT_NE(realpath(scratch.path().c_str(), base), nullptr);

  auto resolved = ResolveInstallTarget(scratch / "alias/file");
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->named, scratch / "alias/file");
  EXPECT_EQ(resolved->real, std::string(base) + "/deep/real/data");

  auto plain = ResolveInstallTarget(scratch / "deep/real/data");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->real, scratch / "deep/real/data");
  // A target that does not exist yet is no error as long as no link led to it.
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
  // A regular file cannot be renamed over a directory, so the failure comes at the last step, when
  // a replacement file already exists and has to be cleaned up.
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
  // The listing below shows the rule: a dot, the target's file name, ".new" and exactly nine
  // digits. The first two names fit and go; the others miss by one digit, by letters, by another
  // file name or by the absent dot.
  for (const char* name :
       {".GeoLite2-Country.mmdb.new123456789", ".GeoLite2-Country.mmdb.new000000000",
        ".GeoLite2-Country.mmdb.new12345678", ".GeoLite2-Country.mmdb.newabcdefghi",
        ".other.mmdb.new123456789", "GeoLite2-Country.mmdb.new123456789"}) {
    WriteFile(scratch / name, "x");
  }
  // The name fits the pattern, but a directory has to stay.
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
