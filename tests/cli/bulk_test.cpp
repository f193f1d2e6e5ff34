// `marlowkest -`, the filter of standard input, end to end: each output line
// against what the single lookup prints for that line's text, and the
// filter's own behaviour (status, coprocess use, a closed pipe, memory,
// parallel runs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mmdb/country_trie.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

std::string countryDatabase(int ip_version = 6) {
  std::vector<CountryRow> rows = {
      {"81.2.69.0/24", "GB", "United Kingdom"},
      {"2.0.0.0/24", "DE"},
      {.network = "3.0.0.0/24", .iso_code = "US", .anonymous_proxy = true},
      {"127.0.0.0/8", "LO", "Loopback"},
  };
  if (ip_version == 6) rows.push_back({"2001:db8::/32", "JP", "Japan"});
  return CountryDatabase(rows, {.ip_version = ip_version, .ipv4_mapped = ip_version == 6});
}

RunOptions withInput(std::string input) {
  RunOptions options;
  options.input = std::move(input);
  return options;
}

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class BulkTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(db(), countryDatabase()); }
  std::string db() const { return dir_ / "GeoLite2-Country.mmdb"; }
  std::vector<std::string> program(const std::vector<std::string>& options) const {
    return with(with({ProgramPath(), "-d", dir_.path()}, options), {"-"});
  }
  // What the single lookup of `text` prints.
  std::string single(const std::vector<std::string>& options, const std::string& text) const {
    return RunProgram(with(with({ProgramPath(), "-d", dir_.path()}, options), {"--", text})).out;
  }

  // The filter answering codes, from a pipe that the test writes as it goes.
  std::unique_ptr<ChildProcess> coprocess() const {
    RunOptions options;
    options.input_pipe = true;
    return std::make_unique<ChildProcess>(program({"-i"}), options);
  }

  ScratchDir dir_;
};

// Lines of every kind; `answer` is the expected output for texts the single
// lookup cannot be asked (an empty string: ask it).
struct Line {
  std::string line;  // as written, without its line feed
  std::string text;  // what the single lookup is asked
  std::string answer;
};

const std::vector<Line>& mixedLines() {
  static const std::vector<Line> lines = {
      {"81.2.69.142", "81.2.69.142", ""},
      {"2001:db8::1", "2001:db8::1", ""},
      {"::ffff:81.2.69.142", "::ffff:81.2.69.142", ""},
      {"10.0.0.1", "10.0.0.1", ""},          // not found
      {"2001:db9::1", "2001:db9::1", ""},    // not found, IPv6
      {"3.0.0.1", "3.0.0.1", ""},            // an anonymous proxy
      {"2.0.0.1", "2.0.0.1", ""},            // no English name
      {"", "", "\n"},                        // blank: an empty line
      {" \t ", "", "\n"},                    // blanks only
      {"81.2.69.142\r", "81.2.69.142", ""},  // a CRLF line end
      {"  2001:db8::1\t ", "2001:db8::1", ""},
      {" 81.2.69.142 \r", "81.2.69.142", ""},
      {"81.2.69.142\r\r", "81.2.69.142\r", ""},  // only one CR is a line end
      {"fe80::1%eth0", "fe80::1%eth0", ""},      // a zone
      {"1.2.3", "1.2.3", ""},                    // bad literals: names no host has
      {"256.1.1.1", "256.1.1.1", ""},
      {"081.2.69.142", "081.2.69.142", ""},
      {"nosuchhost.invalid", "nosuchhost.invalid", ""},
      {"localhost", "localhost", ""},
      {"localhost", "localhost", ""},  // again, from the cache
      {"x\x1b[31my", "x\x1b[31my", ""},
      {"81.2.69.142 x", "81.2.69.142 x", ""},
      {"-", "", "Error: lookup -: no such host\n"},  // no second filter
      {"-i", "-i", ""},
      // A command word is a name on a line, never a command.
      {"db-update", "", "Error: lookup db-update: no such host\n"},
      {std::string(1024, 'a'), std::string(1024, 'a'), ""},
      {std::string(1025, 'a'), "", "Error: line longer than 1024 bytes\n"},
      {std::string(1024, 'a') + "\r", "", "Error: line longer than 1024 bytes\n"},
      {std::string(100000, 'b'), "", "Error: line longer than 1024 bytes\n"},
      {std::string("81.2.69.142\0", 12), "", "Error: line holds a NUL byte\n"},
      {std::string("\0", 1), "", "Error: line holds a NUL byte\n"},
      {"81.2.69.142", "81.2.69.142", ""},
  };
  return lines;
}

