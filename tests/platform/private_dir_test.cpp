// The private directory each update run makes, and the sweep of those that
// runs before it abandoned.
#include "platform/private_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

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

// What a sweep may find in a temporary directory, and whether it takes it.
struct SweepCase {
  std::string name;  // in the temporary directory
  std::string what;
  std::function<void(const std::string& path)> make;
  bool swept;
};

TEST(PrivateDirTest, SweepTakesOnlyWhatARunMadeAndAbandoned) {
  ScratchDir scratch;
  const std::string mark(PrivateDir::kMarkName);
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
         const timespec minutes_ago[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), minutes_ago, 0), 0);
       },
       false},
      {"marlowkest-linkmk", "a mark that is a symbolic link",
       [&](const std::string& path) {
         adminMade(path);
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
      {"marlowkest-group0", "a directory open to its group",
       [&](const std::string& path) {
         runLeft(path);
         ASSERT_EQ(chmod(path.c_str(), 0770), 0);
       },
       false},
      // What cannot be emptied keeps its mark, so that it is never taken for
      // an administrator's directory and stays a run's for a later sweep.
      {"marlowkest-subdir", "a run's directory holding a directory",
       [&](const std::string& path) {
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         WriteFile(path + "/" + mark, "", 0600);
         ASSERT_EQ(mkdir((path + "/inner").c_str(), 0700), 0);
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
           ASSERT_EQ(lchown((path + "/" + mark).c_str(), 65534, 65534), 0);
         }
       },
       !root},
  };
  for (const SweepCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(scratch / c.name);
  }
  // What is left stays whole: not a file in it goes, at this sweep nor at
  // those that making the directories below runs first.
  auto contents = [&](const std::string& name) {
    struct stat st;
    return lstat((scratch / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)
               ? ListDir(scratch / name)
               : std::vector<std::string>{};
  };
  std::vector<std::vector<std::string>> before;
  for (const SweepCase& c : cases) before.push_back(contents(c.name));

  // A live run's directory, and one that PrivateDir made in a child that
  // ended without running any destructor, as a killed run does.
  auto live = PrivateDir::Create(scratch.path());
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE(live->CreateFile("in-use", 0600));
  const pid_t child = fork();
  if (child == 0) {
    auto dir = PrivateDir::Create(scratch.path());
    _exit(dir && dir->CreateFile("GeoLite2-Country.tar.gz", 0600) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  std::vector<std::string> killed = ListDir(scratch.path());
  std::erase_if(killed, [&](const std::string& name) {
    return name == "victim" || scratch / name == live->path() ||
           std::ranges::any_of(cases, [&](const SweepCase& c) { return c.name == name; });
  });
  ASSERT_EQ(killed.size(), 1u) << ::testing::PrintToString(killed);

  PrivateDir::SweepStale(scratch.path());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(!Exists(scratch / cases[i].name), cases[i].swept);
    if (!cases[i].swept) {
      EXPECT_EQ(contents(cases[i].name), before[i]);
    }
  }
  EXPECT_EQ(ReadFile(scratch / "marlowkest-Adm1n0/notes"), "keep");
  EXPECT_EQ(ListDir(victim), (std::vector<std::string>{mark, "testDBFile123456789"}));
  EXPECT_TRUE(Exists(live->path() + "/in-use"));
  EXPECT_FALSE(Exists(scratch / killed[0]));
}

// Another user who may write the parent moves the run's directory away and
// puts one under its name: the cleanup removes only what it made, in the
// directory it made, and leaves the other one, even an empty one that it
// could remove by its name.
TEST(PrivateDirTest, ADirectoryPutUnderItsNameMeanwhileSurvivesTheCleanup) {
  ScratchDir scratch;
  const std::string moved = scratch / "moved";
  std::string path;
  {
    auto dir = PrivateDir::Create(scratch.path());
    ASSERT_TRUE(dir) << dir.error().message;
    path = dir->path();
    ASSERT_TRUE(dir->CreateFile("GeoLite2-Country.tar.gz", 0600));
    ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(ListDir(path).empty());
  // The run's own files went from the directory it made, wherever it is.
  EXPECT_TRUE(ListDir(moved).empty()) << ::testing::PrintToString(ListDir(moved));
}

}  // namespace
}  // namespace marlowkest::platform
