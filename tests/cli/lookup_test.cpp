// Lookups end to end: the built program against databases made by the test
// writer, and against the real sample database when it is present.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

std::string countryDatabase(int ip_version = 6, std::string type = "GeoLite2-Country") {
  std::vector<CountryRow> rows = {
      {.network = "81.2.69.0/24",
       .iso_code = "GB",
       .name = "United Kingdom",
       .other_names = {{"de", "Vereinigtes K\xc3\xb6nigreich"}}},
      {.network = "2.0.0.0/24", .iso_code = "DE", .other_names = {{"de", "Deutschland"}}},
      {.network = "3.0.0.0/24", .iso_code = "US", .anonymous_proxy = true},
      {"4.0.0.0/24", "P%", "100% %s Land"},
      {.network = "5.0.0.0/24", .iso_code = "AU", .name = "Australia", .registered_only = true},
  };
  if (ip_version == 6) rows.push_back({"2001:db8::/32", "JP", "Japan"});
  return CountryDatabase(
      rows,
      {.ip_version = ip_version, .database_type = std::move(type), .ipv4_mapped = ip_version == 6});
}

struct Case {
  std::vector<std::string> args;
  std::string out;
  int status = 0;
};

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteFile(dir_ / "GeoLite2-Country.mmdb", countryDatabase()); }

  RunResult lookup(std::vector<std::string> args) {
    args.insert(args.begin(), ProgramPath());
    return RunProgram(args);
  }

  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.args));
      RunResult r = lookup(c.args);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, c.status);
    }
  }

  ScratchDir dir_;
};

TEST_F(LookupTest, AnswerLines) {
  const std::string& d = dir_.path();
  check({
      {{"-d", d, "81.2.69.142"}, "GeoIP Country Edition: GB, United Kingdom\n"},
      {{"-d", d, "-i", "81.2.69.142"}, "GB\n"},
      {{"-d", d, "-c", "81.2.69.142"}, "United Kingdom\n"},
      {{"-d", d, "81.2.69.142", "-ci"}, "GB, United Kingdom\n"},
      {{"-d", d, "::ffff:81.2.69.142"}, "GeoIP Country Edition: GB, United Kingdom\n"},
      {{"-d", d, "2001:db8::1"}, "GeoIP Country Edition: JP, Japan\n"},
      // Not in the database: no failure.
      {{"-d", d, "10.1.2.3"}, "GeoIP Country Edition: IP Address not found\n"},
      {{"-d", d, "-i", "10.1.2.3"}, "\n"},
      {{"-d", d, "-c", "10.1.2.3"}, "\n"},
      {{"-d", d, "-ic", "10.1.2.3"}, "\n"},
      {{"-d", d, "2001:db9::1"}, "GeoIP Country Edition: IP Address not found\n"},
      // No English name.
      {{"-d", d, "2.0.0.1"}, "GeoIP Country Edition: DE, \n"},
      {{"-d", d, "-c", "2.0.0.1"}, "\n"},
      {{"-d", d, "-ic", "2.0.0.1"}, "DE\n"},
      // Only the registered country: as good as not found.
      {{"-d", d, "5.0.0.1"}, "GeoIP Country Edition: IP Address not found\n"},
      {{"-d", d, "-ic", "5.0.0.1"}, "\n"},
      // Anonymous proxies, whatever the country.
      {{"-d", d, "3.0.0.1"}, "GeoIP Country Edition: A1, Anonymous Proxy\n"},
      {{"-d", d, "-i", "3.0.0.1"}, "A1\n"},
      {{"-d", d, "-c", "3.0.0.1"}, "Anonymous Proxy\n"},
      {{"-d", d, "-ci", "3.0.0.1"}, "A1, Anonymous Proxy\n"},
      {{"-d", d, "-v", "3.0.0.1"},
       "Ip search for: 3.0.0.1\nOpening " + d +
           "/GeoLite2-Country.mmdb\nAnonymous IP detected\n"
           "GeoIP Country Edition: A1, Anonymous Proxy\n"},
      // Percent signs are printed as they are.
      {{"-d", d, "4.0.0.1"}, "GeoIP Country Edition: P%, 100% %s Land\n"},
      {{"-d", d, "-ic", "4.0.0.1"}, "P%, 100% %s Land\n"},
      // Options after the argument, "-" and "--" forms.
      {{"81.2.69.142", "-i", "--dir", d}, "GB\n"},
      {{"--dir=" + d, "--", "81.2.69.142"}, "GeoIP Country Edition: GB, United Kingdom\n"},
      {{"--dir", "/nowhere", "--dir", d, "-i", "81.2.69.142"}, "GB\n"},
      {{"-test.v", "-d", d, "-i", "81.2.69.142"}, "GB\n"},
      {{"--iso=false", "-d", d, "81.2.69.142"}, "GeoIP Country Edition: GB, United Kingdom\n"},
  });
}

