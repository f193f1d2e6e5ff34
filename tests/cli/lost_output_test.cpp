// A run whose standard output cannot take what it writes (a full disk, a
// closed pipe) has failed, whatever else it did: it ends with status 1 and,
// but for a reader that went away, one line on standard error saying why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

// Runs the program with `args`, its standard output the file `out`.
RunResult runInto(const std::string& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$@" > )" + out, "sh", ProgramPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  // The version report's query fails at once, without a network.
  options.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
  options.env["https_proxy"] = "http://127.0.0.1:9";
  options.env["TZ"] = "UTC";
  return RunProgram(argv, options);
}

TEST(LostOutput, EveryKindOfOutputEndsWithStatusOneAndALineOnStandardError) {
  ScratchDir dir;
  WriteFile(dir / "GeoLite2-Country.mmdb",
            CountryDatabase({{"81.2.69.0/24", "GB", "United Kingdom"}}, {.ipv4_mapped = true}));
  const std::string d = dir.path();
  struct Case {
    std::vector<std::string> args;
    int status;  // when the output is taken
  };
  const Case cases[] = {
      {{"-d", d, "81.2.69.142"}, 0},                // the answer
      {{"-d", d, "-i", "-c", "81.2.69.142"}, 0},    // in each form
      {{"-d", d, "10.0.0.1"}, 0},                   // "not found" is an answer too
      {{"-d", d, "-v", "81.2.69.142"}, 0},          // with verbose lines before it
      {{"-d", dir / "missing", "81.2.69.142"}, 1},  // the error line of a failed lookup
      {{"-d", d, "no host.invalid"}, 1},            // and of a name that does not resolve
      {{"-h"}, 0},                                  // the usage text
      {{"-V"}, 0},                                  // the version report
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult taken = runInto("/dev/null", c.args);
    EXPECT_EQ(taken.status, c.status);
    RunResult r = runInto("/dev/full", c.args);
    EXPECT_EQ(r.status, 1);
    // What else went to standard error (the usage's option block) comes
    // first, as it does when the output is taken.
    ASSERT_TRUE(r.err.starts_with(taken.err)) << r.err;
    EXPECT_TRUE(IsLostOutputLine(r.err.substr(taken.err.size()))) << r.err;
  }
}

// A command line that does not parse ends with status 2 whatever became of
// the copy of its error on standard output: no command ran, and standard
// error says what it says when that copy is taken (the error and the option
// block), with no line about the output.
TEST(LostOutput, ASyntaxErrorKeepsItsStatusAndItsStandardError) {
  ScratchDir dir;
  const std::string taken_out = dir / "out";
  struct Case {
    std::vector<std::string> args;
    std::string error;  // its line on both outputs
  };
  const Case cases[] = {
      {{"--bogus", "81.2.69.142"}, "unknown flag: --bogus"},
      {{"-ix", "81.2.69.142"}, "unknown shorthand flag: 'x' in -x"},
      {{"81.2.69.142", "-d"}, "flag needs an argument: 'd' in -d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult taken = runInto(taken_out, c.args);
    EXPECT_EQ(taken.status, 2);
    EXPECT_EQ(ReadFile(taken_out), c.error + "\n");
    ASSERT_TRUE(taken.err.starts_with(c.error + "\nUsage of ")) << taken.err;
    RunResult r = runInto("/dev/full", c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, taken.err);
  }
}

// A reader that went away is no error worth a word, as for the filter: the
// run ends with status 1 where SIGPIPE is ignored, else by the signal.
TEST(LostOutput, AClosedPipeEndsTheRunQuietly) {
  ScratchDir dir;
  WriteFile(dir / "GeoLite2-Country.mmdb",
            CountryDatabase({{"81.2.69.0/24", "GB", "United Kingdom"}}, {.ipv4_mapped = true}));
  // The program's standard output is a pipe whose reader is closed before
  // it starts; SIGPIPE as the caller left it (ignored) or as a shell does.
  const std::string script =
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "p = subprocess.run(sys.argv[2:], stdout=w, stderr=subprocess.PIPE,\n"
      "                   restore_signals=sys.argv[1] == 'default')\n"
      "sys.stdout.write(str(p.returncode) + '\\n' + p.stderr.decode())\n";
  const std::vector<std::string> lookup = {"-d", dir.path(), "81.2.69.142"};
  // The usage's option block goes to standard error, before anything is
  // lost.
  const std::string option_block = runInto("/dev/null", {"-h"}).err;
  struct Case {
    std::string sigpipe;
    std::vector<std::string> args;
    std::string said;  // the status, then standard error
  };
  const Case cases[] = {
      {"ignored", lookup, "1\n"},
      {"ignored", {"-h"}, "1\n" + option_block},
      {"default", lookup, "-13\n"},
      {"default", {"-h"}, "-13\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sigpipe + " " + ::testing::PrintToString(c.args));
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script, c.sigpipe, ProgramPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.out, c.said);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace
}  // namespace marlowkest::testing
