// The atomic install of a new file in place of the old, and the removal of
// replacement files a run left behind.
#include "platform/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <optional>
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

struct InstallCase {
  const char* name;
  bool existing;
  int existing_mode;
  bool through_link;
  mode_t umask = 022;  // of the run; a new file's mode is the usual less it
  // The mode asked for in place of the old file's or the usual one.
  std::optional<mode_t> given_mode = std::nullopt;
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
  if (c.given_mode) options.attributes = FileAttributes{geteuid(), getegid(), *c.given_mode};
  auto resolved = ResolveInstallTarget(target);
  ASSERT_TRUE(resolved) << resolved.error().message;
  EXPECT_EQ(resolved->real, real);
  const mode_t inherited = umask(c.umask);
  auto done = InstallFile(*resolved, *source, source_path, options);
  umask(inherited);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(ReadFile(target), "new contents");
  struct stat st;
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  const unsigned mode = c.given_mode ? *c.given_mode
                        : c.existing ? static_cast<unsigned>(c.existing_mode)
                                     : (0644u & ~c.umask);
  EXPECT_EQ(st.st_mode & 07777, mode);
  // What it says it installed is what is there.
  EXPECT_EQ(done->attributes.mode, mode);
  EXPECT_EQ(done->attributes.owner, st.st_uid);
  EXPECT_EQ(done->attributes.group, st.st_gid);
  EXPECT_EQ(done->modified_seconds, st.st_mtim.tv_sec);
  EXPECT_EQ(done->modified_nanoseconds, st.st_mtim.tv_nsec);
  if (c.through_link) {
    struct stat link;
    ASSERT_EQ(lstat(target.c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(ListDir(scratch / "real"), std::vector<std::string>{"data"});
  } else {
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"file"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFileTest,
    ::testing::Values(InstallCase{"New", false, 0, false},
                      InstallCase{"NewUnderUmask027", false, 0, false, 027},
                      // The old file's mode stands, whatever the umask.
                      InstallCase{"Existing0664UnderUmask027", true, 0664, false, 027},
                      InstallCase{"Existing0640", true, 0640, false},
                      InstallCase{"Existing0755", true, 0755, false},
                      // Set-group-ID, set-user-ID and sticky: changing
                      // a file's owner clears the first two.
                      InstallCase{"Existing02755", true, 02755, false},
                      InstallCase{"Existing04755", true, 04755, false},
                      InstallCase{"Existing01755", true, 01755, false},
                      InstallCase{"ThroughALink", true, 0600, true},
                      // A mode given stands instead, umask or not.
                      InstallCase{"GivenForANewFile", false, 0, false, 077, 0640},
                      InstallCase{"GivenInPlaceOfTheOld", true, 0666, false, 022, 0600},
                      InstallCase{"GivenThroughALink", true, 0600, true, 022, 0644}),
    [](const auto& test) { return std::string(test.param.name); });

// The new file gets the modification time asked for, or, where its file
// system would store another (ext4 stops in 2446), the time of the install:
// never a third time that no one asked for.
TEST(InstallFileTimeTest, GivesTheTimeAskedOrTheTimeOfTheInstall) {
  struct Case {
    const char* name;
    std::time_t asked;
    bool kept;  // every file system that the tests run on holds it
  };
  const Case cases[] = {
      {"a date of this century", 1'797'408'000, true},
      {"a date before 1970", -31'536'000, true},
      {"the year 9999", 253'402'300'799, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string source_path = scratch / "source";
    WriteFile(source_path, "new contents");
    auto source = OpenForReading(source_path);
    ASSERT_TRUE(source);
    auto target = ResolveInstallTarget(scratch / "file");
    ASSERT_TRUE(target) << target.error().message;
    InstallOptions options;
    options.modified = c.asked;
    const std::time_t start = std::time(nullptr);
    auto done = InstallFile(*target, *source, source_path, options);
    const std::time_t end = std::time(nullptr);
    ASSERT_TRUE(done) << done.error().message;
    struct stat st;
    ASSERT_EQ(stat((scratch / "file").c_str(), &st), 0);
    EXPECT_EQ(done->modified_seconds, st.st_mtim.tv_sec);
    EXPECT_EQ(done->modified_nanoseconds, st.st_mtim.tv_nsec);
    if (c.kept || st.st_mtime == c.asked) {
      EXPECT_EQ(st.st_mtime, c.asked);
    } else {
      EXPECT_GE(st.st_mtime, start);
      EXPECT_LE(st.st_mtime, end);
    }
  }
}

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

  // A ".." after a link goes up from where the link leads, and a relative
  // name starts from the working directory.
  auto up = ResolveInstallTarget(scratch / "alias/../real/data");
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(up->real, std::string(base) + "/deep/real/data");
  const int cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(cwd, 0);
  ASSERT_EQ(chdir((scratch / "deep").c_str()), 0);
  auto relative = ResolveInstallTarget("GeoIP/file");
  ASSERT_EQ(fchdir(cwd), 0);
  close(cwd);
  ASSERT_TRUE(relative) << relative.error().message;
  EXPECT_EQ(relative->named, "GeoIP/file");
  EXPECT_EQ(relative->real, std::string(base) + "/deep/real/data");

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
  auto done = InstallFile({target, target, {}}, *source, source_path, options);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("rename " + target + ": ")) << done.error().message;
  EXPECT_EQ(ListDir(scratch / "dir"), std::vector<std::string>{"file"});
  EXPECT_EQ(ReadFile(target + "/inside"), "x");

  // Nowhere to write: the open names the target.
  auto nowhere =
      InstallFile({scratch / "missing/file", scratch / "missing/file", {}}, *source, source_path);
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
  RemoveStaleReplacements({target, target, {}});
  EXPECT_EQ(ListDir(scratch.path()),
            (std::vector<std::string>{
                ".GeoLite2-Country.mmdb.new12345678", ".GeoLite2-Country.mmdb.new999999999",
                ".GeoLite2-Country.mmdb.newabcdefghi", ".other.mmdb.new123456789",
                "GeoLite2-Country.mmdb", "GeoLite2-Country.mmdb.new123456789"}));
}

// A file kept beside an installed one: its target lies in the directory
// the walk reached, under the installed file's real name and the suffix,
// even after the directory's path leads elsewhere.
TEST(TargetBesideTest, GoesWhereTheInstalledFileWent) {
  ScratchDir scratch;
  ASSERT_EQ(mkdir((scratch / "real").c_str(), 0755), 0);
  WriteFile(scratch / "real/data", "data");
  ASSERT_EQ(symlink("real/data", (scratch / "file").c_str()), 0);
  auto target = ResolveInstallTarget(scratch / "file");
  ASSERT_TRUE(target) << target.error().message;
  auto beside = TargetBeside(*target, ".side");
  ASSERT_TRUE(beside) << beside.error().message;
  EXPECT_EQ(beside->real, scratch / "real/data.side");
  EXPECT_EQ(beside->named, scratch / "real/data.side");
  // The directory renamed and another put under its name.
  ASSERT_EQ(rename((scratch / "real").c_str(), (scratch / "moved").c_str()), 0);
  ASSERT_EQ(mkdir((scratch / "real").c_str(), 0755), 0);
  const std::string source_path = scratch / "source";
  WriteFile(source_path, "side");
  auto source = OpenForReading(source_path);
  ASSERT_TRUE(source);
  ASSERT_TRUE(InstallFile(*beside, *source, source_path));
  EXPECT_EQ(ReadFile(scratch / "moved/data.side"), "side");
  EXPECT_TRUE(ListDir(scratch / "real").empty());
}

// The installed file opened to be read through the walk's directory: only
// a regular file, never through a link, never waiting on a FIFO; and the
// removal of a file kept beside one that belongs to none any more, which
// takes only a regular file.
TEST(OpenInstalledTest, ReadsAndRemovesOnlyARegularFile) {
  ScratchDir scratch;
  WriteFile(scratch / "db.file", "contents", 0640);
  WriteFile(scratch / "elsewhere", "elsewhere");
  ASSERT_EQ(symlink("elsewhere", (scratch / "db.link").c_str()), 0);
  ASSERT_EQ(mkfifo((scratch / "db.fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((scratch / "db.dir").c_str(), 0755), 0);
  struct Case {
    std::string suffix;
    std::string error;  // "" for a file that opens
  };
  const Case cases[] = {
      {".file", ""},
      {".link", "open " + scratch / "db.link" + ": too many levels of symbolic links"},
      {".fifo", scratch / "db.fifo" + " is a FIFO, not a regular file; not replacing it"},
      {".dir", scratch / "db.dir" + " is a directory, not a regular file; not replacing it"},
      {".missing", "open " + scratch / "db.missing" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string path = scratch / ("db" + c.suffix);
    // The walk's directory, once with the case's file as the target, once
    // with "db", which the case's file is kept beside.
    auto walked = ResolveInstallTarget(scratch / "elsewhere");
    ASSERT_TRUE(walked);
    auto opened = OpenInstalled(InstallTarget{path, path, std::move(walked->dir)});
    if (c.error.empty()) {
      ASSERT_TRUE(opened) << opened.error().message;
      char bytes[16] = {};
      EXPECT_EQ(read(opened->file.fd(), bytes, sizeof bytes), 8);
      EXPECT_EQ(std::string(bytes), "contents");
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(opened->size, 8u);
      EXPECT_EQ(opened->status.attributes.mode, 0640u);
      EXPECT_EQ(opened->status.modified_seconds, st.st_mtim.tv_sec);
      EXPECT_EQ(opened->status.modified_nanoseconds, st.st_mtim.tv_nsec);
    } else {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message, c.error);
    }
    walked = ResolveInstallTarget(scratch / "elsewhere");
    ASSERT_TRUE(walked);
    RemoveBeside(InstallTarget{scratch / "db", scratch / "db", std::move(walked->dir)}, c.suffix);
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st) == 0, c.suffix != ".file" && c.suffix != ".missing");
  }
  EXPECT_EQ(ReadFile(scratch / "elsewhere"), "elsewhere");
  // A target whose directory the walk did not open is reached by its path.
  WriteFile(scratch / "db.side", "side");
  RemoveBeside({scratch / "db", scratch / "db", {}}, ".side");
  EXPECT_FALSE(Exists(scratch / "db.side"));
}

}  // namespace
}  // namespace marlowkest::platform
