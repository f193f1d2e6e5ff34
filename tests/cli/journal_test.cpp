// Lines for the journal: when systemd connects standard output or error to
// it, failures carry the error priority and verbose lines the info priority.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

// "<device>:<inode>" of `path`, as systemd sets JOURNAL_STREAM.
std::string streamId(const std::string& path) {
  struct stat st;
  // An empty result makes runInto() unset JOURNAL_STREAM, so a file has to exist before its id is
  // taken.
  if (stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(out(), "");
    WriteFile(err(), "");
    mkdir(db().c_str(), 0755);
    WriteFile(db() + "/GeoLite2-Country.mmdb", CountryDatabase({{"81.2.69.0/24", "GB"}}));
  }

  std::string out() const { return scratch_ / "out"; }
  std::string err() const { return scratch_ / "err"; }
  std::string db() const { return scratch_ / "GeoIP"; }

  // Runs the program with its standard output and error appended to the
  // files out() and err(), as the journal's stream would take them; gives
  // the exit status.
  // Standard output goes to `out_file` when given.
  int runInto(const std::vector<std::string>& args, const std::string& journal_stream,
              const std::string& out_file = "", const std::string& input = "") {
    std::vector<std::string> argv = {"/bin/sh", "-c", R"(exec "$@" >>"$OUT" 2>>"$ERR")", "sh",
                                     ProgramPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options = WithEnv({{"OUT", out_file.empty() ? out() : out_file},
                                  {"ERR", err()},
                                  {"LICENSEKEY", std::nullopt},
                                  {"JOURNAL_STREAM", journal_stream}});
    if (journal_stream.empty()) options.env["JOURNAL_STREAM"] = std::nullopt;
    if (!input.empty()) options.input = input;
    return RunProgram(argv, options).status;
  }

  ScratchDir scratch_;
};

TEST_F(JournalTest, FailuresAndVerboseLinesCarryTheirPriorityInTheJournalOnly) {
  const std::string no_key =
      "Error: GeoIP License Key not set.\n"
      "Please see https://github.com/brevond/marlowkest#database-updates\n";
  const std::string missing = "Error: Directory does not exist " + scratch_ / "none" + "\n";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stream;  // what JOURNAL_STREAM names
    int status;
    std::string out;
  };
  // Failures go to standard output, so naming standard error in JOURNAL_STREAM adds no prefix.
  // Where the prefix applies, each line needs its own, since the journal reads a priority line by
  // line; the two-line key failure therefore has "<3>" twice. The answer "GB" stays bare between
  // verbose lines marked "<6>" and the end.
  const std::vector<Case> cases = {
      {"each line of a failure",
       {"-d", db(), "db-update"},
       "out",
       1,
       "<3>Error: GeoIP License Key not set.\n"
       "<3>Please see https://github.com/brevond/marlowkest#database-updates\n"},
      {"a failed lookup", {"-d", scratch_ / "none", "8.8.8.8"}, "out", 1, "<3>" + missing},
      {"verbose lines at info, the answer as it is",
       {"-v", "-i", "-d", db(), "81.2.69.1"},
       "out",
       0,
       "<6>Ip search for: 81.2.69.1\n<6>Opening " + db() + "/GeoLite2-Country.mmdb\nGB\n"},
      {"the journal is standard error, not output", {"-d", db(), "db-update"}, "err", 1, no_key},
      {"another file's device and inode", {"-d", db(), "db-update"}, "other", 1, no_key},
      {"no JOURNAL_STREAM", {"-d", db(), "db-update"}, "", 1, no_key},
      {"a malformed JOURNAL_STREAM", {"-d", db(), "db-update"}, "junk", 1, no_key},
  };
  const std::string other = scratch_ / "other";
  // This file lies in the same directory as out(), so only the inode tells them apart; a match on
  // the device alone would wrongly add prefixes.
  WriteFile(other, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs append, so the previous case's output has to go first.
    WriteFile(out(), "");
    // The "junk" id is the right one plus a letter, say "2049:131x" for "2049:131", so a parser
    // that stops after the digits would be caught.
    std::string stream = c.stream == "out"     ? streamId(out())
                         : c.stream == "err"   ? streamId(err())
                         : c.stream == "other" ? streamId(other)
                         : c.stream == "junk"  ? streamId(out()) + "x"
                                               : "";
    EXPECT_EQ(runInto(c.args, stream), c.status);
    EXPECT_EQ(ReadFile(out()), c.out);
  }
  // The error file is emptied only in SetUp(), so this one check covers the runs of all cases.
  EXPECT_EQ(ReadFile(err()), "");
}

// Each line carries the priority of the stream it goes to, when that stream
// alone is the journal: a line on standard error (the time-stamped line of
// output that could not be written) when standard error is, verbose lines
// and failures on standard output when standard output is.
TEST_F(JournalTest, EachLineCarriesThePriorityOfItsOwnStream) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stream;  // what JOURNAL_STREAM names: "out", "err" or "full"
    bool full;           // standard output is /dev/full
    int status;
    std::string out;  // what reaches out() when it is standard output
    std::string err;  // the priority before the line of the lost output
  };
  const std::vector<Case> cases = {
      {"a lost answer, standard error the journal",
       {"-i", "-d", db(), "81.2.69.1"},
       "err",
       true,
       1,
       "",
       "<3>"},
      {"a lost answer of the filter, standard error the journal",
       {"-i", "-d", db(), "-"},
       "err",
       true,
       1,
       "",
       "<3>"},
      {"a lost answer, standard output the journal",
       {"-i", "-d", db(), "81.2.69.1"},
       "full",
       true,
       1,
       "",
       ""},
      {"a lost answer of the filter, standard output the journal",
       {"-i", "-d", db(), "-"},
       "full",
       true,
       1,
       "",
       ""},
      {"verbose lines, standard error the journal",
       {"-v", "-i", "-d", db(), "81.2.69.1"},
       "err",
       false,
       0,
       "Ip search for: 81.2.69.1\nOpening " + db() + "/GeoLite2-Country.mmdb\nGB\n",
       ""},
      {"a failure, standard error the journal",
       {"-d", scratch_ / "none", "8.8.8.8"},
       "err",
       false,
       1,
       "Error: Directory does not exist " + scratch_ / "none" + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(out(), "");
    WriteFile(err(), "");
    const std::string stream = c.stream == "out"   ? streamId(out())
                               : c.stream == "err" ? streamId(err())
                                                   : streamId("/dev/full");
    EXPECT_EQ(runInto(c.args, stream, c.full ? "/dev/full" : "", "81.2.69.1\n"), c.status);
    EXPECT_EQ(ReadFile(out()), c.out);
    const std::string said = ReadFile(err());
    if (c.full) {
      EXPECT_TRUE(IsLostOutputLine(said, c.err)) << said;
    } else {
      EXPECT_EQ(said, c.err);
    }
  }
}

}  // namespace
}  // namespace marlowkest::testing
