// A lookup must cost no more than starting a minimal process. These checks
// catch a regression of the design (a library linked in, work added to
// start-up) rather than of noisy timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// The program is linked for immediate binding, so the loader looks up every
// function it imports before main, about half a microsecond each. Functions
// that only the update commands, the filter of standard input or the
// resolver call are bound at their first call instead (src/runtime/
// late_binding.cpp); a lookup binds only what it needs.
TEST(Startup, LookupBindsFewSymbols) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  ScratchDir dir;
  RunResult r = RunProgram({ProgramPath(), "-d", databaseDir(dir), "-i", "81.2.69.1"},
                           WithEnv({{"LD_DEBUG", "bindings"}}));
  EXPECT_EQ(r.out, "GB\n");
  // "binding file <program> [0] to libc.so.6 [0]: normal symbol `open' [GLIBC_2.2.5]"
  const std::string prefix = std::string("binding file ") + ProgramPath() + " [0] to ";
  std::vector<std::string> bound;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t at = line.find(prefix);
    const std::size_t name = line.find('`');
    if (at != std::string::npos && name != std::string::npos) {
      bound.push_back(line.substr(name + 1, line.find('\'', name) - name - 1));
    }
  }
  // 41 when this was written; binding every import took 105 to 112.
  EXPECT_LE(bound.size(), 45u) << ::testing::PrintToString(bound);
  EXPECT_GE(bound.size(), 10u) << "no bindings found in:\n" << r.err;
}

// Page faults cost a lookup more than its instructions do (some
// microseconds each on a virtual machine). Against /bin/true, which starts
// the same loader and C library and does nothing, a lookup adds the pages of
// its code and data and those of the database it reads. Which pages fault in
// one go varies from run to run by a fault or two, in either program, so
// each round runs both side by side and the median of the rounds' differences
// is compared. (The fewest of each program's runs moved with a single run of
// /bin/true that took a fault less than its usual.)
TEST(Startup, LookupTakesFewPageFaultsMoreThanTrue) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  ScratchDir dir;
  const std::string db_dir = databaseDir(dir);
  // A copy as a package install writes it: the linker's output file sits
  // in the page cache in pieces, which fault in differently.
  const std::string program = dir / "marlowkest";
  WriteFile(program, ReadFile(ProgramPath()), 0755);
  std::vector<long> lookup, floor, more;
  for (int round = 0; round < 21; ++round) {
    RunResult r = RunProgram({program, "-d", db_dir, "-i", "81.2.69.1"});
    ASSERT_EQ(r.out, "GB\n");
    lookup.push_back(r.minor_faults);
    floor.push_back(RunProgram({"/bin/true"}).minor_faults);
    more.push_back(lookup.back() - floor.back());
  }
  std::nth_element(more.begin(), more.begin() + more.size() / 2, more.end());
  const long median = more[more.size() / 2];
  // 5 more (4 to 6 in runs of 21 rounds) when this was written; about 3 more
  // than that when the program bound every import at start and held
  // libstdc++'s demangler.
  EXPECT_LE(median, 6) << "lookup: " << ::testing::PrintToString(lookup)
                       << "\n/bin/true: " << ::testing::PrintToString(floor);
}

}  // namespace
}  // namespace marlowkest::testing
