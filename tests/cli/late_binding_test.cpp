// The C library functions that the program binds at their first call
// (src/runtime/late_binding.cpp): the start check that binds them all, the
// oldest C library they allow, the table they are reached through, and a
// run out of memory while they are bound.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/country_database.h"
#include "support/elf.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

constexpr char kMissingVariable[] = "MARLOWKEST_TEST_MISSING_C_FUNCTION";

std::string databaseDir(const ScratchDir& dir) {
  WriteFile(dir / "GeoLite2-Country.mmdb",
            CountryDatabase({{"81.2.69.0/24", "GB"}}, {.record_size = 28}));
  return dir.path();
}

// MARLOWKEST_START_CHECK=1 binds every late-bound function and ends, before
// the arguments are read; any other value leaves the run as it is. The test
// build can be told to find one name missing, as an older C library would;
// one that is only optional is then answered by the program's stand-in.
TEST(StartCheck, BindsEveryFunctionAndSaysWhichIsMissing) {
  struct Case {
    const char* program;
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {ProgramPath(), {{"MARLOWKEST_START_CHECK", "1"}}, {"--no-such-option"}, 0, ""},
      {ProgramPath(), {{"MARLOWKEST_START_CHECK", "1"}}, {"-d", "/nonexistent", "8.8.8.8"}, 0, ""},
      {TestBuildPath(), {{"MARLOWKEST_START_CHECK", "1"}}, {}, 0, ""},
      {TestBuildPath(),
       {{"MARLOWKEST_START_CHECK", "1"}, {kMissingVariable, "getaddrinfo"}},
       {"8.8.8.8"},
       1,
       "marlowkest: the C library has no getaddrinfo\n"},
      {TestBuildPath(),
       {{"MARLOWKEST_START_CHECK", "1"}, {kMissingVariable, "unlink"}},
       {},
       1,
       "marlowkest: the C library has no unlink\n"},
      {TestBuildPath(),
       {{"MARLOWKEST_START_CHECK", "1"}, {kMissingVariable, "_dl_find_object"}},
       {},
       0,
       ""},
      // Not asked for: the run goes on as usual (a syntax error here).
      {ProgramPath(), {{"MARLOWKEST_START_CHECK", "0"}}, {"--no-such-option"}, 2, ""},
      {ProgramPath(), {{"MARLOWKEST_START_CHECK", "11"}}, {"--no-such-option"}, 2, ""},
      {ProgramPath(), {{"MARLOWKEST_START_CHECK", ""}}, {"--no-such-option"}, 2, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {c.program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(argv) + " " + ::testing::PrintToString(c.env));
    RunResult r = RunProgram(argv, WithEnv(c.env));
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 2) continue;  // the usage text is the option tests' to check
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// A run that calls a late-bound function which the C library lacks ends
// with the same line.
TEST(StartCheck, AMissingFunctionEndsTheRunThatCallsIt) {
  ScratchDir dir;
  RunResult r = RunProgram({TestBuildPath(), "-d", databaseDir(dir), "-"},
                           WithEnv({{kMissingVariable, "read"}}));
  EXPECT_EQ(r.err, "marlowkest: the C library has no read\n");
  EXPECT_EQ(r.status, 128 + SIGABRT);
}

// "GLIBC_2.2.5" -> {2, 2, 5}; nothing for a version that is not a release
// ("GLIBC_PRIVATE", "GLIBC_ABI_DT_RELR").
std::optional<std::vector<int>> releaseNumbers(const std::string& version) {
  static const std::regex release(R"(GLIBC_(\d+(\.\d+)*))");
  std::smatch m;
  if (!std::regex_match(version, m, release)) return std::nullopt;
  std::vector<int> numbers;
  std::istringstream parts(m[1]);
  for (std::string part; std::getline(parts, part, '.');) numbers.push_back(std::stoi(part));
  return numbers;
}

// Every C library version that the program needs, whether the loader checks
// it (the version needs of the file) or not (the functions bound late, each
// at the default version of its name in the C library it is bound from),
// is at most the floor that the package's Depends names, unless the program
// runs without it: a call of a newer function fails here when it is written,
// not on an older system.
TEST(CLibraryFloor, NothingNewerIsImportedOrBoundLate) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  const std::vector<int> floor =
      *releaseNumbers(std::string("GLIBC_") + MARLOWKEST_C_LIBRARY_FLOOR);
  std::string highest_version = "GLIBC_2.0";
  std::vector<int> highest = {2, 0};
  std::string highest_by;
  auto check = [&](const std::string& version, const std::string& by) {
    const std::optional<std::vector<int>> numbers = releaseNumbers(version);
    EXPECT_TRUE(numbers && *numbers <= floor)
        << by << " needs " << version << ", newer than the C library "
        << MARLOWKEST_C_LIBRARY_FLOOR;
    if (numbers && *numbers > highest) {
      highest = *numbers;
      highest_version = version;
      highest_by = by;
    }
  };

  for (const ElfFile::VersionNeed& need : ElfFile(ProgramPath()).VersionNeeds()) {
    std::string by = need.file + ":";
    for (const std::string& symbol : need.symbols) by += " " + symbol;
    check(need.version, "the import of " + by);
  }

  // The start check binds every late function; the loader shows each
  // binding, with no version for the ones that dlsym looks up.
  RunResult r = RunProgram({ProgramPath()},
                           WithEnv({{"MARLOWKEST_START_CHECK", "1"}, {"LD_DEBUG", "bindings"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::regex binding("binding file " + std::string(ProgramPath()) +
                           R"( \[0\] to (\S+) \[0\]: normal symbol `([^']+)'$)");
  std::map<std::string, std::map<std::string, std::string>> defaults;  // by library
  int late = 0;
  std::istringstream lines(r.err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, binding)) continue;
    const std::string library = m[1];
    const std::string name = m[2];
    if (!defaults.contains(library)) defaults[library] = ElfFile(library).DefaultVersions();
    const auto version = defaults[library].find(name);
    if (version == defaults[library].end()) {
      ADD_FAILURE() << name << " has no default version in " << library;
      continue;
    }
    ++late;
    // A newer function that the program can do without has a stand-in of
    // its own, which the test build uses when told the function is missing.
    const std::optional<std::vector<int>> numbers = releaseNumbers(version->second);
    if (numbers && *numbers > floor &&
        RunProgram({TestBuildPath()},
                   WithEnv({{"MARLOWKEST_START_CHECK", "1"}, {kMissingVariable, name}}))
                .status == 0) {
      continue;
    }
    check(version->second, "the late binding of " + name + " (" + library + ")");
  }
  EXPECT_GE(late, 10) << "no late bindings found in:\n" << r.err;
  std::cout << "highest C library version needed: " << highest_version << ", by " << highest_by
            << " (" << late << " functions bound late)\n";
}

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string permissions;
  std::uint64_t offset = 0;
  std::string path;
};

std::vector<Mapping> mappings(pid_t pid) {
  std::vector<Mapping> result;
  std::istringstream lines(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Mapping m;
    std::string range, device, inode;
    fields >> range >> m.permissions >> std::hex >> m.offset >> device >> inode;
    std::getline(fields >> std::ws, m.path);
    const std::size_t dash = range.find('-');
    m.start = std::stoull(range.substr(0, dash), nullptr, 16);
    m.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    result.push_back(m);
  }
  return result;
}

// The table of late-bound functions is read-only once the first of them is
// called, and nothing writable holds its address, so that no stray write
// can send their calls elsewhere.
TEST(LateBinding, TheTableIsReadOnlyOnceBoundAndNothingWritableLeadsToIt) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes are linked into this build";
  const std::optional<std::uint64_t> offset =
      ElfFile(ProgramPath()).SymbolValue("_ZN12_GLOBAL__N_114late_functionsE");
  ASSERT_TRUE(offset) << "no symbol of the table in " << ProgramPath();
  ScratchDir dir;
  RunOptions options;
  options.input_pipe = true;
  // The filter reads its input through the late-bound read, and answers
  // each line before it waits for the next.
  ChildProcess filter({ProgramPath(), "-d", databaseDir(dir), "-"}, options);
  filter.WriteInput("81.2.69.1\n");
  ASSERT_TRUE(filter.WaitForOutput("GB", 10000));

  const std::vector<Mapping> maps = mappings(filter.pid());
  const std::string program = std::filesystem::canonical(ProgramPath());
  std::uintptr_t table = 0;
  for (const Mapping& m : maps) {
    if (m.path == program && m.offset == 0) {
      table = m.start + *offset;
      break;
    }
  }
  ASSERT_NE(table, 0u) << "the program is not in its own mappings";
  constexpr std::uintptr_t kTableSize = 4096;
  bool found = false;
  for (const Mapping& m : maps) {
    if (table >= m.start && table < m.end) {
      found = true;
      EXPECT_EQ(m.permissions, "r--p") << m.path;
      EXPECT_LE(table + kTableSize, m.end);
    }
  }
  EXPECT_TRUE(found) << "the table's page is not mapped";

  // No writable memory of the process, the stacks aside, holds an address
  // inside the table.
  const int mem = open(("/proc/" + std::to_string(filter.pid()) + "/mem").c_str(), O_RDONLY);
  ASSERT_GE(mem, 0);
  for (const Mapping& m : maps) {
    if (m.permissions.find('w') == std::string::npos || m.path == "[stack]") continue;
    std::vector<std::uintptr_t> words((m.end - m.start) / sizeof(std::uintptr_t));
    const ssize_t got =
        pread(mem, words.data(), words.size() * sizeof words[0], static_cast<off_t>(m.start));
    EXPECT_EQ(got, static_cast<ssize_t>(words.size() * sizeof words[0])) << m.path;
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_FALSE(words[i] >= table && words[i] < table + kTableSize)
          << "a pointer into the table at " << std::hex << m.start + i * sizeof words[0] << " ("
          << m.path << ")";
    }
  }
  close(mem);
  filter.CloseInput();
  EXPECT_EQ(filter.Wait().status, 0);
}

