// A lookup must cost no more than starting a minimal process. These checks
// catch a regression of the design (a library linked in, work added to
// start-up) rather than of noisy timings.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/country_database.h"
#include "support/elf.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

std::string databaseDir(const ScratchDir& dir) {
  WriteFile(dir / "GeoLite2-Country.mmdb",
            CountryDatabase({{"81.2.69.0/24", "GB"}}, {.record_size = 28}));
  return dir.path();
}

// What a lookup costs is a property of the optimised builds (Release,
// RelWithDebInfo, MinSizeRel): a Debug build also links the maths library for
// what the optimiser folds away, and imports and runs more.
constexpr char kUnoptimised[] = "a lookup's costs are those of the optimised builds";

TEST(Startup, LookupLoadsOnlyTheCLibrary) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  if (!MARLOWKEST_OPTIMISED) GTEST_SKIP() << kUnoptimised;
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
  if (!MARLOWKEST_OPTIMISED) GTEST_SKIP() << kUnoptimised;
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
// late_binding.cpp). The imports are listed beside this file, so that a new
// one shows in review; the tests below name each symbol that differs.
constexpr char kImportList[] = MARLOWKEST_SOURCE_DIR "/tests/cli/startup_imports.txt";

// The names of a list: one a line; empty lines and those that start with '#'
// hold none.
std::vector<std::string> readNames(const std::string& path) {
  std::vector<std::string> names;
  std::istringstream lines(ReadFile(path));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') names.push_back(line);
  }
  return names;
}

// Fails once for each name that `found` holds more often than `expected`,
// and once for each it holds less often. Both are sorted.
void expectSameNames(const std::vector<std::string>& found,
                     const std::vector<std::string>& expected, const std::string& more,
                     const std::string& fewer) {
  std::vector<std::string> added, gone;
  std::ranges::set_difference(found, expected, std::back_inserter(added));
  std::ranges::set_difference(expected, found, std::back_inserter(gone));
  for (const std::string& name : added) ADD_FAILURE() << "`" << name << "' " << more;
  for (const std::string& name : gone) ADD_FAILURE() << "`" << name << "' " << fewer;
}

constexpr char kNewImport[] =
    "is imported, and every start binds it. A function that a single lookup never calls "
    "belongs in the late-binding list in src/runtime/late_binding.cpp; one that a lookup or a "
    "signal handler calls, in tests/cli/startup_imports.txt (see HACKING.md).";

// The program's imports, in the builds that are shipped and tested by
// default. A Release build imports the same as RelWithDebInfo (the test
// build adds environ and __environ, which its seams read).
TEST(Startup, ProgramImportsTheListedSymbols) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes add their own imports";
  if (!MARLOWKEST_OPTIMISED) {
    GTEST_SKIP() << "the list is of the optimised builds; this one also imports what the "
                    "optimiser folds away, assertions and unfortified functions";
  }
  const std::vector<std::string> listed = readNames(kImportList);
  EXPECT_TRUE(std::ranges::is_sorted(listed) && std::ranges::adjacent_find(listed) == listed.end())
      << "keep " << kImportList << " sorted, each name once";
  expectSameNames(ElfFile(ProgramPath()).Imports(), listed, kNewImport,
                  "is no longer imported: take it out of tests/cli/startup_imports.txt.");
}

// A lookup binds what the program imports, and nothing late: any function of
// the late-binding list that it called would bind them all. Compared with
// the program's own imports, this holds in every build.
TEST(Startup, LookupBindsItsImportsAndNothingLate) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  ScratchDir dir;
  RunResult r = RunProgram({ProgramPath(), "-d", databaseDir(dir), "-i", "81.2.69.1"},
                           WithEnv({{"LD_DEBUG", "bindings"}}));
  EXPECT_EQ(r.out, "GB\n");
  // "binding file <program> [0] to libc.so.6 [0]: normal symbol `open' [GLIBC_2.2.5]";
  // no version for what dlsym looks up.
  const std::regex binding("binding file " + std::string(ProgramPath()) +
                           R"( \[0\] to \S+ \[0\]: normal symbol `([^']+)'( \[[^\]]+\])?$)");
  std::vector<std::string> bound, late;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, binding)) (m[2].matched ? bound : late).push_back(m[1]);
  }
  ASSERT_FALSE(bound.empty()) << "no bindings found in:\n" << r.err;
  // The first call of any late function binds them all, so which one the
  // lookup called does not show.
  EXPECT_TRUE(late.empty())
      << "a lookup bound the " << late.size() << " functions of the late-binding list in "
      << "src/runtime/late_binding.cpp: it calls one of them, which then belongs in the "
         "imports (out of that list, into tests/cli/startup_imports.txt), or the call off "
         "a lookup's way.";
  // Once the program's own are bound, the loader looks up the C library's
  // allocator in the program's scope to use it in place of its own: those
  // show as bindings of the program too.
  std::vector<std::string> expected = ElfFile(ProgramPath()).Imports();
  expected.insert(expected.end(), {"calloc", "free", "malloc", "realloc"});
  std::ranges::sort(expected);
  std::ranges::sort(bound);
  expectSameNames(bound, expected, "is bound by a lookup, but not imported.",
                  "is imported, but a lookup does not bind it: the program must be linked "
                  "with -z now.");
}

// Nothing in the program's dynamic symbol table is defined there. A symbol it
// exported would take the calls of that name of every library loaded later
// (the update commands' HTTP and TLS libraries), and the definitions of the
// late-binding list are hidden for that reason. The toolchain needs none:
// the C library looks up no symbol of the program (_IO_stdin_used, which
// older ones did, stays in the start files' read-only data).
TEST(Startup, ProgramExportsNothing) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes export their interceptors";
  expectSameNames(ElfFile(ProgramPath()).Exports(), {},
                  "is exported by the program: give it hidden visibility.", "");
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
  if (!MARLOWKEST_OPTIMISED) GTEST_SKIP() << kUnoptimised;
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
