// The command line end to end: the built program's standard output,
// standard error and exit status for each decision of the entry point.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"

namespace marlowkest::testing {
namespace {

// Starts the built program with chosen arguments and compares its exact output, error text and
// exit status. Usage and version runs end with status 0, syntax errors with 2. The usage text is
// split over two streams: usageOut() gives the part for standard output, and this block is the
// part for standard error, which also closes each syntax error. Every run starts from the options
// of offline(), so the program name in the texts is fixed unless a test replaces it or goes
// through a shell.
const std::string kOptionBlock =
    "  -c, --country      return country name\n"
    "  -d, --dir string   database directory or file (default \"/usr/share/GeoIP\")\n"
    "  -h, --help         show help\n"
    "  -i, --iso          return country iso code\n"
    "  -v, --verbose      verbose/debug output\n"
    "  -V, --version      show version number\n";

std::string usageOut(const std::string& program) {
  // "Options:" is followed by an empty line here because the option block goes to the other
  // stream.
  return "Usage: " + program +
         " [-i] [-c] [-d <database directory>] <ipaddress|hostname|db-update|self-update>\n"
         "\n"
         "Marlowkest uses the GeoLite2-Country database to find the Country that an IP address "
         "or hostname originates from.\n"
         "\n"
         "Options:\n"
         "\n"
         "Examples:\n" +
         program + " 8.8.8.8               # Return the country ISO code and name\n" + program +
         " -d ~/GeoIP 8.8.8.8    # Use a different database directory\n" + program +
         " -i 8.8.8.8            # Return just the country ISO code\n" + program +
         " -c 8.8.8.8            # Return just the country name\n" + program +
         " db-update             # Update the GeoLite2-Country database (do not run more than "
         "once a month)\n" +
         program +
         " self-update           # Update the MarlowKest binary with the latest release\n";
}

// The version report asks for releases; a proxy on a closed port makes that
// fail at once, without a network.
RunOptions offline() {
  RunOptions options;
  options.env["HTTPS_PROXY"] = "http://127.0.0.1:9";
  // Both spellings are set because proxy-aware clients differ in which one they read.
  options.env["https_proxy"] = "http://127.0.0.1:9";
  options.argv0 = "marlowkest";
  return options;
}

RunResult run(std::vector<std::string> args) {
  args.insert(args.begin(), ProgramPath());
  return RunProgram(args, offline());
}

TEST(CommandLine, UsageText) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"8.8.8.8", "example.com"},
      {"-h", "8.8.8.8"},
      {"--help", "db-update"},
      {"self-update", "-h"},
      {"--iso", "false", "8.8.8.8"},
      {"-i", "--", "-x", "-y"},
      {"--help=true"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usageOut("marlowkest"));
    EXPECT_EQ(r.err, kOptionBlock);
  }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
  RunOptions options = offline();
  // The name must come back whole: neither cut to its last path component nor quoted for its
  // space.
  options.argv0 = "./bin/odd name";
  RunResult r = RunProgram({ProgramPath()}, options);
  EXPECT_EQ(r.out, usageOut("./bin/odd name"));
}

TEST(CommandLine, UsagePiecesInterleaveInOrderAcrossStreams) {
  ScratchDir dir;
  // Standard output to a file, standard error to a pipe.
  RunResult split =
      RunProgram({"/bin/sh", "-c", "exec \"$0\" > \"$1\"", ProgramPath(), dir / "out"}, offline());
  EXPECT_EQ(split.status, 0);
  EXPECT_EQ(split.err, kOptionBlock);
  // The shell passes the path it execs as the program's name, so the usage shows ProgramPath()
  // instead of "marlowkest".
  std::string expected_out = usageOut(ProgramPath());
  EXPECT_EQ(ReadFile(dir / "out"), expected_out);

  // Both streams into one pipe, as a terminal shows them: the option block
  // stands between "Options:" and the examples.
  RunResult merged = RunProgram({"/bin/sh", "-c", "exec \"$0\" 2>&1", ProgramPath()}, offline());
  // The match starts at the newline of the empty line, so the first part ends with "Options:\n"
  // and the option block lands before that empty line.
  size_t at = expected_out.find("\nExamples:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(merged.out, expected_out.substr(0, at) + kOptionBlock + expected_out.substr(at));
}

TEST(CommandLine, SyntaxErrors) {
  // An error names only the letter that failed: "-ix" accepts "i" and reports "-x". In "-c=%d" the
  // text after "=" is the value, but in "-i=" nothing follows, so "=" itself is taken as an
  // unknown letter. The percent signs must come out literally, which fails if a message is ever
  // used as a format string.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--dir"}, "flag needs an argument: --dir"},
      {{"8.8.8.8", "-d"}, "flag needs an argument: 'd' in -d"},
      {{"-ix", "8.8.8.8"}, "unknown shorthand flag: 'x' in -x"},
      {{"-i=", "8.8.8.8"}, "unknown shorthand flag: '=' in -="},
      {{"--iso=", "8.8.8.8"},
       "invalid argument \"\" for \"-i, --iso\" flag: parse \"\" as a true/false value: invalid "
       "syntax"},
      {{"-V", "--nope"}, "unknown flag: --nope"},
      {{"-h", "--nope=x"}, "unknown flag: --nope"},
      {{"---dir"}, "bad flag syntax: ---dir"},
      {{"-V", "db-update", "-q"}, "unknown shorthand flag: 'q' in -q"},
      {{"--dir=%s", "-c=%d"},
       "invalid argument \"%d\" for \"-c, --country\" flag: parse \"%d\" as a true/false value: "
       "invalid syntax"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(message);
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, message + "\nUsage of marlowkest:\n" + kOptionBlock);
    EXPECT_EQ(r.out, message + "\n");
  }
}

TEST(CommandLine, VersionOptionWinsOverEverythingButSyntaxErrors) {
  // The option counts in any position, inside a group such as "-vV", and ahead of help, commands
  // and surplus arguments.
  const std::vector<std::vector<std::string>> cases = {
      {"-V"},           {"--version"},       {"-V", "8.8.8.8"},
      {"-V", "-h"},     {"db-update", "-V"}, {"-vV", "self-update"},
      {"-V", "a", "b"}, {"--version=True"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0);
    // The failed release query must leave no trace on either stream or in the status. The number
    // is spelled out, so it has to change together with the program's version.
    EXPECT_EQ(r.out, "Version 0.2.3\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace marlowkest::testing