TEST_F(LookupTest, DatabasePath) {
  const std::string& d = dir_.path();
  const std::string file = dir_ / "any-name.bin";
  WriteFile(file, countryDatabase());
  ASSERT_EQ(mkdir((dir_ / "empty").c_str(), 0755), 0);
  ASSERT_EQ(symlink(d.c_str(), (dir_ / "link").c_str()), 0);
  check({
      {{"-v", "-d", d + "/", "81.2.69.142"},
       "Ip search for: 81.2.69.142\nOpening " + d +
           "/GeoLite2-Country.mmdb\n"
           "GeoIP Country Edition: GB, United Kingdom\n"},
      {{"-v", "-d", d + "//./empty/../", "-i", "81.2.69.142"},
       "Ip search for: 81.2.69.142\nOpening " + d + "/GeoLite2-Country.mmdb\nGB\n"},
      {{"-v", "-d", file, "-i", "81.2.69.142"},
       "Ip search for: 81.2.69.142\nOpening " + file + "\nGB\n"},
      {{"-d", dir_ / "link", "-i", "81.2.69.142"}, "GB\n"},
      {{"-d", dir_ / "empty", "81.2.69.142"},
       "Error: open " + d + "/empty/GeoLite2-Country.mmdb: no such file or directory\n",
       1},
      {{"-d", dir_ / "missing", "81.2.69.142"},
       "Error: Directory does not exist " + d + "/missing\n",
       1},
      {{"-d", "", "81.2.69.142"}, "Error: Directory does not exist \n", 1},
      {{"-d", file + "/sub", "81.2.69.142"},
       "Error: Directory does not exist " + file + "/sub\n",
       1},
      {{"-v", "-d", "/dev/null", "81.2.69.142"},
       "Ip search for: 81.2.69.142\nOpening \nError: open : no such file or directory\n",
       1},
      // Resolution comes first: an unknown name is reported before the
      // missing directory.
      {{"-d", dir_ / "missing", "1.2.3"}, "Error: lookup 1.2.3: no such host\n", 1},
  });
}

TEST_F(LookupTest, NamedPipeAndSocketGiveTheEmptyPath) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir_ / "sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  check({
      {{"-d", fifo, "81.2.69.142"}, "Error: open : no such file or directory\n", 1},
      {{"-d", socket_path, "81.2.69.142"}, "Error: open : no such file or directory\n", 1},
  });
  close(fd);
}