std::string inputOf(const std::vector<Line>& lines) {
  std::string input;
  for (const Line& l : lines) input += l.line + "\n";
  return input;
}

TEST_F(BulkTest, EachLineAnswersAsTheSingleLookupOfItsText) {
  const std::vector<Line>& lines = mixedLines();
  const std::vector<std::vector<std::string>> forms = {{}, {"-i"}, {"-c"}, {"-ic"}, {"-v"}};
  for (const auto& form : forms) {
    SCOPED_TRACE(::testing::PrintToString(form));
    const bool verbose = form == std::vector<std::string>{"-v"};
    const std::string opening = "Opening " + db() + "\n";
    std::string expected = verbose ? opening : "";
    for (const Line& l : lines) {
      if (!l.answer.empty()) {
        expected += l.answer;
        continue;
      }
      std::string answer = single(form, l.text);
      // The single lookup opens the database after the search line; the
      // filter did so once, before the first line.
      if (verbose && answer.find(opening) != std::string::npos) {
        answer.erase(answer.find(opening), opening.size());
      }
      ASSERT_FALSE(answer.empty()) << l.text;
      expected += answer;
    }
    RunResult r = RunProgram(program(form), withInput(inputOf(lines)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);  // some lines failed
    // Line for line, so that a difference shows where it is.
    std::vector<std::string> got_lines, expected_lines;
    for (auto [text, into] : {std::pair{&r.out, &got_lines}, {&expected, &expected_lines}}) {
      for (std::size_t at = 0; at < text->size();) {
        const std::size_t end = text->find('\n', at);
        into->push_back(text->substr(at, end - at));
        at = end == std::string::npos ? text->size() : end + 1;
      }
    }
    EXPECT_EQ(got_lines, expected_lines);
    EXPECT_EQ(r.out, expected);
  }
}

TEST_F(BulkTest, ExitStatus) {
  struct Case {
    std::string input;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"", "", 0},
      {"81.2.69.142\n10.0.0.1\n\n", "GB\n\n\n", 0},  // not found is an answer
      {"81.2.69.142", "GB\n", 0},                    // the last line needs no line feed
      {"81.2.69.142\n\n", "GB\n\n", 0},
      {"1.2.3\n81.2.69.142\n", "Error: lookup 1.2.3: no such host\nGB\n", 1},
      {"81.2.69.142\n" + std::string(5000, 'x'), "GB\nError: line longer than 1024 bytes\n", 1},
      {std::string("a\0b", 3), "Error: line holds a NUL byte\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input.substr(0, 40)));
    RunResult r = RunProgram(program({"-i"}), withInput(c.input));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
  }
  // Every check of the single lookup applies to each line.
  WriteFile(dir_ / "v4.mmdb", countryDatabase(4));
  RunResult r = RunProgram({ProgramPath(), "-i", "-d", dir_ / "v4.mmdb", "-"},
                           withInput("81.2.69.142\n2001:db8::1\n::ffff:81.2.69.142\n"));
  EXPECT_EQ(r.out,
            "GB\nError: error looking up '2001:db8::1': you attempted to look up an IPv6 address "
            "in an IPv4-only database\nGB\n");
  EXPECT_EQ(r.status, 1);
}

// Each distinct record is decoded once and its answer kept, up to a limit:
// more records than that, met in a mixed order and again, still answer as
// their own.
TEST_F(BulkTest, ManyDistinctRecords) {
  std::vector<CountryRow> rows;
  std::vector<std::string> codes;
  for (int i = 0; i < 6000; ++i) {
    const std::string code = {static_cast<char>('A' + i / 676),
                              static_cast<char>('A' + i / 26 % 26),
                              static_cast<char>('A' + i % 26)};
    codes.push_back(code);
    rows.push_back({"10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24", code,
                    "Land " + code});
  }
  WriteFile(dir_ / "many.mmdb", CountryDatabase(rows, {.ip_version = 4, .record_size = 28}));
  std::string input, expected;
  for (int round = 0; round < 2; ++round) {
    for (int k = 0; k < 6000; ++k) {
      const int i = (k * 2671 + round * 13) % 6000;  // every record, in a mixed order
      input += "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".7\n";
      expected += codes[static_cast<std::size_t>(i)] + ", Land " +
                  codes[static_cast<std::size_t>(i)] + "\n";
    }
  }
  RunResult r = RunProgram({ProgramPath(), "-ic", "-d", dir_ / "many.mmdb", "-"}, withInput(input));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == expected) << "the answers differ";
}

