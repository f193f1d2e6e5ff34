// A lookup must cost no more than starting a minimal process. These checks
// catch a regression of the design (a library linked in, work added to
// start-up) rather than of noisy timings.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

std::string databaseDir(const ScratchDir& dir) {
  WriteFile(dir / "GeoLite2-Country.mmdb",
            CountryDatabase({{"81.2.69.0/24", "GB"}}, {.record_size = 28}));
  return dir.path();
}

TEST(Startup, LookupLoadsOnlyTheCLibrary) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  ScratchDir dir;
  RunResult r = RunProgram({ProgramPath(), "-d", databaseDir(dir), "-i", "81.2.69.1"},
                           WithEnv({{"LD_DEBUG", "libs"}}));
  EXPECT_EQ(r.out, "GB\n");
  std::set<std::string> loaded;
  std::istringstream lines(r.err);
  const std::regex init(R"(calling init: .*/([^/]+)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, init)) loaded.insert(m[1]);
  }
  EXPECT_EQ(loaded, (std::set<std::string>{"ld-linux-x86-64.so.2", "libc.so.6"}));
}

// Checks an strace log of one lookup.
void checkTrace(const std::string& trace, const std::string& db_dir) {
  std::istringstream lines(trace);
  int calls = 0;
  int heap_growth = 0;
  std::set<std::string> opened;
  const std::regex open(R"re(open(at)?\(.*"([^"]+)")re");
  // The loader asks for the break with brk(NULL); malloc's start draws a
  // random key and moves the break.
  const std::regex allocator(R"re(^(\d+ +)?(brk\(0x|getrandom\())re");
  for (std::string line; std::getline(lines, line);) {
    ++calls;
    std::smatch m;
    if (std::regex_search(line, m, open)) opened.insert(m[2]);
    if (std::regex_search(line, allocator)) ++heap_growth;
  }
  // The lookup allocates nothing, so the C library's allocator never starts.
  EXPECT_EQ(heap_growth, 0) << trace;
  // The loader's cache, the C library and the database: nothing else.
  EXPECT_EQ(opened.size(), 3u) << ::testing::PrintToString(opened);
  EXPECT_TRUE(opened.contains(db_dir + "/GeoLite2-Country.mmdb"));
  // A dynamically linked "true" makes about 30; the lookup adds the
  // database's open, map, close and the answer's write.
  EXPECT_LE(calls, 50) << trace;
}

TEST(Startup, LookupMakesFewSystemCalls) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes add their own system calls";
  std::string strace = RunProgram({"/bin/sh", "-c", "command -v strace"}).out;
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  strace.pop_back();
  ScratchDir dir;
  const std::string db_dir = databaseDir(dir);
  const std::string trace = dir / "trace";
  // A literal with a zone takes the same way.
  for (const char* address : {"81.2.69.1", "::ffff:81.2.69.1%eth0"}) {
    SCOPED_TRACE(address);
    RunResult r =
        RunProgram({strace, "-f", "-qq", "-o", trace, ProgramPath(), "-d", db_dir, "-i", address});
    ASSERT_EQ(r.out, "GB\n");
    checkTrace(ReadFile(trace), db_dir);
  }
}

}  // namespace
}  // namespace marlowkest::testing
