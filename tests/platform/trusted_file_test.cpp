// Reading a file only as far as another file vouches for it: what may lie
// at the path, and which of it is read.
#include "platform/trusted_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace marlowkest::platform {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

// What fstat says of the file at `path`.
OpenedFileStatus statusOf(const std::string& path) {
  struct stat status {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  EXPECT_EQ(::fstat(fd, &status), 0) << path;
  ::close(fd);
  return StatusFromStat(status);
}

// The bytes of the file at `path` as OpenFileAsTrusted and MapTrustedFile
// give them.
std::optional<std::string> readAsTrusted(const char* path, const OpenedFileStatus& trusted,
                                         std::size_t most) {
  const auto file = OpenFileAsTrusted(path, trusted, most);
  if (!file) return std::nullopt;
  const auto mapped = MapTrustedFile(*file);
  if (!mapped) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(mapped->bytes().data()), mapped->bytes().size());
}

const std::string kBytes = "the file's bytes\n";

// What may stand at the path beside a trusted file, and whether it is read.
struct Case {
  std::string what;
  // Makes what stands at `path` in `dir`, beside dir/trusted (0644).
  std::function<void(const std::string& dir, const std::string& path)> make;
  // Changes what is known of the trusted file.
  std::function<void(OpenedFileStatus&)> trusted = [](OpenedFileStatus&) {};
  std::size_t most = 1000;
  std::optional<std::string> read{};  // the bytes read, or none
};

TEST(TrustedFileTest, ReadsOnlyWhatIsAsTrusted) {
  auto plain = [](int mode, const std::string& bytes = kBytes) {
    return [=](const std::string&, const std::string& path) {
      WriteFile(path, bytes);
      // Set after writing, whatever the umask.
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);
    };
  };
  const Case cases[] = {
      {.what = "a file of the owner, writable by the owner only",
       .make = plain(0644),
       .read = kBytes},
      {.what = "one that nobody may write", .make = plain(0400), .read = kBytes},
      {.what = "an empty file (nothing to map)", .make = plain(0600, "")},
      {.what = "exactly as large as allowed",
       .make = plain(0644),
       .most = kBytes.size(),
       .read = kBytes},
      {.what = "a byte larger than allowed", .make = plain(0644), .most = kBytes.size() - 1},
      {.what = "writable by its group", .make = plain(0664)},
      {.what = "writable by anyone", .make = plain(0646)},
      {.what = "of another owner",
       .make = plain(0644),
       .trusted = [](OpenedFileStatus& s) { s.owner += 1; }},
      {.what = "on another file system",
       .make = plain(0644),
       .trusted = [](OpenedFileStatus& s) { s.device += 1; }},
      {.what = "nothing", .make = [](const std::string&, const std::string&) {}},
      {.what = "a symbolic link to a good file",
       .make =
           [](const std::string& dir, const std::string& path) {
             WriteFile(dir + "/elsewhere", kBytes);
             ASSERT_EQ(::symlink("elsewhere", path.c_str()), 0);
           }},
      {.what = "a dangling symbolic link",
       .make = [](const std::string&,
                  const std::string& path) { ASSERT_EQ(::symlink("nowhere", path.c_str()), 0); }},
      {.what = "a named pipe with no writer",
       .make = [](const std::string&,
                  const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {.what = "a directory",
       .make = [](const std::string&,
                  const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    WriteFile(dir / "trusted", "the trusted file\n");
    OpenedFileStatus trusted = statusOf(dir / "trusted");
    c.trusted(trusted);
    c.make(dir.path(), dir / "beside");
    // A read that waits (on a pipe, say) fails here rather than hanging.
    auto reading = std::async(std::launch::async, [&] {
      return readAsTrusted((dir / "beside").c_str(), trusted, c.most);
    });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits";
      // A writer that comes and goes lets it end.
      ::close(::open((dir / "beside").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    const auto bytes = reading.get();
    EXPECT_EQ(bytes.has_value(), c.read.has_value());
    if (bytes && c.read) {
      EXPECT_EQ(*bytes, *c.read);
    }
  }
}

// A file whose size is not what it gives, as the kernel's files of /proc
// and /sys, is not taken: they cannot be mapped.
TEST(TrustedFileTest, IgnoresAFileWhoseSizeIsNotWhatItGives) {
  // /proc says 0 bytes and gives more; /sys says a page and gives less.
  for (const char* path : {"/proc/self/status", "/sys/kernel/mm/transparent_hugepage/enabled"}) {
    SCOPED_TRACE(path);
    if (::access(path, R_OK) != 0) continue;
    const OpenedFileStatus status = statusOf(path);
    EXPECT_FALSE(readAsTrusted(path, status, 1u << 20).has_value());
  }
}

// A file that grew or shrank between the check and the mapping is not
// taken: what was checked is what is mapped.
TEST(TrustedFileTest, IgnoresAFileThatChangedSizeSinceItWasChecked) {
  ScratchDir dir;
  WriteFile(dir / "trusted", "x");
  WriteFile(dir / "beside", kBytes);
  const OpenedFileStatus trusted = statusOf(dir / "trusted");
  for (const std::string& now : {kBytes + "more", std::string("less")}) {
    auto file = OpenFileAsTrusted((dir / "beside").c_str(), trusted, 1000);
    ASSERT_TRUE(file);
    WriteFile(dir / "beside", now);  // the same file, rewritten in place
    EXPECT_FALSE(MapTrustedFile(*file).has_value()) << now;
  }
  auto file = OpenFileAsTrusted((dir / "beside").c_str(), trusted, 1000);
  ASSERT_TRUE(file);
  const auto mapped = MapTrustedFile(*file);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->bytes().size(), 4u);
}

}  // namespace
}  // namespace marlowkest::platform