TEST_F(LookupTest, ResolverAndAddressForms) {
  const std::string& d = dir_.path();
  check({
      {{"-d", d, ""}, "Error: lookup : no such host\n", 1},
      // Legacy numeric forms are names, never a different address.
      {{"-d", d, "81.2.69"}, "Error: lookup 81.2.69: no such host\n", 1},
      {{"-d", d, "081.2.69.142"}, "Error: lookup 081.2.69.142: no such host\n", 1},
      {{"-d", d, "0x51.2.69.142"}, "Error: lookup 0x51.2.69.142: no such host\n", 1},
      {{"-d", d, "1358120334"}, "Error: lookup 1358120334: no such host\n", 1},
      {{"-d", d, "81.2.69.142 "}, "Error: lookup 81.2.69.142 : no such host\n", 1},
      // Command words are matched exactly; anything else is a name.
      {{"-d", d, "DB-UPDATE"}, "Error: lookup DB-UPDATE: no such host\n", 1},
      {{"-d", d, "self-updates"}, "Error: lookup self-updates: no such host\n", 1},
      {{"-d", d, "--", "-V"}, "Error: lookup -V: no such host\n", 1},
      // A lone "-" reads addresses from standard input (here empty); as an
      // option's value it is that value.
      {{"-d", d, "-"}, ""},
      {{"-d", d, "--", "-"}, ""},
      {{"-d", "-", "81.2.69.142"}, "Error: Directory does not exist -\n", 1},
      // An IPv6 literal with a zone is looked up without it and shown with it.
      {{"-v", "-d", d, "fe80::1%eth0"},
       "Ip search for: fe80::1%eth0\nOpening " + d +
           "/GeoLite2-Country.mmdb\nGeoIP Country Edition: IP Address not found\n"},
      {{"-v", "-d", d, "2001:db8::1%1"},
       "Ip search for: 2001:db8::1%1\nOpening " + d +
           "/GeoLite2-Country.mmdb\nGeoIP Country Edition: JP, Japan\n"},
      {{"-d", d, "-i", "::ffff:81.2.69.142%eth0"}, "GB\n"},
      {{"-d", d, "-i", "2001:db8::1%eth0%x"}, "JP\n"},  // the zone is all after the first %
      // No zone on an IPv4 address, no empty zone: names, which no host has.
      {{"-d", d, "81.2.69.142%eth0"}, "Error: lookup 81.2.69.142%eth0: no such host\n", 1},
      {{"-d", d, "2001:db8::1%"}, "Error: lookup 2001:db8::1%: no such host\n", 1},
      {{"-d", d, "%eth0"}, "Error: lookup %eth0: no such host\n", 1},
      {{"-d", d, "2001:db8::1::2%eth0"}, "Error: lookup 2001:db8::1::2%eth0: no such host\n", 1},
      {{"-v", "-d", d, "localhost"},
       "Ip search for: 127.0.0.1\nOpening " + d +
           "/GeoLite2-Country.mmdb\nGeoIP Country Edition: IP Address not found\n"},
  });
}

// A text no host can be named by is answered as an unknown name without a
// query, by the single lookup and the filter alike: the resolver (which
// reads the name service's files first) is never started for it.
TEST_F(LookupTest, TextsThatNoHostHasAreNeverResolved) {
  std::string strace = RunProgram({"/bin/sh", "-c", "command -v strace"}).out;
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  strace.pop_back();
  const std::string trace = dir_ / "trace";
  // The name service files this run opened.
  auto resolverFiles = [&](std::vector<std::string> args, RunOptions options, std::string out) {
    args.insert(args.begin(), {strace, "-f", "-qq", "-e", "trace=openat,socket", "-o", trace,
                               ProgramPath(), "-d", dir_.path()});
    RunResult r = RunProgram(args, options);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 1);
    int opened = 0;
    const std::string log = ReadFile(trace);
    for (const char* file : {"\"/etc/nsswitch.conf\"", "\"/etc/hosts\"", "\"/etc/resolv.conf\""}) {
      for (std::size_t at = 0; (at = log.find(file, at)) != std::string::npos; ++at) ++opened;
    }
    return opened;
  };
  const std::string name = "nosuchhost.invalid";
  if (resolverFiles({name}, {}, "Error: lookup " + name + ": no such host\n") == 0) {
    GTEST_SKIP() << "the resolver here reads none of the name service's files";
  }
  const std::string long_label(64, 'a');
  for (const std::string& text :
       std::vector<std::string>{"foo bar", "1.2.3.4.5", "GET /index.html HTTP/1.1", "a..b",
                                "x.y.123", "host:8080", long_label + ".example"}) {
    SCOPED_TRACE(text);
    const std::string answer = "Error: lookup " + text + ": no such host\n";
    EXPECT_EQ(resolverFiles({"--", text}, {}, answer), 0);
    RunOptions input;
    input.input = text + "\n";
    EXPECT_EQ(resolverFiles({"-"}, input, answer), 0);
  }
}