// The database opens before anything is read; when it cannot, the single
// lookup's error is the only line and standard input stays unread.
TEST_F(BulkTest, DatabaseThatDoesNotOpenEndsTheRunBeforeReading) {
  WriteFile(dir_ / "text.mmdb", "not a database\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"-d", dir_ / "missing", "-"}, "Error: Directory does not exist " + dir_ / "missing" + "\n"},
      {{"-v", "-d", dir_ / "text.mmdb", "-"},
       "Opening " + dir_ / "text.mmdb" +
           "\nError: error opening database: invalid MaxMind DB file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunOptions options;
    options.input = "81.2.69.142\n";
    options.input_pipe = true;  // open: a read would wait
    ChildProcess child(with({ProgramPath()}, c.args), options);
    RunResult r = child.Wait();
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(child.UnreadInput(), 12);
  }
}

TEST_F(BulkTest, ReadErrorEndsTheRunAfterItsLines) {
  RunOptions options;
  options.input_file = dir_.path();  // a directory: reading it fails
  RunResult r = RunProgram(program({"-i"}), options);
  EXPECT_EQ(r.out, "Error: read standard input: is a directory\n");
  EXPECT_EQ(r.status, 1);
}

// A program that writes one line and waits gets its answer at once.
TEST_F(BulkTest, AnswersAsACoprocess) {
  auto child = coprocess();
  child->WriteInput("81.2.69.142\n");
  ASSERT_TRUE(child->WaitForOutput("GB\n", 10000));
  child->WriteInput("2001:db8::1\n\n3.0.0.1\n");
  ASSERT_TRUE(child->WaitForOutput("GB\nJP\n\nA1\n", 10000));
  // A line without its line feed waits for it, or for the end.
  child->WriteInput("2001:db8::2");
  child->CloseInput();
  RunResult r = child->Wait();
  EXPECT_EQ(r.out, "GB\nJP\n\nA1\nJP\n");
  EXPECT_EQ(r.status, 0);
}

// `marlowkest - < big | head -1`: the filter ends without a word when its
// reader goes away, killed by SIGPIPE as filters are, or with status 1
// where SIGPIPE is ignored.
TEST_F(BulkTest, EndsQuietlyWhenTheReaderGoesAway) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "81.2.69.142\n";
  const std::string input = dir_ / "big";
  WriteFile(input, big);
  struct Case {
    std::string script;
    std::string out;
  };
  const Case cases[] = {
      {R"("$@" < "$0" | head -n 1; echo "status ${PIPESTATUS[0]}")", "GB\nstatus 141\n"},
      {R"(trap "" PIPE; "$@" < "$0" | head -n 1; echo "status ${PIPESTATUS[0]}")",
       "GB\nstatus 1\n"},
      // An endless input: only the closed pipe ends the run.
      {R"(yes 81.2.69.142 2>/dev/null | timeout 60 "$@" | head -n 1; echo "status ${PIPESTATUS[1]}")",
       "GB\nstatus 141\n"},
      {R"(trap "" PIPE; yes 81.2.69.142 2>/dev/null | timeout 60 "$@" | head -n 1;)"
       R"( echo "status ${PIPESTATUS[1]}")",
       "GB\nstatus 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    RunResult r = RunProgram(with({"/bin/bash", "-c", c.script, input}, program({"-i"})));
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(BulkTest, OtherWriteErrorsAreReported) {
  RunResult r =
      RunProgram(with({"/bin/sh", "-c", R"(exec "$@" > /dev/full)", "sh"}, program({"-i"})),
                 withInput("81.2.69.142\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(" write standard output: no space left on device\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.status, 1);
}

// A line is never held whole: an endless one is skipped in bounded memory
// and the line after it answered.
TEST_F(BulkTest, EndlessLineIsSkippedInBoundedMemory) {
  if (MARLOWKEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizers need far more address space than the limit";
  }
  // 200 MB in one line, under an address-space limit of 64 MB.
  RunResult r =
      RunProgram(with({"/bin/bash", "-c",
                       R"((head -c 200000000 /dev/zero | tr '\0' a; echo; echo 81.2.69.142) |)"
                       R"( (ulimit -v 65536 && exec "$@"))",
                       "bash"},
                      program({"-i"})));
  EXPECT_EQ(r.out, "Error: line longer than 1024 bytes\nGB\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// Short of memory, the filter goes without its prefix tables, which only
// make it faster (they take over 1.25 MiB), and gives the same answers;
// where memory is too short even for that, it ends with one error line.
// It never aborts.
TEST_F(BulkTest, AnswersWhenMemoryIsShort) {
  if (MARLOWKEST_SANITIZED) {
    GTEST_SKIP() << "the sanitizers need far more address space than the limits";
  }
  const std::string input = "81.2.69.142\n2001:db8::1\n10.0.0.1\n3.0.0.1\nlocalhost\n";
  const RunResult unlimited = RunProgram(program({}), withInput(input));
  ASSERT_EQ(unlimited.status, 0) << unlimited.out;
  auto underLimit = [&](int kib, const std::vector<std::string>& argv) {
    return RunProgram(
        with({"/bin/bash", "-c", "ulimit -v " + std::to_string(kib) + R"( && exec "$@")", "bash"},
             argv),
        withInput(input));
  };
  // The smallest limit, to 16 KiB, under which the single lookup answers.
  const std::vector<std::string> single = {ProgramPath(), "-d", dir_.path(), "81.2.69.142"};
  int low = 0;
  int high = 1 << 20;
  ASSERT_EQ(underLimit(high, single).status, 0);
  while (high - low > 16) {
    const int middle = (low + high) / 2;
    (underLimit(middle, single).status == 0 ? high : low) = middle;
  }
  // From there up, in steps of 64 KiB: with one MiB more than the single
  // lookup, the filter has room for its buffers and caches but not for the
  // tables as well.
  for (int kib = high; kib <= high + 3072; kib += 64) {
    SCOPED_TRACE("ulimit -v " + std::to_string(kib) + " (the single lookup answers from " +
                 std::to_string(high) + ")");
    const RunResult r = underLimit(kib, program({}));
    EXPECT_EQ(r.err, "");
    if (kib >= high + 1024 || r.status == 0) {
      EXPECT_EQ(r.out, unlimited.out);
      EXPECT_EQ(r.status, 0);
    } else {
      // The answers of the lines before, then the error line.
      const std::string error = "Error: cannot allocate memory\n";
      ASSERT_TRUE(r.out.ends_with(error)) << r.out;
      const std::string answered = r.out.substr(0, r.out.size() - error.size());
      EXPECT_TRUE(unlimited.out.starts_with(answered)) << r.out;
      EXPECT_TRUE(answered.empty() || answered.ends_with("\n")) << r.out;
      EXPECT_EQ(r.status, 1);
    }
  }
}

// A name that repeats costs one query: the resolver reads /etc/hosts once
// for it, failed or not.
TEST_F(BulkTest, RepeatedNamesAreResolvedOnce) {
  std::string strace = RunProgram({"/bin/sh", "-c", "command -v strace"}).out;
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  strace.pop_back();
  auto hostsReads = [&](const std::string& input) {
    const std::string trace = dir_ / "trace";
    RunResult r =
        RunProgram(with({strace, "-f", "-qq", "-e", "trace=openat", "-o", trace}, program({"-i"})),
                   withInput(input));
    int reads = 0;
    const std::string log = ReadFile(trace);
    for (std::size_t at = 0; (at = log.find("\"/etc/hosts\"", at)) != std::string::npos; ++at) {
      ++reads;
    }
    return reads;
  };
  for (const std::string name : {"localhost", "nosuchhost.invalid"}) {
    SCOPED_TRACE(name);
    std::string many;
    for (int i = 0; i < 20; ++i) many += name + "\n81.2.69.142\n";
    const int once = hostsReads(name + "\n");
    if (once == 0) GTEST_SKIP() << "the resolver here does not read /etc/hosts";
    EXPECT_EQ(hostsReads(many), once);
  }
}

// db-update installs a new database by renaming it over the old one: a run
// keeps answering from the database it opened, and the next run reads the
// new one.
TEST_F(BulkTest, DatabaseReplacedDuringTheRun) {
  auto child = coprocess();
  child->WriteInput("81.2.69.142\n");
  ASSERT_TRUE(child->WaitForOutput("GB\n", 10000));
  WriteFile(dir_ / "new.mmdb", CountryDatabase({{"81.2.69.0/24", "NZ", "New Zealand"}}));
  ASSERT_EQ(rename((dir_ / "new.mmdb").c_str(), db().c_str()), 0);
  child->WriteInput("81.2.69.142\n");
  ASSERT_TRUE(child->WaitForOutput("GB\nGB\n", 10000));
  child->CloseInput();
  EXPECT_EQ(child->Wait().status, 0);
  EXPECT_EQ(RunProgram(program({"-i"}), withInput("81.2.69.142\n")).out, "NZ\n");
}

// Another program truncating the database under the run ends it with the
// single lookup's message. The answers written before stay, and so do
// those still buffered: all but those of the batch of lines being looked
// up (at most 32 lines) when the fault came.
TEST_F(BulkTest, DatabaseTruncatedUnderTheRun) {
  auto child = coprocess();
  child->WriteInput("81.2.69.142\n");
  ASSERT_TRUE(child->WaitForOutput("GB\n", 10000));
  ASSERT_EQ(truncate(db().c_str(), 0), 0);
  // 10.0.0.1 is answered from what the run holds; 81.2.69.142 reads the
  // file. All of it comes in one read.
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "10.0.0.1\n";
  child->WriteInput(lines + "81.2.69.142\n2001:db8::1\n");
  RunResult r = child->Wait();
  const std::string error =
      "Error: read " + db() + ": the file was truncated or could not be read while in use\n";
  ASSERT_GE(r.out.size(), 3 + error.size());
  EXPECT_EQ(r.out.substr(0, 3), "GB\n");
  EXPECT_EQ(r.out.substr(r.out.size() - error.size()), error);
  const std::string between = r.out.substr(3, r.out.size() - 3 - error.size());
  EXPECT_EQ(between, std::string(between.size(), '\n'));
  EXPECT_GE(between.size(), 40u - 32u);
  EXPECT_EQ(r.status, 1);
}

// GNU parallel's --pipe -k splits the input into blocks, runs one filter per
// block and keeps the output in input order: the same lines as one filter.
TEST_F(BulkTest, ParallelPipeGivesTheSameOutput) {
  std::string parallel = RunProgram({"/bin/sh", "-c", "command -v parallel"}).out;
  if (parallel.empty()) {
    GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel, scripts/setup)";
  }
  parallel.pop_back();
  std::string input;
  const char* addresses[] = {"81.2.69.142", "2001:db8::1", "10.0.0.1", "3.0.0.1", "",
                             "1.2.3",       "2.0.0.1",     "127.0.0.1"};
  for (int i = 0; i < 4000; ++i) {
    input += addresses[i % std::size(addresses)];
    input += i % 7 == 0 ? "\r\n" : "\n";
  }
  RunResult one = RunProgram(program({"-ic"}), withInput(input));
  ASSERT_EQ(one.status, 1);
  RunOptions options = withInput(input);
  options.env["HOME"] = dir_.path();  // parallel keeps its files there
  RunResult many = RunProgram(
      with({parallel, "--will-cite", "--pipe", "-k", "--block", "2k", "-j", "4"}, program({"-ic"})),
      options);
  EXPECT_EQ(many.err, "");
  EXPECT_NE(many.status, 0);  // the number of runs that had a line fail
  EXPECT_EQ(many.out, one.out);
  EXPECT_EQ(std::count(many.out.begin(), many.out.end(), '\n'), 4000);
}

// taskset(1) of util-linux, which Debian always installs.
constexpr const char* kTaskset = "/usr/bin/taskset";

// How many CPUs this test may run on: the filter runs on as many threads.
int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

// The first CPUs this test may use, for taskset -c: "0", "0,3", ...
std::string firstCpus(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::string list;
  for (int cpu = 0; cpu < CPU_SETSIZE && count > 0; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    --count;
  }
  return list;
}

// A line that is answered at once (never asked of a resolver) with an
// error line no other line gives.
std::string markerLine(int n) { return "0x7f." + std::to_string(n); }
std::string markerAnswer(int n) { return "Error: lookup " + markerLine(n) + ": no such host\n"; }

// The same input, large and of every kind of line, host names included,
// on one CPU and on all the test may use: the same bytes, the same status.
TEST_F(BulkTest, AllCpusWriteWhatOneWrites) {
  if (usableCpus() < 2) GTEST_SKIP() << "one CPU: the filter runs on one thread";
  std::string input;
  const std::vector<Line>& lines = mixedLines();
  for (int i = 0; i < 40000; ++i) {
    const std::string& line = lines[static_cast<std::size_t>(i) % lines.size()].line;
    // The longest lines of the table only now and then.
    input += i % 11 == 0 ? "localhost" : line.size() < 2000 || i % 1000 < 40 ? line : "";
    input += "\n";
  }
  const std::string file = dir_ / "mixed";
  WriteFile(file, input);
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{"-ic"}, std::vector<std::string>{"-v"}}) {
    SCOPED_TRACE(::testing::PrintToString(form));
    RunOptions options;
    options.input_file = file;
    RunResult one = RunProgram(with({kTaskset, "-c", firstCpus(1)}, program(form)), options);
    RunResult all = RunProgram(program(form), options);
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(all.status, 1);
    EXPECT_EQ(all.err, "");
    EXPECT_GE(std::count(one.out.begin(), one.out.end(), '\n'), 40000);
    EXPECT_TRUE(all.out == one.out) << "the outputs differ";
  }
}

// The thread count follows the CPUs the process may run on: under taskset
// -c with one CPU a busy input is answered by the main thread alone, with
// two by it and two workers. (Counted in /proc while the filter waits for
// more input.)
TEST_F(BulkTest, ThreadsFollowTheCpusItMayRunOn) {
  std::string busy;
  for (int i = 0; i < 30000; ++i) busy += "81.2.69.142\n";
  busy += markerLine(1) + "\n";
  auto threadsOn = [&](int cpus) {
    RunOptions options;
    options.input_pipe = true;
    ChildProcess child(with({kTaskset, "-c", firstCpus(cpus)}, program({"-i"})), options);
    child.WriteInput(busy);
    EXPECT_TRUE(child.WaitForOutput(markerAnswer(1), 20000));
    const std::size_t threads = ListDir("/proc/" + std::to_string(child.pid()) + "/task").size();
    child.CloseInput();
    EXPECT_EQ(child.Wait().status, 1);
    return threads;
  };
  // ThreadSanitizer starts its own thread along with the first other one.
  const std::size_t sanitizer = MARLOWKEST_SANITIZED ? 1 : 0;
  EXPECT_EQ(threadsOn(1), 1u);
  if (usableCpus() >= 2) {
    const std::size_t two = threadsOn(2);
    EXPECT_GE(two, 3u);
    EXPECT_LE(two, 3u + sanitizer);
  }
}

// After a busy stretch (answered on all threads) the input pauses: what
// came is answered at once, without waiting for a chunk to fill.
TEST_F(BulkTest, AnswersAsACoprocessAfterABusyStretch) {
  auto child = coprocess();
  std::string busy;
  for (int i = 0; i < 30000; ++i) busy += i % 2 == 0 ? "81.2.69.142\n" : "2001:db8::1\n";
  child->WriteInput(busy + markerLine(1) + "\n");
  ASSERT_TRUE(child->WaitForOutput(markerAnswer(1), 20000));
  for (int n = 2; n < 6; ++n) {
    child->WriteInput("3.0.0.1\n" + markerLine(n) + "\n");
    ASSERT_TRUE(child->WaitForOutput("A1\n" + markerAnswer(n), 10000)) << n;
  }
  child->CloseInput();
  RunResult r = child->Wait();
  std::string expected;
  for (int i = 0; i < 30000; ++i) expected += i % 2 == 0 ? "GB\n" : "JP\n";
  expected += markerAnswer(1);
  for (int n = 2; n < 6; ++n) expected += "A1\n" + markerAnswer(n);
  EXPECT_TRUE(r.out == expected);
  EXPECT_EQ(r.status, 1);
}

// Standard output a non-blocking pipe (as a parent may pass it on) whose
// reader is slow: a full pipe makes the filter wait (write gives EAGAIN),
// not fail, on one thread and on many; nothing is lost.
TEST_F(BulkTest, WaitsForASlowReaderOfANonBlockingPipe) {
  std::string input, expected;
  for (int i = 0; i < 12000; ++i) {
    input += i % 3 == 0 ? "2001:db8::1\n" : "81.2.69.142\n";
    expected += i % 3 == 0 ? "GeoIP Country Edition: JP, Japan\n"
                           : "GeoIP Country Edition: GB, United Kingdom\n";
  }
  const std::string file = dir_ / "addresses";
  WriteFile(file, input);
  ASSERT_GT(expected.size(), 4u * 65536);
  for (int cpus : {1, usableCpus()}) {
    SCOPED_TRACE(std::to_string(cpus) + " CPUs");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(pipe_fds[1], F_SETFL, O_NONBLOCK), 0);
    const int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    const pid_t pid =
        StartWithStreams(with({kTaskset, "-c", firstCpus(cpus)}, program({})), in, pipe_fds[1]);
    ASSERT_GE(pid, 0);
    close(in);
    close(pipe_fds[1]);
    // The pipe fills before the first read: then read slowly, in small
    // pieces.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string out = ReadToEnd(pipe_fds[0], [](const std::string& so_far) {
      if (so_far.size() < 6 * 4096) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    close(pipe_fds[0]);
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(out.size(), expected.size());
    EXPECT_TRUE(out == expected);
  }
}

// A database truncated while the lines of a busy input are answered on
// several threads: the answers written before stay, then the error line
// comes, and nothing after it.
TEST_F(BulkTest, DatabaseTruncatedUnderABusyRun) {
  auto child = coprocess();
  std::string busy;
  for (int i = 0; i < 30000; ++i) busy += "81.2.69.142\n";
  child->WriteInput(busy + markerLine(1) + "\n");
  ASSERT_TRUE(child->WaitForOutput(markerAnswer(1), 20000));
  ASSERT_EQ(truncate(db().c_str(), 0), 0);
  std::string more;
  for (int i = 0; i < 30000; ++i) more += i % 2 == 0 ? "10.0.0.1\n" : "2001:db8::1\n";
  child->WriteInput(more);
  RunResult r = child->Wait();
  const std::string error =
      "Error: read " + db() + ": the file was truncated or could not be read while in use\n";
  std::string before;
  for (int i = 0; i < 30000; ++i) before += "GB\n";
  before += markerAnswer(1);
  ASSERT_GE(r.out.size(), before.size() + error.size());
  EXPECT_TRUE(r.out.substr(0, before.size()) == before);
  EXPECT_EQ(r.out.substr(r.out.size() - error.size()), error);
  // Between them only answers the run held without reading the file.
  const std::string between =
      r.out.substr(before.size(), r.out.size() - before.size() - error.size());
  EXPECT_EQ(between, std::string(between.size(), '\n'));
  EXPECT_EQ(r.status, 1);
}

// The trie file truncated while a long run answers from it: the answers
// before stay, then the error line names the trie file, as it would the
// database.
TEST_F(BulkTest, TrieFileTruncatedUnderARun) {
  auto reader = mmdb::Reader::Open(db());
  ASSERT_TRUE(reader);
  struct stat status {};
  ASSERT_EQ(::stat(db().c_str(), &status), 0);
  const std::atomic<bool> go{false};
  auto trie = mmdb::CountryTrie::Build(*reader, go, false);
  ASSERT_NE(trie, nullptr);
  const auto bytes = mmdb::TrieFileBytes(
      *trie, mmdb::IdentityOf(*reader, status.st_mtim.tv_sec,
                              static_cast<std::uint32_t>(status.st_mtim.tv_nsec)));
  const std::string trie_file = db() + ".trie";
  WriteFile(trie_file, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // One CPU, which takes the file after some megabytes of a pipe.
  const char* taskset = "/usr/bin/taskset";
  if (::access(taskset, X_OK) != 0) GTEST_SKIP() << taskset << " is missing";
  RunOptions options;
  options.input_pipe = true;
  ChildProcess child(with({taskset, "-c", "0"}, program({"-i"})), options);
  std::string busy;
  for (int i = 0; i < 500000; ++i) busy += "81.2.69.142\n";
  child.WriteInput(busy + markerLine(1) + "\n");
  ASSERT_TRUE(child.WaitForOutput(markerAnswer(1), 60000));
  // The file is mapped once the run has taken it up.
  const std::string maps = "/proc/" + std::to_string(child.pid()) + "/maps";
  bool mapped = false;
  for (int i = 0; i < 200 && !mapped; ++i) {
    mapped = ReadFile(maps).find(trie_file) != std::string::npos;
    if (!mapped) child.WaitForOutput("never", 50);
  }
  ASSERT_TRUE(mapped) << "the run never mapped " << trie_file;
  ASSERT_EQ(::truncate(trie_file.c_str(), 0), 0);
  std::string more;
  for (int i = 0; i < 20000; ++i) more += std::to_string(i % 223 + 1) + ".1.2.3\n";
  child.WriteInput(more);
  child.CloseInput();
  const RunResult r = child.Wait();
  const std::string error =
      "Error: read " + trie_file + ": the file was truncated or could not be read while in use\n";
  std::string before;
  for (int i = 0; i < 500000; ++i) before += "GB\n";
  before += markerAnswer(1);
  ASSERT_GE(r.out.size(), before.size() + error.size());
  EXPECT_TRUE(r.out.substr(0, before.size()) == before);
  EXPECT_EQ(r.out.substr(r.out.size() - error.size()), error);
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace marlowkest::testing