// A run whose address space ends just where it starts, or a little later,
// while it binds its functions or afterwards, ends its answers with the
// filter's error line and status 1, never with an abort. So does the test build with a C
// library that lacks _dl_find_object, whose unwinder then asks the
// program's stand-in for the frames of the exception.
TEST(LateBinding, ARunOutOfAddressSpaceEndsCleanly) {
  if (MARLOWKEST_SANITIZED) GTEST_SKIP() << "sanitizer runtimes reserve their own address space";
  ScratchDir dir;
  const std::string db_dir = databaseDir(dir);
  const std::string input = "81.2.69.1\n192.0.2.1\n";
  struct Case {
    const char* program;
    std::map<std::string, std::optional<std::string>> env;
  };
  const Case cases[] = {
      {ProgramPath(), {}},
      {TestBuildPath(), {}},
      {TestBuildPath(), {{kMissingVariable, "_dl_find_object"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + ::testing::PrintToString(c.env));
    RunOptions options = WithEnv(c.env);
    options.input = input;
    const RunResult full = RunProgram({c.program, "-d", db_dir, "-"}, options);
    ASSERT_EQ(full.status, 0) << full.err;
    auto run = [&](long kib) {
      return RunProgram({"/bin/sh", "-c", "ulimit -v \"$0\" && exec \"$@\"", std::to_string(kib),
                         c.program, "-d", db_dir, "-"},
                        options);
    };
    // Below some limit the program does not start: the kernel or the loader
    // cannot map it.
    // (The loader ends with status 127, which the program never uses.)
    auto started = [](const RunResult& r) { return r.status != 128 + SIGSEGV && r.status != 127; };
    long low = 256, high = 1 << 20;  // KiB
    ASSERT_TRUE(started(run(high)));
    while (high - low > 4) {
      const long middle = (low + high) / 2;
      (started(run(middle)) ? high : low) = middle;
    }
    // Each page above that, then larger steps, up to the limit at which the
    // whole input is answered.
    bool answered = false;
    for (long kib = high; kib < (1 << 20) && !answered; kib += kib < high + 512 ? 4 : 64) {
      SCOPED_TRACE("ulimit -v " + std::to_string(kib));
      const RunResult r = run(kib);
      if (r.status == 127) continue;  // the loader found too little, as it may near the edge
      if (r.status == 0) {
        EXPECT_EQ(r.out, full.out);
        answered = true;
      } else {
        // The filter ends its answers with the error line.
        constexpr std::string_view kError = "Error: cannot allocate memory\n";
        ASSERT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.ends_with(kError) &&
                    full.out.starts_with(r.out.substr(0, r.out.size() - kError.size())))
            << r.out;
      }
    }
    EXPECT_TRUE(answered);
  }
}

}  // namespace
}  // namespace marlowkest::testing