// The argument and the -d value come from outside, a script's input say.
// Every line that shows them shows their control characters escaped, so
// that they can neither end the line and add a forged answer nor send the
// terminal commands; the rest of the text stays as it is.
TEST_F(LookupTest, ControlCharactersInMessagesAreEscaped) {
  const std::string& d = dir_.path();
  const std::string forged = "GeoIP Country Edition: US, United States";
  const std::pair<std::string, std::string> controls[] = {
      {"\n", "\\n"}, {"\r", "\\r"}, {"\x1b", "\\x1b"}, {"\t", "\\t"}};
  for (const auto& [control, escaped] : controls) {
    SCOPED_TRACE(escaped);
    const std::string name = "a" + control + "b";
    const std::string shown = "a" + escaped + "b";
    mkdir((dir_ / name).c_str(), 0755);
    WriteFile(dir_ / name + "/GeoLite2-Country.mmdb", countryDatabase());
    WriteFile(dir_ / name + ".mmdb", countryDatabase());
    mkdir((dir_ / "empty" + name).c_str(), 0755);
    check({
        {{"-d", d, "x" + control + forged},
         "Error: lookup x" + escaped + forged + ": no such host\n",
         1},
        {{"-v", "-d", d, "-i", "2001:db8::1%" + name},
         "Ip search for: 2001:db8::1%" + shown + "\nOpening " + d + "/GeoLite2-Country.mmdb\nJP\n"},
        {{"-d", dir_ / "missing" + name, "81.2.69.142"},
         "Error: Directory does not exist " + d + "/missing" + shown + "\n",
         1},
        {{"-v", "-d", dir_ / name, "-i", "81.2.69.142"},
         "Ip search for: 81.2.69.142\nOpening " + d + "/" + shown + "/GeoLite2-Country.mmdb\nGB\n"},
        {{"-v", "-d", dir_ / name + ".mmdb", "-i", "81.2.69.142"},
         "Ip search for: 81.2.69.142\nOpening " + d + "/" + shown + ".mmdb\nGB\n"},
        {{"-d", dir_ / "empty" + name, "81.2.69.142"},
         "Error: open " + d + "/empty" + shown +
             "/GeoLite2-Country.mmdb: no such file or directory\n",
         1},
    });
  }
  // Printable text, UTF-8 or not, and backslashes are shown as they are.
  check({
      {{"-d", dir_ / "caf\xc3\xa9\\n\xe9", "81.2.69.142"},
       "Error: Directory does not exist " + d + "/caf\xc3\xa9\\n\xe9\n",
       1},
      {{"-d", d, "caf\xc3\xa9\\n"}, "Error: lookup caf\xc3\xa9\\n: no such host\n", 1},
  });
}

TEST_F(LookupTest, DatabaseFailures) {
  WriteFile(dir_ / "empty.mmdb", "");
  WriteFile(dir_ / "text.mmdb", "not a database at all\n");
  WriteFile(dir_ / "asn.mmdb", countryDatabase(6, "GeoLite2-ASN"));
  WriteFile(dir_ / "odd.mmdb", countryDatabase(6, "GeoLite2-Country-Extra"));
  WriteFile(dir_ / "v4.mmdb", countryDatabase(4));
  WriteFile(dir_ / "city.mmdb", countryDatabase(6, "GeoIP2-City"));
  WriteFile(dir_ / "unreadable.mmdb", countryDatabase(), 0);
  // The metadata, its marker included, must lie within the last 128 KiB.
  WriteFile(dir_ / "padded.mmdb", countryDatabase() + std::string(128 * 1024, '\0'));
  std::vector<Case> cases = {
      {{"-d", dir_ / "padded.mmdb", "81.2.69.142"},
       "Error: error opening database: invalid MaxMind DB file\n",
       1},
      {{"-d", dir_ / "empty.mmdb", "81.2.69.142"}, "Error: invalid argument\n", 1},
      {{"-d", dir_ / "text.mmdb", "81.2.69.142"},
       "Error: error opening database: invalid MaxMind DB file\n",
       1},
      {{"-d", dir_ / "asn.mmdb", "81.2.69.142"},
       "Error: geoip2: the Country method does not support the GeoLite2-ASN database\n",
       1},
      // The capability is checked before the address.
      {{"-d", dir_ / "asn.mmdb", "fe80::1%eth0"},
       "Error: geoip2: the Country method does not support the GeoLite2-ASN database\n",
       1},
      {{"-d", dir_ / "odd.mmdb", "81.2.69.142"},
       "Error: geoip2: reader does not support the \"GeoLite2-Country-Extra\" database type\n",
       1},
      {{"-d", dir_ / "v4.mmdb", "-i", "::ffff:81.2.69.142"}, "GB\n"},
      {{"-d", dir_ / "v4.mmdb", "2001:0db8:0:0::1"},
       "Error: error looking up '2001:db8::1': you attempted to look up an IPv6 address in an "
       "IPv4-only database\n",
       1},
      {{"-d", dir_ / "city.mmdb", "-i", "81.2.69.142"}, "GB\n"},
  };
  if (geteuid() != 0) {  // root reads files whatever their mode
    cases.push_back({{"-d", dir_ / "unreadable.mmdb", "81.2.69.142"},
                     "Error: open " + dir_ / "unreadable.mmdb" + ": permission denied\n",
                     1});
  }
  check(cases);
}

// A file of 1 TiB (holes only, no disk used) without a marker fails at once
// instead of being read whole, which would take far longer than the CPU
// time the program gets here.
TEST_F(LookupTest, HugeFileWithoutAMarkerIsNotReadWhole) {
  const std::string huge = dir_ / "huge.mmdb";
  const int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 40), 0);
  close(fd);
  RunResult r = RunProgram({"/bin/sh", "-c", "ulimit -t 5 && exec \"$0\" \"$@\"", ProgramPath(),
                            "-d", huge, "81.2.69.142"});
  EXPECT_EQ(r.out, "Error: error opening database: invalid MaxMind DB file\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

// Standard output a non-blocking pipe (as a parent may pass it on) that is
// full when the lookup writes: the lookup waits for the reader instead of
// dropping its lines.
TEST_F(LookupTest, WaitsForTheReaderOfAFullNonBlockingPipe) {
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::string filler;
  const std::string block(4096, 'x');
  for (ssize_t n; (n = write(pipe_fds[1], block.data(), block.size())) > 0;) {
    filler.append(block, 0, static_cast<std::size_t>(n));
  }
  ASSERT_EQ(errno, EAGAIN);
  const pid_t pid = StartWithStreams({ProgramPath(), "-v", "-i", "-d", dir_.path(), "81.2.69.142"},
                                     -1, pipe_fds[1]);
  ASSERT_GE(pid, 0);
  close(pipe_fds[1]);
  // Time for the lookup to meet the full pipe before anything is read.
  usleep(200 * 1000);
  ASSERT_EQ(fcntl(pipe_fds[0], F_SETFL, 0), 0);
  const std::string out = ReadToEnd(pipe_fds[0]);
  close(pipe_fds[0]);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_GE(out.size(), filler.size());
  EXPECT_TRUE(out.substr(0, filler.size()) == filler);
  EXPECT_EQ(out.substr(filler.size()),
            "Ip search for: 81.2.69.142\nOpening " + (dir_ / "GeoLite2-Country.mmdb") + "\nGB\n");
}

// The real GeoLite2-Country database that scripts/sample-db fetches.
TEST(SampleDatabase, WellKnownAddresses) {
  const std::string path = SampleDatabasePath();
  if (path.empty()) GTEST_SKIP() << kNoSampleDatabase;
  const std::pair<std::string, std::string> cases[] = {
      {"8.8.8.8", "US, United States"},
      {"81.2.69.142", "GB, United Kingdom"},
      {"193.0.6.139", "NL, The Netherlands"},
      {"202.12.27.33", "JP, Japan"},
      {"2a00:1450:4001:80b::200e", "DE, Germany"},
      {"::ffff:81.2.69.142", "GB, United Kingdom"},
      {"2a00:1450:4001:80b::200e%eth0", "DE, Germany"},
      {"2002:5102:458e::1", "GB, United Kingdom"},
      {"1.1.1.1", ""},  // registered to Australia, no country of its own
      {"127.0.0.1", ""},
  };
  for (const auto& [address, answer] : cases) {
    SCOPED_TRACE(address);
    RunResult r = RunProgram({ProgramPath(), "-d", path, "-ic", address});
    EXPECT_EQ(r.out, answer + "\n");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace marlowkest::testing
