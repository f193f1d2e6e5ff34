// "db-update" end to end: the test build of the program downloads from a
// loopback HTTPS server that serves archives built here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libs/http_status.h"
#include "support/background.h"
#include "support/country_database.h"
#include "support/https_server.h"
#include "support/installed_trie.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::testing {
namespace {

constexpr char kKey[] = "Ab12Cd34Ef56Gh78";
const std::string kDownloadPath = "/app/geoip_download";

// A database whose one network, 81.2.69.0/24, is the country `code`, `name`.
std::string database(const std::string& code, const std::string& name,
                     const std::string& type = "GeoLite2-Country") {
  return CountryDatabase({{"81.2.69.0/24", code, name}}, {.database_type = type});
}

// `text` as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.?+*()\[\]{}|^$\\])"), R"(\$&)");
}

// What a message shows of a body as the server's words: its first line, at
// most 200 bytes, control characters escaped (see ServerMessage).
std::string ServerLine(const std::string& body) { return libs::ServerMessage(body); }

// A run's private directory in the temporary directory `tmp`.
std::string privateDirPattern(const std::string& tmp) {
  return literal(tmp) + "/marlowkest-[A-Za-z0-9]{6}";
}

// A download that must fail: what the server sends, and the line the run
// prints (a regular expression).
struct FailingDownload {
  std::string name;
  std::string body;
  std::string message;
};

// A download that fails twice in a way that may pass, then succeeds: the
// answers in turn, and what the verbose line of each retry says (a regular
// expression).
struct RetriedDownload {
  std::string name;
  std::vector<Response> answers;
  std::string failure;
  // Connections with no answer to their handshake: the HEAD's and the
  // first two attempts', which make no request then.
  int stalled_handshakes = 0;
  std::vector<std::string> logged = {"HEAD", "GET", "GET", "GET"};
};

class DbUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(tmp().c_str(), 0755);
    mkdir(db().c_str(), 0755);
  }

  std::string tmp() const { return scratch_ / "tmp"; }
  std::string db() const { return scratch_ / "GeoIP"; }
  std::string installed() const { return db() + "/GeoLite2-Country.mmdb"; }
  // Where the archive went before runs had directories of their own.
  std::string sharedArchive() const { return tmp() + "/GeoLite2-Country.tar.gz"; }
  std::string archivePattern() const {
    return privateDirPattern(tmp()) + "/GeoLite2-Country\\.tar\\.gz";
  }

  // Each download fails with its message and leaves the installed database
  // byte for byte as it was, and nothing behind.
  void expectEachFailsLeavingTheDatabase(const std::vector<FailingDownload>& cases) {
    writeDatabase(database("FR", "France"));
    const std::string before = ReadFile(installed());
    for (const FailingDownload& c : cases) {
      SCOPED_TRACE(c.name);
      server_.Serve(kDownloadPath, 200, c.body);
      RunResult r = update();
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_match(r.out, std::regex(c.message))) << r.out;
      EXPECT_EQ(ReadFile(installed()), before);
      expectNothingLeft();
    }
  }

  // Whatever a run did, it leaves nothing in the temporary directory and
  // nothing but the database and its trie file in its directory.
  void expectNothingLeft() const {
    EXPECT_TRUE(ListDir(tmp()).empty()) << ::testing::PrintToString(ListDir(tmp()));
    for (const std::string& name : ListDir(db())) {
      if (name == "GeoLite2-Country.mmdb.trie") {
        EXPECT_EQ(TrieFileProblem(installed()), "");
      } else {
        EXPECT_EQ(name, "GeoLite2-Country.mmdb");
      }
    }
  }

  // Puts `bytes` in place of the database by hand, as an administrator
  // might; the trie file of the database it replaces goes with it.
  void writeDatabase(const std::string& bytes, int mode = 0644) const {
    std::filesystem::remove(installed() + ".trie");
    WriteFile(installed(), bytes, mode);
  }

  void expectEachTriedAgain(const std::vector<RetriedDownload>& cases);

  void serveArchive(const std::vector<TarEntry>& entries) {
    server_.Serve(kDownloadPath, 200, TarGz(entries));
  }

  // What a run is given: the license key, and the temporary directory that
  // the test looks into afterwards.
  RunOptions runEnv() const { return WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", tmp()}}); }
  // The same for a run under strace: the leak checker cannot run under a
  // tracer.
  RunOptions tracedEnv() const {
    return WithEnv({{"LICENSEKEY", kKey}, {"TMPDIR", tmp()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  }

  // `count` runs at once, into `dirs` in turn; each must succeed.
  void runAtOnce(int count, const std::vector<std::string>& dirs) {
    std::vector<std::unique_ptr<ChildProcess>> runs;
    for (int i = 0; i < count; ++i) {
      runs.push_back(std::make_unique<ChildProcess>(
          std::vector<std::string>{TestBuildPath(), "-d", dirs[i % dirs.size()], "db-update"},
          runEnv()));
    }
    for (auto& run : runs) {
      RunResult r = run->Wait();
      EXPECT_EQ(r.status, 0) << r.out;
    }
  }

  RunResult update(std::vector<std::string> args = {}, RunOptions options = {}) {
    options.env.try_emplace("LICENSEKEY", kKey);
    options.env.try_emplace("TMPDIR", tmp());
    args.insert(args.begin(), {TestBuildPath(), "-d", db()});
    args.push_back("db-update");
    RunResult r = RunProgram(args, options);
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    return r;
  }

  std::string downloadUrl(const std::string& key) const {
    return server_.BaseUrl() + kDownloadPath + "?edition_id=GeoLite2-Country&license_key=" + key +
           "&suffix=tar.gz";
  }

  ScratchDir scratch_;
  HttpsServer server_;
};

TEST_F(DbUpdateTest, InstallsTheDatabaseAndSaysSoWhenVerbose) {
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country_20261215/COPYRIGHT.txt", '0', "text"},
                {"GeoLite2-Country_20261215/GeoLite2-Country.mmdb", '0', bytes}});
  RunResult r = update({"-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  const std::regex expected(
      "Updating GeoLite2-Country.mmdb\n"
      "Downloading " +
      literal(downloadUrl("xxxxxxxxxx")) + "\nOpening (" + privateDirPattern(tmp()) +
      ")/GeoLite2-Country\\.tar\\.gz\n"
      "Copy GeoLite2-Country.mmdb to (" +
      privateDirPattern(tmp()) +
      "/testDBFile[0-9]{9}) for testing\n"
      "Copy (" +
      privateDirPattern(tmp()) + "/testDBFile[0-9]{9}) to " + literal(installed()) + "\n");
  ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
  EXPECT_EQ(m[2], m[3]);
  EXPECT_TRUE(m[2].str().starts_with(m[1].str() + "/"));
  EXPECT_EQ(ReadFile(installed()), bytes);
  expectNothingLeft();

  // The date check, then the download.
  auto log = server_.RequestLog();
  ASSERT_EQ(log.size(), 2u);
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, i == 0 ? "HEAD" : "GET");
    EXPECT_EQ(log[i].target, kDownloadPath + "?edition_id=GeoLite2-Country&license_key=" + kKey +
                                 "&suffix=tar.gz");
    EXPECT_EQ(log[i].Header("User-Agent"), "marlowkest/0.2.3");
  }

  RunResult answer = RunProgram({ProgramPath(), "-d", db(), "-ic", "81.2.69.1"});
  EXPECT_EQ(answer.out, "GB, United Kingdom\n");
}

TEST_F(DbUpdateTest, QuietWhenAllGoesWellAndReplacesALongerDatabase) {
  writeDatabase(std::string(1 << 20, 'x'));
  const std::string bytes = database("FR", "France");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  RunResult r = update();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(installed()), bytes);
  expectNothingLeft();
}

TEST_F(DbUpdateTest, ANewDatabaseGetsTheUsualMode) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("FR", "France")}});
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));
}

// The files of a run are made with the mode it asks for (passed on through
// the late-bound openat), which root's runs would not notice otherwise: only
// its owner may read or write them.
TEST_F(DbUpdateTest, TheFilesOfARunHaveTheModeItAsksFor) {
  writeDatabase(database("FR", "France"));
  server_.Serve(kDownloadPath, 200,
                TarGz({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}}), {}, -1,
                ServeOptions{.hold_last_byte = true});
  ChildProcess run({TestBuildPath(), "-d", db(), "db-update"}, runEnv());
  server_.WaitUntilHolding(1);
  const mode_t mask = umask(022);
  umask(mask);
  const std::vector<std::string> dirs = ListDir(tmp());
  ASSERT_EQ(dirs.size(), 1u) << ::testing::PrintToString(dirs);
  const std::string dir = tmp() + "/" + dirs.front();
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u & ~mask);
  const std::vector<std::string> files = ListDir(dir);
  EXPECT_TRUE(std::find(files.begin(), files.end(), "GeoLite2-Country.tar.gz") != files.end())
      << ::testing::PrintToString(files);
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(lstat((dir + "/" + name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u & ~mask);
  }
  server_.ReleaseHeldBytes();
  RunResult r = run.Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  expectNothingLeft();
}

TEST_F(DbUpdateTest, KeepsTheModeOwnerGroupAndLinkThatTheAdministratorSet) {
  if (geteuid() != 0) GTEST_SKIP() << "giving the file to another owner needs root";
  writeDatabase(database("FR", "France"), 0640);
  ASSERT_EQ(chown(installed().c_str(), 65534, 65534), 0);
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  struct stat st;
  ASSERT_EQ(stat(installed().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(ReadFile(installed()), bytes);
  // The trie file is the database's owner's and group's too, or no filter
  // would trust it.
  EXPECT_EQ(TrieFileProblem(installed()), "");

  // A database that is a symbolic link: the file it leads to gets the data.
  const std::string real_dir = scratch_ / "real";
  mkdir(real_dir.c_str(), 0755);
  const std::string real = real_dir + "/country.mmdb";
  WriteFile(real, database("FR", "France"));
  ASSERT_EQ(unlink(installed().c_str()), 0);
  ASSERT_EQ(unlink((installed() + ".trie").c_str()), 0);
  ASSERT_EQ(symlink("../real/country.mmdb", installed().c_str()), 0);
  r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  char target[4096] = {};
  ASSERT_GT(readlink(installed().c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), "../real/country.mmdb");
  EXPECT_EQ(ReadFile(real), bytes);
  EXPECT_EQ(ListDir(real_dir), (std::vector<std::string>{"country.mmdb", "country.mmdb.trie"}));
  EXPECT_EQ(ListDir(db()), std::vector<std::string>{"GeoLite2-Country.mmdb"});
  EXPECT_EQ(TrieFileProblem(installed()), "");
}

// A crash or power loss right after the install must find the old
// database or the whole new one: the new file's data is flushed before its
// name replaces the old one, and the directory after that; and the same
// for its trie file, once the database is in place. Seen in the order of
// the system calls.
TEST_F(DbUpdateTest, AnInstallFlushesTheNewFileBeforeItsRename) {
  std::string strace = RunProgram({"/bin/sh", "-c", "command -v strace"}).out;
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  strace.pop_back();
  writeDatabase(database("FR", "France"));
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string trace = scratch_ / "trace";
  // -y shows the path of every descriptor.
  RunResult r = RunProgram(
      {strace, "-f", "-qq", "-y", "-e", "trace=write,fsync,fdatasync,rename,renameat,renameat2",
       "-o", trace, TestBuildPath(), "-d", db(), "db-update"},
      WithEnv({{"LICENSEKEY", kKey},
               {"TMPDIR", tmp()},
               // The leak checker cannot run under a tracer.
               {"ASAN_OPTIONS", "detect_leaks=0"}}));
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // The database, then its trie file, each as a whole file before its name.
  struct Installed {
    std::string name;
    std::regex wrote, flushed, renamed;
  };
  std::vector<Installed> files;
  for (const std::string name : {"GeoLite2-Country.mmdb", "GeoLite2-Country.mmdb.trie"}) {
    const std::string replacement = literal(db() + "/." + name + ".new") + "[0-9]{9}";
    files.push_back({name, std::regex("^[0-9]+ +write\\([0-9]+<" + replacement + ">,"),
                     std::regex("^[0-9]+ +f(data)?sync\\([0-9]+<" + replacement + ">\\)"),
                     std::regex("^[0-9]+ +rename(at2?)?\\(.*" + literal("." + name + ".new") +
                                "[0-9]{9}\", .*" + literal(name) + "\"")});
  }
  const std::regex flushed_dir("^[0-9]+ +f(data)?sync\\([0-9]+<" + literal(db()) + ">\\)");
  std::vector<std::string> steps;
  std::stringstream lines(ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    for (const Installed& file : files) {
      if (std::regex_search(line, file.wrote)) {
        if (steps.empty() || steps.back() != "write " + file.name) {
          steps.push_back("write " + file.name);
        }
      } else if (std::regex_search(line, file.flushed)) {
        steps.push_back("sync " + file.name);
      } else if (std::regex_search(line, file.renamed)) {
        steps.push_back("rename " + file.name);
      }
    }
    if (std::regex_search(line, flushed_dir)) steps.push_back("sync directory");
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "write GeoLite2-Country.mmdb", "sync GeoLite2-Country.mmdb",
                       "rename GeoLite2-Country.mmdb", "sync directory",
                       "write GeoLite2-Country.mmdb.trie", "sync GeoLite2-Country.mmdb.trie",
                       "rename GeoLite2-Country.mmdb.trie", "sync directory"}))
      << ReadFile(trace);
  EXPECT_TRUE(ReadFile(installed()) == database("GB", "United Kingdom"));
}

TEST_F(DbUpdateTest, NoLicenseKey) {
  for (const char* key : std::initializer_list<const char*>{"", nullptr}) {
    RunOptions options;
    options.env["LICENSEKEY"] = key ? std::optional<std::string>(key) : std::nullopt;
    std::string missing = scratch_ / "not-yet";
    RunResult r = RunProgram({TestBuildPath(), "-v", "-d", missing, "db-update"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with("Error: GeoIP License Key not set.\nPlease see https://"))
        << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);
    EXPECT_FALSE(Exists(missing));
  }
  EXPECT_TRUE(server_.RequestLog().empty());
}

// MaxMind's refusals as it words them: each ends the run with what the
// server said, and a hint where the user can do something, storing nothing.
TEST_F(DbUpdateTest, RefusalsSayWhatTheServerSaidAndStoreNothing) {
  const std::string help = "https://github.com/brevond/marlowkest#database-updates";
  const std::string key_hint =
      "MaxMind refused the license key: check LICENSEKEY (and ACCOUNTID, if set); see " + help +
      "\n";
  const std::string limit_hint =
      "The account's database downloads for the day are used up; try again tomorrow\n";
  const std::string archive = TarGz({{"GeoLite2-Country.mmdb", '0', database("GB", "UK")}});
  struct Case {
    int status;
    std::string body;
    std::string lines;  // after the address
  };
  const Case cases[] = {
      {401, "Invalid license key\n", ": 401 Unauthorized: Invalid license key\n" + key_hint},
      {401, R"({"code":"INVALID_LICENSE_KEY","error":"Invalid license key"})",
       ": 401 Unauthorized: Invalid license key\n" + key_hint},
      {403, "Forbidden", ": 403 Forbidden: Forbidden\n" + key_hint},
      {429, R"({"code":"LIMIT_EXCEEDED","error":"Daily GeoIP database download limit reached"})",
       ": 429 Too Many Requests: Daily GeoIP database download limit reached\n" + limit_hint},
      {429, "Daily GeoIP database download limit reached\n",
       ": 429 Too Many Requests: Daily GeoIP database download limit reached\n" + limit_hint},
      {404, "Database edition not found", ": 404 Not Found: Database edition not found\n"},
      {503, "Service Unavailable", ": 503 Service Unavailable: Service Unavailable\n"},
      // A server error's body is no database, even when it looks like one.
      {500, archive, ": 500 Internal Server Error: " + ServerLine(archive) + "\n"},
      // The key echoed back is masked too.
      {400, std::string("bad key ") + kKey, ": 400 Bad Request: bad key xxxxxxxxxx\n"},
  };
  writeDatabase(database("FR", "France"));
  const std::string before = ReadFile(installed());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server_.Serve(kDownloadPath, c.status, c.body);
    RunResult r = update();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Get \"" + downloadUrl("xxxxxxxxxx") + "\"" + c.lines);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(installed()), before);
    expectNothingLeft();
  }
}

// Dates as MaxMind's Last-Modified gives them, and the times they stand for.
constexpr char kOldDate[] = "Tue, 15 Dec 2026 08:17:03 GMT";
constexpr char kNewDate[] = "Fri, 18 Dec 2026 07:02:59 GMT";
constexpr char kOlderDate[] = "Sun, 01 Nov 2026 00:00:00 GMT";
time_t utc(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return timegm(&t);
}
const time_t kOldTime = utc(2026, 12, 15, 8, 17, 3);
const time_t kNewTime = utc(2026, 12, 18, 7, 2, 59);
const time_t kOlderTime = utc(2026, 11, 1, 0, 0, 0);

time_t modifiedTime(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_mtime;
}

void setModifiedTime(const std::string& path, time_t time) {
  const timespec times[2] = {{time, 0}, {time, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

std::vector<std::string> methods(const std::vector<LoggedRequest>& log) {
  std::vector<std::string> seen;
  for (const LoggedRequest& request : log) seen.push_back(request.method);
  return seen;
}

// The daily limit is spent only when there is something new: a database
// whose date the server's HEAD answer gives again is not downloaded.
TEST_F(DbUpdateTest, AnUnchangedDatabaseIsNotDownloadedAgain) {
  const std::string bytes = database("GB", "United Kingdom");
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}),
                {{"Last-Modified", kOldDate}});
  // Nothing installed yet: the HEAD, which costs nothing, gives the date
  // to keep all the same.
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(modifiedTime(installed()), kOldTime);
  EXPECT_EQ(methods(server_.RequestLog()), (std::vector<std::string>{"HEAD", "GET"}));

  r = update({"-v"}, WithEnv({{"TZ", "UTC"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Updating GeoLite2-Country.mmdb\n"
            "GeoLite2-Country.mmdb is up to date (2026-12-15 08:17:03 UTC)\n");
  r = update();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  auto log = server_.RequestLog();
  EXPECT_EQ(methods(log), (std::vector<std::string>{"HEAD", "GET", "HEAD", "HEAD"}));
  EXPECT_EQ(log[2].target, log[1].target);
  EXPECT_EQ(log[2].Header("User-Agent"), "marlowkest/0.2.3");
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_EQ(modifiedTime(installed()), kOldTime);
  expectNothingLeft();
}

// Whatever else the HEAD answers, or when it fails, the download goes ahead
// as it would without it, and the new file gets the HEAD's date, or the
// download's when the HEAD gave none.
TEST_F(DbUpdateTest, AnyOtherAnswerToTheDateCheckLeadsToTheDownload) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    ServeOptions options;
    time_t kept = kNewTime;
  };
  const std::vector<Case> cases = {
      {"a newer date", 200, {{"Last-Modified", kNewDate}}, {}},
      {"an older date than the installed file's",
       200,
       {{"Last-Modified", kOlderDate}},
       {},
       kOlderTime},
      {"HEAD not allowed", 405, {{"Last-Modified", kOldDate}}, {}},
      {"no date", 200, {}, {}},
      {"no date that reads as one", 200, {{"Last-Modified", "yesterday"}}, {}},
      {"a server error", 503, {{"Last-Modified", kOldDate}}, {}},
      {"no answer at all", 200, {}, {.hang_up = true}},
  };
  const std::string bytes = database("GB", "United Kingdom");
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}),
                {{"Last-Modified", kNewDate}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeDatabase(database("FR", "France"));
    setModifiedTime(installed(), kOldTime);
    server_.ServeHead(kDownloadPath, c.status, c.headers, c.options);
    const size_t before = server_.RequestLog().size();
    RunResult r = update({"-v"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("\nDownloading "), std::string::npos) << r.out;
    auto log = server_.RequestLog();
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    EXPECT_EQ(methods(log), (std::vector<std::string>{"HEAD", "GET"}));
    EXPECT_EQ(ReadFile(installed()), bytes);
    EXPECT_EQ(modifiedTime(installed()), c.kept);
    expectNothingLeft();
  }
}

// MaxMind answers the HEAD of its download address itself, with the
// database's date, and the GET with a redirect to its storage, whose date is
// the stored copy's. The file keeps the date that the next run's HEAD can
// give again; a date that no file keeps counts as none, and then the date
// of the install stands, which no HEAD matches.
TEST_F(DbUpdateTest, KeepsTheDateThatTheNextRunAsksAbout) {
  const std::string kFarDate = "Fri, 31 Dec 9999 23:59:59 GMT";
  const std::string kLastOf1969 = "Wed, 31 Dec 1969 23:59:59 GMT";
  const std::string k1966 = "Sat, 01 Jan 1966 00:00:00 GMT";
  struct Case {
    std::string name;
    std::optional<std::string> head_date;
    std::optional<std::string> storage_date;
    std::optional<time_t> kept;  // none: the time of the install
    bool found_again = false;    // the second run is up to date
  };
  const std::vector<Case> cases = {
      {"the HEAD's and the storage's", kOldDate, kNewDate, kOldTime, true},
      {"only the storage's", std::nullopt, kNewDate, kNewTime},
      {"a HEAD's date that no file keeps", kFarDate, kNewDate, kNewTime},
      {"the year 9999", kFarDate, kFarDate, std::nullopt},
      {"no dates that read as dates", "yesterday", "tomorrow", std::nullopt},
      {"the last second before 1970", kLastOf1969, kLastOf1969, std::nullopt},
      {"a date before 1970", k1966, k1966, std::nullopt},
  };
  const std::string bytes = database("GB", "United Kingdom");
  const std::string storage = "/storage/GeoLite2-Country.tar.gz";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(installed());
    std::vector<std::pair<std::string, std::string>> head, stored;
    if (c.head_date) head.emplace_back("Last-Modified", *c.head_date);
    if (c.storage_date) stored.emplace_back("Last-Modified", *c.storage_date);
    server_.ServeHead(kDownloadPath, 200, head);
    server_.Redirect(kDownloadPath, storage + "?X-Amz-Signature=abc");
    server_.Serve(storage, 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}), stored);

    // Each run either finds its date or downloads, and keeps the date again.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      const size_t before = server_.RequestLog().size();
      const time_t start = time(nullptr);
      RunResult r = update({"-v"}, WithEnv({{"TZ", "UTC"}}));
      const time_t end = time(nullptr);
      EXPECT_EQ(r.status, 0) << r.out;
      auto log = server_.RequestLog();
      log.erase(log.begin(), log.begin() + static_cast<long>(before));
      if (run == 1 && c.found_again) {
        EXPECT_EQ(r.out,
                  "Updating GeoLite2-Country.mmdb\n"
                  "GeoLite2-Country.mmdb is up to date (2026-12-15 08:17:03 UTC)\n");
        EXPECT_EQ(methods(log), std::vector<std::string>{"HEAD"});
      } else {
        EXPECT_EQ(r.out.find("up to date"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\nDownloading "), std::string::npos) << r.out;
        EXPECT_EQ(methods(log), (std::vector<std::string>{"HEAD", "GET", "GET"}));
      }
      EXPECT_EQ(ReadFile(installed()), bytes);
      if (c.kept) {
        EXPECT_EQ(modifiedTime(installed()), *c.kept);
      } else {
        EXPECT_GE(modifiedTime(installed()), start);
        EXPECT_LE(modifiedTime(installed()), end);
      }
      expectNothingLeft();
    }
  }
}

// With ACCOUNTID, MaxMind's account login: the documented address and basic
// authentication, and the key in no address. MaxMind answers with a
// redirect to its storage on another host, which must not see the
// credentials.
TEST_F(DbUpdateTest, AnAccountIdLogsInAndKeepsTheKeyFromTheStorageHost) {
  const std::string account_path = "/geoip/databases/GeoLite2-Country/download";
  const std::string account_url = server_.BaseUrl() + account_path + "?suffix=tar.gz";
  const std::string basic = "Basic MTIzNDU2OkFiMTJDZDM0RWY1NkdoNzg=";  // 123456:Ab12Cd34Ef56Gh78
  HttpsServer storage(0);
  const std::string bytes = database("GB", "United Kingdom");
  storage.Serve("/r2/GeoLite2-Country.tar.gz", 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}),
                {{"Last-Modified", kNewDate}});
  server_.Redirect(account_path,
                   storage.BaseUrl() + "/r2/GeoLite2-Country.tar.gz?X-Amz-Signature=abc");
  writeDatabase(database("FR", "France"));
  setModifiedTime(installed(), kOldTime);

  RunResult r = update({"-v"}, WithEnv({{"ACCOUNTID", "123456"}}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nDownloading " + account_url + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_EQ(modifiedTime(installed()), kNewTime);
  auto log = server_.RequestLog();
  EXPECT_EQ(methods(log), (std::vector<std::string>{"HEAD", "GET"}));
  for (const LoggedRequest& request : log) {
    EXPECT_EQ(request.target, account_path + "?suffix=tar.gz");
    EXPECT_EQ(request.Header("Authorization"), basic);
  }
  // The storage host on another port got the HEAD and the GET, each
  // without credentials.
  auto stored = storage.RequestLog();
  EXPECT_EQ(methods(stored), (std::vector<std::string>{"HEAD", "GET"}));
  for (const LoggedRequest& request : stored) {
    EXPECT_FALSE(request.HasHeader("Authorization")) << request.Header("Authorization");
  }

  // Now up to date, through the same redirect.
  r = update({"-v"}, WithEnv({{"ACCOUNTID", "123456"}, {"TZ", "UTC"}}));
  EXPECT_EQ(r.out,
            "Updating GeoLite2-Country.mmdb\n"
            "GeoLite2-Country.mmdb is up to date (2026-12-18 07:02:59 UTC)\n");
  EXPECT_EQ(methods(storage.RequestLog()), (std::vector<std::string>{"HEAD", "GET", "HEAD"}));

  // A refusal names the address without the key.
  server_.Serve(account_path, 401,
                R"({"code":"ACCOUNT_ID_REQUIRED","error":"Invalid account ID"})");
  const std::string refused =
      "Get \"" + account_url +
      "\": 401 Unauthorized: Invalid account ID\n"
      "MaxMind refused the license key: check LICENSEKEY (and ACCOUNTID, "
      "if set); see https://github.com/brevond/marlowkest#database-updates\n";
  r = update({}, WithEnv({{"ACCOUNTID", "654321"}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, refused);
  // The key, a password here, is no part of any message: one that is a
  // letter of the message's words leaves them as they are.
  r = update({}, WithEnv({{"ACCOUNTID", "654321"}, {"LICENSEKEY", "c"}}));
  EXPECT_EQ(r.out, refused);
  EXPECT_EQ(server_.RequestLog().back().Header("Authorization"), "Basic NjU0MzIxOmM=");
  EXPECT_EQ(ReadFile(installed()), bytes);
  expectNothingLeft();

  // Without ACCOUNTID, or with an empty one, the key goes in the address as
  // before, and without credentials.
  for (const char* account : {"", static_cast<const char*>(nullptr)}) {
    const size_t before = server_.RequestLog().size();
    RunOptions options;
    options.env["ACCOUNTID"] =
        account != nullptr ? std::optional<std::string>(account) : std::nullopt;
    r = update({}, options);
    log = server_.RequestLog();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log[before].target, kDownloadPath + "?edition_id=GeoLite2-Country&license_key=" +
                                      kKey + "&suffix=tar.gz");
    EXPECT_FALSE(log[before].HasHeader("Authorization"));
  }
}

// The database that each retried case installs in the end.
const std::string& retriedDatabase() {
  static const std::string bytes = database("GB", "United Kingdom");
  return bytes;
}

// The test build waits 200 ms and then 600 ms before its further attempts:
// each case's run says why it tries again, twice, and installs the third
// download.
void DbUpdateTest::expectEachTriedAgain(const std::vector<RetriedDownload>& cases) {
  for (const RetriedDownload& c : cases) {
    SCOPED_TRACE(c.name);
    writeDatabase(database("FR", "France"));
    server_.ServeInTurn(kDownloadPath, c.answers);
    server_.StallHandshakes(c.stalled_handshakes);
    const size_t before = server_.RequestLog().size();
    const auto start = std::chrono::steady_clock::now();
    RunResult r = update({"-v"});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(installed()), retriedDatabase());
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nAttempt 1 of 3 failed, trying again in 200 ms: " + c.failure +
                          "\nDownloading [^\n]+\nAttempt 2 of 3 failed, trying again in 600 ms: " +
                          c.failure + "\nDownloading [^\n]+\nOpening ")))
        << r.out;
    EXPECT_GE(took, std::chrono::milliseconds(800));
    auto log = server_.RequestLog();
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    EXPECT_EQ(methods(log), c.logged);
    expectNothingLeft();
  }
}

TEST_F(DbUpdateTest, TriesAgainAfterAFailureThatMayPass) {
  const Response good{200, TarGz({{"GeoLite2-Country.mmdb", '0', retriedDatabase()}})};
  const Response busy{503, "Service Unavailable"};
  const Response cut{200, good.body, {}, 100};
  const Response gone{200, "", {}, -1, {.hang_up = true}};
  const std::string address = "Get \"" + downloadUrl("xxxxxxxxxx") + "\": ";
  const std::string pattern = literal(address);
  expectEachTriedAgain({
      {"the server is busy",
       {busy, busy, good},
       pattern + "503 Service Unavailable: Service Unavailable"},
      {"the body breaks off", {cut, cut, good}, pattern + ".+"},
      {"no answer at all", {gone, gone, good}, pattern + ".+"},
      {"a gateway time-out",
       {{504, ""}, {408, ""}, good},
       pattern + "(504 Gateway Timeout|408 Request Timeout)"},
  });

  // Three attempts in all; the last one's failure is the run's.
  writeDatabase(database("FR", "France"));
  const std::string before_bytes = ReadFile(installed());
  server_.Serve(kDownloadPath, 503, "Service Unavailable");
  const size_t before = server_.RequestLog().size();
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, address + "503 Service Unavailable: Service Unavailable\n");
  EXPECT_EQ(server_.RequestLog().size() - before, 4u);  // the HEAD and three GETs
  EXPECT_EQ(ReadFile(installed()), before_bytes);
  expectNothingLeft();
}

// The test build gives up on a transfer below 1024 bytes a second over 4 s,
// on a request after 12 s in all, and on a TLS handshake after 3 s; each is
// tried again.
TEST_F(DbUpdateTest, TriesAgainAfterATransferReachesALimit) {
  const Response good{200, TarGz({{"GeoLite2-Country.mmdb", '0', retriedDatabase()}})};
  // A byte every half second.
  const Response crawling{200, good.body, {}, -1, {.trickle_bytes = 1, .trickle_interval_ms = 500}};
  // 16 KiB a second, far above the least rate, of a body that would take
  // half a minute.
  const Response lasting{200,
                         std::string(512 * 1024, 'x'),
                         {},
                         -1,
                         {.trickle_bytes = 4096, .trickle_interval_ms = 250}};
  const std::string pattern = literal("Get \"" + downloadUrl("xxxxxxxxxx") + "\": ");
  expectEachTriedAgain({
      {"a transfer that crawls",
       {crawling, crawling, good},
       pattern + "operation too slow: less than 1024 bytes a second over the last 4 seconds"},
      {"a transfer that lasts too long",
       {lasting, lasting, good},
       pattern + "not finished within the time limit of 12 seconds"},
      {"a TLS handshake that times out", {good}, pattern + "TLS handshake timeout", 3, {"GET"}},
  });
}

// A refusal or an archive that fails its checks would only fail again, and
// spend more of the account's daily downloads.
TEST_F(DbUpdateTest, NeverTriesAgainAfterARefusalOrABadArchive) {
  const Response good{200, TarGz({{"GeoLite2-Country.mmdb", '0', database("GB", "UK")}})};
  const std::vector<Response> first_answers = {
      {401, "Invalid license key"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {429, "Daily GeoIP database download limit reached"},
      {200, "not an archive"},
      {200, TarGz({{"GeoLite2-Country.mmdb", '0', "not a database"}})},
  };
  writeDatabase(database("FR", "France"));
  for (const Response& first : first_answers) {
    SCOPED_TRACE(first.status);
    server_.ServeInTurn(kDownloadPath, {first, good});
    const size_t before = server_.RequestLog().size();
    RunResult r = update({"-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.find("Attempt "), std::string::npos) << r.out;
    auto log = server_.RequestLog();
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    EXPECT_EQ(methods(log), (std::vector<std::string>{"HEAD", "GET"}));
    expectNothingLeft();
  }
}

TEST_F(DbUpdateTest, DirectoryRules) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  {
    RunResult r = RunProgram({TestBuildPath(), "-d", "", "db-update"}, runEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: Cannot create \n");
  }
  {
    const std::string nested = scratch_ / "a/b/c";
    RunResult r = RunProgram({TestBuildPath(), "-d", nested, "db-update"}, runEnv());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(Exists(nested + "/GeoLite2-Country.mmdb"));
  }
  const size_t requests = server_.RequestLog().size();
  {
    // Found before the download, which would cost one of the account's
    // limited daily downloads.
    const std::string file = scratch_ / "plain-file";
    WriteFile(file, "x");
    RunResult r = RunProgram({TestBuildPath(), "-d", file, "db-update"}, runEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open " + file + "/GeoLite2-Country.mmdb: not a directory\n");
    EXPECT_EQ(ReadFile(file), "x");
  }
  {
    const std::string under_file = scratch_ / "plain-file/sub";
    RunResult r = RunProgram({TestBuildPath(), "-d", under_file, "db-update"}, runEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error: Cannot create " + under_file + "\n");
  }
  {
    // A line break in the value cannot start a line of its own.
    const std::string forged = scratch_ / "plain-file/x\nGeoIP Country Edition: US";
    RunResult r = RunProgram({TestBuildPath(), "-d", forged, "db-update"}, runEnv());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Error: Cannot create " + scratch_ / "plain-file/x\\nGeoIP Country Edition: US\n");
  }
  EXPECT_EQ(server_.RequestLog().size(), requests);
  expectNothingLeft();
}

TEST_F(DbUpdateTest, ADirectoryThatCannotBeWrittenFailsBeforeTheDownload) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the program as nobody, which needs root";
  chmod(scratch_.path().c_str(), 0755);
  chmod(tmp().c_str(), 0777);
  // The database is the user's to write; only its directory is not, and
  // the message says so rather than blame the database.
  writeDatabase(database("FR", "France"));
  ASSERT_EQ(chown(installed().c_str(), 65534, 65534), 0);
  const std::string before = ReadFile(installed());
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string lock_file = db() + "/.GeoLite2-Country.mmdb.lock";
  // Whether the run can make its lock file there, or finds one of its own
  // user's that a killed run left: then only the check of the directory
  // itself stops the run before the download.
  for (const bool left_lock : {false, true}) {
    SCOPED_TRACE(left_lock ? "a lock file left by a killed run" : "no lock file");
    if (left_lock) {
      WriteFile(lock_file, "", 0600);
      ASSERT_EQ(chown(lock_file.c_str(), 65534, 65534), 0);
    }
    RunOptions options = runEnv();
    options.as_nobody = true;
    RunResult r = RunProgram({TestBuildPath(), "-d", db(), "db-update"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, left_lock ? "write " + db() + ": permission denied\n"
                               : "create " + lock_file + ": permission denied\n");
    EXPECT_TRUE(server_.RequestLog().empty());
    EXPECT_EQ(ReadFile(installed()), before);
    EXPECT_TRUE(ListDir(tmp()).empty()) << ::testing::PrintToString(ListDir(tmp()));
  }
}

// Only the date check, which costs nothing, goes out.
TEST_F(DbUpdateTest, MissingTemporaryDirectoryFailsBeforeTheDownload) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string missing = scratch_ / "no-such-tmp";
  RunResult r = update({}, WithEnv({{"TMPDIR", missing}}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "mkdir " + missing + "/marlowkest-XXXXXX: no such file or directory\n");
  EXPECT_EQ(methods(server_.RequestLog()), std::vector<std::string>{"HEAD"});
  expectNothingLeft();
}

// Another local user prepares the shared temporary directory for a run by
// root: files, links and a FIFO at every name an update used to write.
TEST_F(DbUpdateTest, WhatOthersPutInTheTemporaryDirectoryIsNeverUsed) {
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  const std::string victim = scratch_ / "victim";
  WriteFile(victim, "precious");
  // A FIFO there once hung a root update forever.
  ASSERT_EQ(mkfifo(sharedArchive().c_str(), 0666), 0);
  WriteFile(tmp() + "/testDBFile000000002", "planted copy");
  ASSERT_EQ(symlink(victim.c_str(), (tmp() + "/testDBFile000000001").c_str()), 0);
  WriteFile(tmp() + "/marlowkest-file00", "planted");
  ASSERT_EQ(mkdir((tmp() + "/marlowkest-other1").c_str(), 0777), 0);
  if (geteuid() == 0) {
    for (const std::string& name : ListDir(tmp())) {
      ASSERT_EQ(lchown((tmp() + "/" + name).c_str(), 65534, 65534), 0);
    }
  }
  const std::vector<std::string> planted = ListDir(tmp());
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_EQ(ListDir(tmp()), planted);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(tmp() + "/testDBFile000000002"), "planted copy");
}

// A temporary directory that another user may write, without the sticky
// bit (root's "sudo -E" with a user's TMPDIR): while the archive is still
// arriving, that user moves the run's private directory away and puts one
// of their own in its place, holding their own archive under the name the
// run wrote its archive to. The run keeps to the directory it made.
TEST_F(DbUpdateTest, APrivateDirectorySwappedDuringTheDownloadIsNeverUsed) {
  const std::string genuine = database("GB", "United Kingdom");
  const std::string planted =
      TarGz({{"GeoLite2-Country.mmdb", '0', database("KP", "North Korea")}});
  writeDatabase(database("FR", "France"));
  ASSERT_EQ(chmod(tmp().c_str(), 0777), 0);
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', genuine}}), {}, -1,
                ServeOptions{.hold_last_byte = true});
  ChildProcess run({TestBuildPath(), "-d", db(), "db-update"}, runEnv());
  server_.WaitUntilHolding(1);
  const std::string moved = tmp() + "/moved-away";
  const std::string look_alike =
      SwapPrivateDir(tmp(), moved, {{"GeoLite2-Country.tar.gz", planted}});
  server_.ReleaseHeldBytes();
  RunResult r = run.Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFile(installed()) == genuine);
  RunResult answer = RunProgram({ProgramPath(), "-d", db(), "-i", "81.2.69.1"});
  EXPECT_EQ(answer.out, "GB\n");
  // The other user's directory is theirs, as they left it; the run's own
  // files are gone from the one that was moved.
  ASSERT_TRUE(Exists(look_alike));
  EXPECT_EQ(ListDir(look_alike), std::vector<std::string>{"GeoLite2-Country.tar.gz"});
  EXPECT_TRUE(ReadFile(look_alike + "/GeoLite2-Country.tar.gz") == planted);
  EXPECT_TRUE(ListDir(moved).empty()) << ::testing::PrintToString(ListDir(moved));
}

// The database is installed, but the lines that say what happened are
// lost: the run fails, saying why on standard error.
TEST_F(DbUpdateTest, VerboseLinesThatCannotBeWrittenFailTheRun) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  RunResult r = RunProgram({"/bin/sh", "-c", R"(exec "$@" > /dev/full)", "sh", TestBuildPath(),
                            "-v", "-d", db(), "db-update"},
                           runEnv());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsLostOutputLine(r.err)) << r.err;
  RunResult answer = RunProgram({ProgramPath(), "-d", db(), "-i", "81.2.69.1"});
  EXPECT_EQ(answer.out, "GB\n");
  expectNothingLeft();
}

// The key is masked where it stands as the key: in the address, and in
// what the server says once it is long enough to be one. The program's own
// words (the address's other parts, the hint, the help address) stay, even
// when the key is a letter of them or one of their words.
TEST_F(DbUpdateTest, MasksTheKeyWhereItIsTheKeyOnly) {
  const std::string hint =
      "MaxMind refused the license key: check LICENSEKEY (and ACCOUNTID, if set); see "
      "https://github.com/brevond/marlowkest#database-updates\n";
  struct Case {
    std::string key;
    std::string said;   // the server's message
    std::string shown;  // as the error shows it
  };
  const Case cases[] = {
      // Too short to be a key: the server's words are not searched for it.
      {"c", "invalid license key c", "invalid license key c"},
      {"e", "key e refused", "key e refused"},
      // Words of the address: the path and the edition stay.
      {"GeoLite2-Country", "no key GeoLite2-Country", "no key xxxxxxxxxx"},
      {"geoip_download", "geoip_download is no key", "xxxxxxxxxx is no key"},
      // Keys that read differently encoded: each form the server may echo.
      {"Ab+12%2Cd34", "key Ab+12%2Cd34 or Ab%2B12%252Cd34 or Ab%2b12%252Cd34",
       "key xxxxxxxxxx or xxxxxxxxxx or xxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    server_.Serve(kDownloadPath, 401, c.said);
    RunResult r = update({"-v"}, WithEnv({{"LICENSEKEY", c.key}}));
    EXPECT_EQ(r.status, 1);
    const std::string address = downloadUrl("xxxxxxxxxx");
    EXPECT_EQ(r.out, "Updating GeoLite2-Country.mmdb\nDownloading " + address + "\nGet \"" +
                         address + "\": 401 Unauthorized: " + c.shown + "\n" + hint)
        << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Between making its private directory and opening it, a run can find
// another directory put under the name by whoever may write the temporary
// directory (strace holds the run right after the mkdir). One that is
// already marked as a run's, or open to others, is refused, and nothing in
// it is touched.
TEST_F(DbUpdateTest, ADirectorySwappedInBeforeTheRunOpensItsOwnIsRefused) {
  const std::string strace = StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  struct Case {
    std::string name;
    int mode;
    bool marked;
    std::string failure;  // after "open <directory>"
  };
  const Case cases[] = {
      {"marked as a run's already", 0700, true, "/.marlowkest-run: file exists"},
      {"open to others", 0755, false, ": not the directory this run made"},
      {"open to its group", 0770, false, ": not the directory this run made"},
  };
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  ASSERT_EQ(chmod(tmp().c_str(), 0777), 0);
  const std::string moved = scratch_ / "moved";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess traced(
        {strace, "-qq", "-o", "/dev/null", "-e", "trace=mkdirat", "-e",
         "inject=mkdirat:delay_exit=5000000", TestBuildPath(), "-d", db(), "db-update"},
        tracedEnv());
    const pid_t pid = ChildRunning(traced.pid(), TestBuildPath());
    ASSERT_GT(pid, 0);
    // Held right after making its directory, whose name the call gives.
    std::string made;
    ASSERT_TRUE(WaitUntil(
        [&] {
          return HeldInSystemCall(pid, SYS_mkdirat, [&](const std::vector<unsigned long>& call) {
            const std::string name = TextInProcess(pid, call[1]);
            made = DescriptorPath(pid, call[0]) + "/" + name;
            return name.starts_with("marlowkest-");
          });
        },
        20000));
    ASSERT_EQ(made.substr(0, made.rfind('/')), tmp());
    ASSERT_EQ(rename(made.c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(made.c_str(), 0700), 0);
    if (c.marked) WriteFile(made + "/.marlowkest-run", "", 0600);
    WriteFile(made + "/theirs", "kept");
    ASSERT_EQ(chmod(made.c_str(), static_cast<mode_t>(c.mode)), 0);
    ASSERT_TRUE(HeldInSystemCall(pid, SYS_mkdirat, {}, 1)) << "the run went on too soon";
    const std::vector<std::string> theirs = ListDir(made);
    RunResult r = traced.Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "open " + made + c.failure + "\n");
    EXPECT_EQ(ListDir(made), theirs);
    EXPECT_EQ(ReadFile(made + "/theirs"), "kept");
    // Nothing downloaded: at most the date was asked.
    EXPECT_EQ(std::ranges::count(methods(server_.RequestLog()), "GET"), 0);
    EXPECT_FALSE(Exists(installed()));
    RunProgram({"/bin/rm", "-rf", made, moved});
  }
}

TEST_F(DbUpdateTest, KeysThatDecodeDifferentlyAreMaskedToo) {
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string key = "Ab+12%43d34Ef56";
  RunResult r = update({"-v"}, WithEnv({{"LICENSEKEY", key}}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find(key), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("license_key=xxxxxxxxxx&suffix=tar.gz\n"), std::string::npos) << r.out;
  ASSERT_EQ(methods(server_.RequestLog()), (std::vector<std::string>{"HEAD", "GET"}));
  for (const LoggedRequest& request : server_.RequestLog()) {
    EXPECT_NE(request.target.find("license_key=Ab%2B12%2543d34Ef56&suffix=tar.gz"),
              std::string::npos)
        << request.target;
  }
}

// Keys as they come from files and hands: each reaches the server as one
// query value, and no message shows it in any form.
TEST_F(DbUpdateTest, AnyKeyIsEncodedInTheRequestAndMaskedInEveryMessage) {
  struct Case {
    std::string key;
    std::string encoded;
  };
  const Case cases[] = {
      {"Ab12Cd34Ef56Gh78\r", "Ab12Cd34Ef56Gh78%0D"},
      {"Ab12\tCd34", "Ab12%09Cd34"},
      {"Ab12#frag", "Ab12%23frag"},
      {"Ab12&edition_id=GeoLite2-City", "Ab12%26edition_id%3DGeoLite2-City"},
      {"Ab\"12\\34", "Ab%2212%5C34"},
      {"Ab12\xff\xfe", "Ab12%FF%FE"},
      {"my_key_9", "my_key_9"},
  };
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    const size_t before = server_.RequestLog().size();
    RunResult r = update({"-v"}, WithEnv({{"LICENSEKEY", c.key}}));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(c.key), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(c.encoded), std::string::npos) << r.out;
    auto log = server_.RequestLog();
    // The check of the database's date, then the download.
    ASSERT_EQ(log.size(), before + 2);
    const std::string target =
        kDownloadPath + "?edition_id=GeoLite2-Country&license_key=" + c.encoded + "&suffix=tar.gz";
    EXPECT_EQ(log.back().method, "GET");
    EXPECT_EQ(log.back().target, target);
    EXPECT_EQ(log[before].method, "HEAD");
    EXPECT_EQ(log[before].target, target);
  }
}

TEST_F(DbUpdateTest, RequestFailuresMaskTheKey) {
  const std::string query = "?license_key=" + std::string(kKey);
  for (int i = 1; i <= 11; ++i) {
    server_.Redirect("/hop" + std::to_string(i), "/hop" + std::to_string(i + 1) + query);
  }
  server_.Redirect(kDownloadPath, "/hop1" + query);
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() +
                       "/hop9?license_key=xxxxxxxxxx\": stopped after 10 redirects\n");
  // Ten requests each for the date check and the download.
  EXPECT_EQ(server_.RequestLog().size(), 20u);
  expectNothingLeft();
}

// An address the server redirects to is its text: the key it echoes there,
// in any parameter, is masked in each message that names the address.
TEST_F(DbUpdateTest, TheKeyInAnAddressTheServerChoseIsMasked) {
  const std::string moved = "/moved?k=" + std::string(kKey);
  server_.Redirect(kDownloadPath, moved);
  server_.Serve("/moved", 200, std::string(1536 * 1024, 'n'));
  RunResult r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() +
                       "/moved?k=xxxxxxxxxx\": response body larger than 1048576 bytes\n");
  server_.Serve("/moved", 404, "nothing here");
  r = update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Get \"" + server_.BaseUrl() + "/moved?k=xxxxxxxxxx\": 404 Not Found: nothing here\n");
  expectNothingLeft();
}

TEST(DbUpdateOffline, UnreachableServerMasksTheKeyInEveryForm) {
  const std::pair<std::string, std::string> keys[] = {
      {kKey, kKey},
      {"Ab12\r", "Ab12%0D"},
      {"Ab&12 34", "Ab%2612%2034"},
  };
  for (const auto& [key, encoded] : keys) {
    SCOPED_TRACE(encoded);
    ScratchDir scratch;
    ClosedPort closed;
    PointTestBuildAt(closed.BaseUrl());
    RunResult r = RunProgram({TestBuildPath(), "-d", scratch / "db", "db-update"},
                             WithEnv({{"LICENSEKEY", key}, {"TMPDIR", scratch.path()}}));
    EXPECT_EQ(r.status, 1);
    const std::string prefix = "Get \"" + closed.BaseUrl() +
                               "/app/geoip_download?edition_id=GeoLite2-Country&license_key="
                               "xxxxxxxxxx&suffix=tar.gz\": ";
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    EXPECT_EQ(r.out.find(key), std::string::npos);
    EXPECT_EQ(r.out.find(encoded), std::string::npos);
    // The directory step comes before the download; the run's own files go.
    EXPECT_EQ(ListDir(scratch.path()), std::vector<std::string>{"db"});
  }
}

TEST_F(DbUpdateTest, WhichEntriesAreTaken) {
  const std::string good = database("GB", "United Kingdom");
  serveArchive({
      {"GeoLite2-Country.mmdb/", '5', ""},
      {"x/GeoLite2-Country.mmdb", '2', "", "/etc/passwd"},
      {"y/GeoLite2-Country.mmdb", '1', "", "COPYRIGHT.txt"},
      {"z/geolite2-country.mmdb", '0', good},
      {"GeoLite2-Country.mmdb.sig", '0', good},
      {"old/MyGeoLite2-Country.mmdb", '\0', good},
  });
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), good);
}

// A cron job must learn that its update failed: an archive without the
// database installs nothing and says what is missing.
TEST_F(DbUpdateTest, AnArchiveWithoutTheDatabaseIsAFailure) {
  const std::string good = database("GB", "United Kingdom");
  writeDatabase(database("FR", "France"));
  const std::string before = ReadFile(installed());
  const std::vector<std::vector<TarEntry>> archives = {
      {{"GeoLite2-Country_20261215/README.txt", '0', "read me"}},
      {},
      {{"GeoLite2-Country.mmdb", '2', "", "/usr/share/GeoIP/other.mmdb"}},
      {{"GeoLite2-Country.mmdb", '1', "", "README.txt"}},
      {{"GeoLite2-Country.mmdb", '3', ""}},
      {{"GeoLite2-Country.mmdb/", '5', ""}},
      {{"GeoLite2-Country.mmdb", '6', ""}},
  };
  for (size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(i);
    serveArchive(archives[i]);
    RunResult r = update({"-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\nNo GeoLite2-Country\\.mmdb found in " + archivePattern() + "\n$")))
        << r.out;
    EXPECT_EQ(ReadFile(installed()), before);
    expectNothingLeft();
  }
}

TEST_F(DbUpdateTest, ValidationAsksWhatALookupWillAsk) {
  struct Case {
    std::string type;
    bool passes;
  };
  const Case cases[] = {
      {"GeoLite2-City", true},        {"GeoIP2-Country", true}, {"GeoIP2-Enterprise", true},
      {"GeoLite2-ASN", false},        {"GeoIP2-ISP", false},    {"GeoIP2-Domain", false},
      {"GeoIP2-Anonymous-IP", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    writeDatabase(database("FR", "France"));
    const std::string before = ReadFile(installed());
    const std::string bytes = database("GB", "United Kingdom", c.type);
    serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
    RunResult r = update();
    if (c.passes) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFile(installed()), bytes);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(std::regex_match(
          r.out,
          std::regex("Downloaded GeoLite2-Country.mmdb database \\(" + privateDirPattern(tmp()) +
                     "/testDBFile[0-9]{9}\\) corrupt, aborting "
                     "updating\n")))
          << r.out;
      EXPECT_EQ(ReadFile(installed()), before);
    }
    expectNothingLeft();
  }
}

// Whatever goes wrong, wherever in the archive: the installed database stays
// byte for byte as it was.
TEST_F(DbUpdateTest, AFailureAnywhereLeavesTheDatabaseAsItWas) {
  const std::string good = database("GB", "United Kingdom");
  const std::string tar =
      Tar({{"GeoLite2-Country.mmdb", '0', good}, {"README", '0', std::string(4096, 'r')}});
  const std::string gz = Gzip(tar);
  auto corruptAt = [](std::string bytes, size_t at, size_t count) {
    for (size_t i = 0; i < count; ++i) bytes[at + i] = static_cast<char>(bytes[at + i] ^ 0x5a);
    return bytes;
  };
  std::string cut_tar = tar;
  cut_tar.resize(tar.size() - 3000);
  const std::string stored = Gzip(tar, 0);
  const std::vector<FailingDownload> cases = {
      {"thirteen bytes of the database corrupted", corruptAt(stored, 600, 13),
       "gzip: incorrect data check\n"},
      {"the CRC of the last member", corruptAt(gz, gz.size() - 8, 1),
       "gzip: incorrect data check\n"},
      {"the length of the last member", corruptAt(gz, gz.size() - 4, 1),
       "gzip: incorrect length check\n"},
      {"the gzip stream cut short", gz.substr(0, gz.size() - 20),
       "gzip: unexpected end of input\n"},
      {"the tar stream cut after the database", Gzip(cut_tar), ".+\n"},
      {"a second matching entry that is broken",
       TarGz({{"a/GeoLite2-Country.mmdb", '0', good},
              {"b/GeoLite2-Country.mmdb", '0', "garbage, not a database"}}),
       "Downloaded GeoLite2-Country.mmdb database \\(.*/testDBFile[0-9]{9}\\) corrupt, aborting "
       "updating\n"},
      {"an empty database entry", TarGz({{"GeoLite2-Country.mmdb", '0', ""}}),
       "Downloaded GeoLite2-Country.mmdb database \\(.*/testDBFile[0-9]{9}\\) corrupt, aborting "
       "updating\n"},
  };
  expectEachFailsLeavingTheDatabase(cases);
}

TEST_F(DbUpdateTest, OfSeveralMatchingEntriesTheLastIsInstalled) {
  const std::string first = database("GB", "United Kingdom");
  const std::string last = database("DE", "Germany");
  serveArchive({{"a/GeoLite2-Country.mmdb", '0', first}, {"b/GeoLite2-Country.mmdb", '0', last}});
  RunResult r = update({"-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Both are tested, one is installed.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6) << r.out;
  EXPECT_EQ(ReadFile(installed()), last);
  expectNothingLeft();
}

// Limits of the test build: 1 MiB of archive, 512 KiB of database, 64 KiB
// of other entries.
TEST_F(DbUpdateTest, SizeLimits) {
  const std::string good = database("GB", "United Kingdom");
  // Valid, and over half the database limit.
  const std::string large = database("GB", std::string(300 * 1024, 'n'));
  std::string noise(1536 * 1024, '\0');
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919) >> 3);
  const std::vector<FailingDownload> cases = {
      {"an archive over the limit", noise,
       "Get \"" + literal(downloadUrl("xxxxxxxxxx")) +
           "\": response body larger than 1048576 bytes\n"},
      {"a database entry over the limit",
       TarGz({{"GeoLite2-Country.mmdb", '0', good + std::string(600 * 1024, '\0')}}),
       "Downloaded GeoLite2-Country\\.mmdb is larger than 524288 bytes, aborting updating\n"},
      {"a database entry whose header understates it",
       TarGz({{"GeoLite2-Country.mmdb", '0', std::string(600 * 1024, '\0'), "", LongNames::kPax,
               uint64_t{1024}}}),
       ".+\n"},
      {"other entries over their limit",
       TarGz({{"README", '0', std::string(40 * 1024, 'r')},
              {"LICENSE", '0', std::string(40 * 1024, 'l')},
              {"GeoLite2-Country.mmdb", '0', good}}),
       "Downloaded archive holds more than 65536 bytes besides GeoLite2-Country\\.mmdb, aborting "
       "updating\n"},
      {"many entries that decompress past the whole archive's limit",
       TarGz({{"a/GeoLite2-Country.mmdb", '0', large}, {"b/GeoLite2-Country.mmdb", '0', large}}),
       "gzip: decompressed data larger than 589824 bytes\n"},
  };
  expectEachFailsLeavingTheDatabase(cases);
}

// A server that never stops, or hardly moves: the run ends with a message,
// having stored no more than the limit, and the database stays.
TEST_F(DbUpdateTest, EndlessAndCrawlingDownloadsEnd) {
  writeDatabase(database("FR", "France"));
  const std::string before = ReadFile(installed());
  {
    server_.ServeEndless(kDownloadPath, 200, std::string(65536, 'e'));
    RunResult r = update();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Get \"" + downloadUrl("xxxxxxxxxx") +
                         "\": response body larger than 1048576 bytes\n");
    auto log = server_.WaitUntilAnswered(2);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].method, "GET");
    EXPECT_TRUE(log[1].client_gone);
  }
  {
    // One byte every half second: far below the least rate.
    server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', database("GB", "UK")}}),
                  {}, -1, ServeOptions{.trickle_bytes = 1, .trickle_interval_ms = 500});
    RunResult r = update();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Get \"" + downloadUrl("xxxxxxxxxx") +
                         "\": operation too slow: less than 1024 bytes a second over the last 4 "
                         "seconds\n");
  }
  EXPECT_EQ(ReadFile(installed()), before);
  expectNothingLeft();
}

TEST_F(DbUpdateTest, LookupsDuringUpdatesSeeOneWholeDatabase) {
  const std::string gb = database("GB", "United Kingdom");
  const std::string fr = database("FR", "France");
  writeDatabase(gb);
  RepeatInBackground lookups([&] {
    RunResult r = RunProgram({ProgramPath(), "-d", db(), "-i", "81.2.69.1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(r.out == "GB\n" || r.out == "FR\n") << r.out;
  });
  for (int i = 0; i < 12; ++i) {
    serveArchive({{"GeoLite2-Country.mmdb", '0', i % 2 == 0 ? fr : gb}});
    RunResult r = update();
    EXPECT_EQ(r.status, 0) << r.out;
  }
  lookups.Stop();
  EXPECT_GT(lookups.steps(), 0);
}

// Runs at the same time, into one directory and into several: each waits
// for the one before it on the same directory, and none disturbs another.
TEST_F(DbUpdateTest, ConcurrentRunsTakeTurns) {
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive(
      {{"GeoLite2-Country.mmdb", '0', bytes}, {"README", '0', std::string(60 * 1024, 'r')}});
  const std::string other = scratch_ / "other";
  mkdir(other.c_str(), 0755);
  runAtOnce(8, {db(), other});
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_EQ(ReadFile(other + "/GeoLite2-Country.mmdb"), bytes);
  EXPECT_EQ(ListDir(other),
            (std::vector<std::string>{"GeoLite2-Country.mmdb", "GeoLite2-Country.mmdb.trie"}));
  EXPECT_EQ(TrieFileProblem(other + "/GeoLite2-Country.mmdb"), "");
  expectNothingLeft();
}

TEST_F(DbUpdateTest, ASecondRunWaitsForTheFirstAndSaysSo) {
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  // The test plays the first run: it holds the lock.
  const std::string lock_path = db() + "/.GeoLite2-Country.mmdb.lock";
  const int fd = HoldLock(lock_path);
  ASSERT_GE(fd, 0);
  ChildProcess second({TestBuildPath(), "-v", "-d", db(), "db-update"}, runEnv());
  EXPECT_TRUE(second.WaitForOutput(
      "\nWaiting for another update of " + installed() + " to finish\n", 10000));
  EXPECT_TRUE(server_.RequestLog().empty());
  // As the first run does when it finishes.
  ReleaseLock(lock_path, fd);
  RunResult r = second.Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), bytes);
  expectNothingLeft();
}

// A lock whose file was removed and made anew guards nothing: A holds the
// lock, B waits on A's file, A finishes and removes it while C makes a new
// one and locks it. B must then wait for C, not run beside it.
TEST_F(DbUpdateTest, ARunWaitsForTheLockFileThatHasTheNameNow) {
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  const std::string lock_path = db() + "/.GeoLite2-Country.mmdb.lock";
  const int a = HoldLock(lock_path);
  ASSERT_GE(a, 0);
  ChildProcess b({TestBuildPath(), "-v", "-d", db(), "db-update"}, runEnv());
  // B has A's file open once it says it waits.
  ASSERT_TRUE(
      b.WaitForOutput("\nWaiting for another update of " + installed() + " to finish\n", 20000));
  ASSERT_EQ(unlink(lock_path.c_str()), 0);
  const int c = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(c, 0);
  ASSERT_EQ(flock(c, LOCK_EX), 0);
  close(a);
  // While C holds the lock, B does nothing: no request, no database.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(server_.RequestLog().empty());
  EXPECT_FALSE(Exists(installed()));
  ReleaseLock(lock_path, c);
  RunResult r = b.Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), bytes);
  expectNothingLeft();
}

// Two database directories whose GeoLite2-Country.mmdb are links to one
// file: a run through either link locks beside the file it replaces, so
// runs through the two take turns, and one never removes the replacement
// that the other is writing.
TEST_F(DbUpdateTest, RunsThroughTwoLinksToOneDatabaseTakeTurns) {
  const std::string shared = scratch_ / "shared";
  const std::string other = scratch_ / "other";
  ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  const std::string real = shared + "/country.mmdb";
  WriteFile(real, database("FR", "France"));
  ASSERT_EQ(symlink("../shared/country.mmdb", installed().c_str()), 0);
  ASSERT_EQ(symlink(real.c_str(), (other + "/GeoLite2-Country.mmdb").c_str()), 0);
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive(
      {{"GeoLite2-Country.mmdb", '0', bytes}, {"README", '0', std::string(60 * 1024, 'r')}});
  {
    // The test plays a run through the other link, with its replacement
    // being written.
    const std::string lock_path = shared + "/.country.mmdb.lock";
    const int held = HoldLock(lock_path);
    ASSERT_GE(held, 0);
    const std::string in_flight = shared + "/.country.mmdb.new123456789";
    WriteFile(in_flight, "being written", 0600);
    ChildProcess run({TestBuildPath(), "-v", "-d", db(), "db-update"}, runEnv());
    EXPECT_TRUE(
        run.WaitForOutput("Waiting for another update of " + installed() + " to finish\n", 20000));
    EXPECT_TRUE(server_.RequestLog().empty());
    EXPECT_EQ(ReadFile(in_flight), "being written");
    // That run is killed: what it wrote is stale now, and goes.
    ReleaseLock(lock_path, held);
    RunResult r = run.Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(real), bytes);
    EXPECT_EQ(ListDir(shared), (std::vector<std::string>{"country.mmdb", "country.mmdb.trie"}));
  }
  runAtOnce(6, {db(), other});
  EXPECT_EQ(ReadFile(real), bytes);
  EXPECT_EQ(ListDir(shared), (std::vector<std::string>{"country.mmdb", "country.mmdb.trie"}));
  EXPECT_EQ(TrieFileProblem(installed()), "");
  EXPECT_EQ(ListDir(other), std::vector<std::string>{"GeoLite2-Country.mmdb"});
  struct stat st;
  ASSERT_EQ(lstat(installed().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  expectNothingLeft();
}

// Which links at the database's name a run as root follows: those that no
// other user can have planted.
TEST_F(DbUpdateTest, FollowsOnlyLinksThatNoOtherUserCanHavePlanted) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another user need root";
  struct Case {
    std::string name;
    uid_t dir_owner;
    int dir_mode;
    uid_t link_owner;
    bool followed;
    bool through_another_link = false;  // root's link to the link of the case
  };
  const uid_t nobody = 65534;
  const Case cases[] = {
      {"root's link in a directory anyone can write", 0, 0777, 0, true},
      {"root's link in a sticky directory", 0, 01777, 0, true},
      {"another user's link in a directory only root can write", 0, 0755, nobody, true},
      {"another user's link in their own directory", nobody, 0755, nobody, false},
      {"another user's link in a directory anyone can write", 0, 0777, nobody, false},
      {"another user's link in a sticky directory", 0, 01777, nobody, false},
      {"another user's link in a directory their group can write", 0, 0775, nobody, false},
      {"root's link to another user's link in their own directory", nobody, 0755, nobody, false,
       true},
  };
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  const std::string before = database("FR", "France");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string base = scratch_ / ("case" + std::to_string(i));
    const std::string dir = base + "/GeoIP", real_dir = base + "/real", hop_dir = base + "/hop";
    for (const std::string& d : {base, dir, real_dir, hop_dir})
      ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    const std::string real = real_dir + "/country.mmdb";
    WriteFile(real, before, 0640);
    // The case's link and its directory: the database directory itself, or
    // a second directory that root's link at the database's name leads to.
    const std::string link_dir = c.through_another_link ? hop_dir : dir;
    const std::string link =
        link_dir + "/" + (c.through_another_link ? "next" : "GeoLite2-Country.mmdb");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    if (c.through_another_link) {
      ASSERT_EQ(symlink(link.c_str(), (dir + "/GeoLite2-Country.mmdb").c_str()), 0);
    }
    ASSERT_EQ(chown(link_dir.c_str(), c.dir_owner, c.dir_owner), 0);
    ASSERT_EQ(chmod(link_dir.c_str(), static_cast<mode_t>(c.dir_mode)), 0);
    const std::vector<std::string> in_dir = ListDir(dir);
    const size_t requests = server_.RequestLog().size();

    RunResult r = RunProgram({TestBuildPath(), "-d", dir, "db-update"}, runEnv());
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(ReadFile(real), bytes);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, link +
                           " is a symbolic link of another user (uid 65534) in a directory "
                           "others can write; not following it\n");
      EXPECT_EQ(ReadFile(real), before);
      // Nothing written, nothing asked.
      EXPECT_EQ(server_.RequestLog().size(), requests);
    }
    EXPECT_EQ(ListDir(dir), in_dir);
    EXPECT_EQ(ListDir(real_dir),
              (c.followed ? std::vector<std::string>{"country.mmdb", "country.mmdb.trie"}
                          : std::vector<std::string>{"country.mmdb"}));
    struct stat st;
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
}

// In a database directory that a group can write, one of its members
// renames a link of their own over root's trusted link while root's run is
// between looking at the link and reading it (strace holds the read of the
// link for three seconds): the run follows the link it looked at, never the
// one put in its place.
TEST_F(DbUpdateTest, ALinkSwappedWhileItIsReadIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another user need root";
  const std::string strace = StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  const std::string real_dir = scratch_ / "real";
  ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
  const std::string real = real_dir + "/country.mmdb";
  WriteFile(real, database("FR", "France"));
  const std::string secret = scratch_ / "secret";
  WriteFile(secret, "root's own", 0600);
  ASSERT_EQ(chown(db().c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(db().c_str(), 0775), 0);
  ASSERT_EQ(symlink(real.c_str(), installed().c_str()), 0);
  const std::string planted = db() + "/planted";
  ASSERT_EQ(symlink(secret.c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});

  ChildProcess traced(
      {strace, "-qq", "-o", "/dev/null", "-e", "trace=readlink,readlinkat", "-e",
       "inject=readlink,readlinkat:delay_enter=3000000", TestBuildPath(), "-d", db(), "db-update"},
      tracedEnv());
  const pid_t pid = ChildRunning(traced.pid(), TestBuildPath());
  ASSERT_GT(pid, 0);
  // Held at the read of the link at the database's name, however the run
  // names it (by its path, by its name in a directory's descriptor, or as
  // the link open as a descriptor itself); the name then leads to the other
  // user's link. Other reads of links (a sanitizer's) are held too.
  auto readsTheLink = [&](const std::vector<unsigned long>& arguments, bool at) {
    if (!at) return TextInProcess(pid, arguments[0]) == installed();
    const std::string name = TextInProcess(pid, arguments[1]);
    if (name.starts_with('/')) return name == installed();
    const std::string dir = DescriptorPath(pid, arguments[0]);
    return (name.empty() ? dir : dir + "/" + name) == installed();
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return HeldInSystemCall(
                   pid, SYS_readlinkat,
                   [&](const auto& arguments) { return readsTheLink(arguments, true); }) ||
               HeldInSystemCall(pid, SYS_readlink, [&](const auto& arguments) {
                 return readsTheLink(arguments, false);
               });
      },
      30000));
  ASSERT_EQ(rename(planted.c_str(), installed().c_str()), 0);
  RunResult r = traced.Wait();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(ReadFile(secret) == "root's own");
  EXPECT_TRUE(ReadFile(real) == bytes);
  struct stat st;
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A target that is no regular file, at the database's name or at the end of
// root's link, stays what it is: replacing it by a regular file would take
// a device or a FIFO from whatever uses it. Refused before any request.
TEST_F(DbUpdateTest, ATargetThatIsNoRegularFileIsRefusedBeforeTheDownload) {
  struct Case {
    std::string name;
    std::string kind;  // in the message
    std::function<void(const std::string& path)> make;
    mode_t type;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"a copy of /dev/null", "a character device",
       [](const std::string& path) {
         ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       S_IFCHR, true},
      {"a FIFO", "a FIFO",
       [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, S_IFIFO},
      {"a directory", "a directory",
       [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, S_IFDIR},
      {"a socket", "a socket",
       [](const std::string& path) {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
         close(fd);
       },
       S_IFSOCK},
  };
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string elsewhere = scratch_ / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  for (const Case& c : cases) {
    for (const bool through_link : {false, true}) {
      SCOPED_TRACE(c.name + (through_link ? " at the end of a link" : " at the name"));
      if (c.needs_root && geteuid() != 0) {
        std::cout << "skipped: making " << c.name << " needs root\n";
        continue;
      }
      const std::string thing = through_link ? elsewhere + "/thing" : installed();
      c.make(thing);
      if (through_link) {
        ASSERT_EQ(symlink(thing.c_str(), installed().c_str()), 0);
      }
      RunResult r = update();
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, installed() + (through_link ? " leads to " : " is ") + c.kind +
                           ", not a regular file; not replacing it\n");
      EXPECT_EQ(r.err, "");
      struct stat st;
      ASSERT_EQ(lstat(thing.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & S_IFMT, c.type);
      EXPECT_TRUE(server_.RequestLog().empty());
      EXPECT_EQ(ListDir(elsewhere),
                through_link ? std::vector<std::string>{"thing"} : std::vector<std::string>{});
      EXPECT_TRUE(ListDir(tmp()).empty());
      if (S_ISDIR(st.st_mode)) {
        ASSERT_EQ(rmdir(thing.c_str()), 0);
      } else {
        ASSERT_EQ(unlink(thing.c_str()), 0);
      }
      if (through_link) {
        ASSERT_EQ(unlink(installed().c_str()), 0);
      }
      EXPECT_TRUE(ListDir(db()).empty());
    }
  }
}

// The rule for the link at the database's name holds for every link on the
// way to it: a directory given as -d that is another user's link in a
// directory others can write is not followed, wherever in the path it is.
TEST_F(DbUpdateTest, LinksAlongTheDirectoryFollowTheSameRule) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another user need root";
  struct Case {
    std::string name;
    int shared_mode;  // of the directory that holds the link, root's
    uid_t link_owner;
    std::string below;  // what -d names under the link
    bool followed;
  };
  const uid_t nobody = 65534;
  const Case cases[] = {
      {"another user's link in a directory anyone can write", 0777, nobody, "", false},
      {"another user's link in a sticky directory", 01777, nobody, "", false},
      {"another user's link further up the path", 0777, nobody, "/GeoIP", false},
      // Nor are the missing directories made through it.
      {"another user's link above directories still to be made", 0777, nobody, "/new/GeoIP", false},
      {"another user's link in a directory only root can write", 0755, nobody, "", true},
      {"root's link in a directory anyone can write", 0777, 0, "/GeoIP", true},
  };
  const std::string bytes = database("GB", "United Kingdom");
  serveArchive({{"GeoLite2-Country.mmdb", '0', bytes}});
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Root's own directory, closed to others, and a link to it.
    const std::string base = scratch_ / ("case" + std::to_string(i));
    const std::string own = base + "/root-only", shared = base + "/shared";
    for (const std::string& d : {base, own, shared, own + "/GeoIP"}) {
      ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    }
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string link = shared + "/data";
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    ASSERT_EQ(chmod(shared.c_str(), static_cast<mode_t>(c.shared_mode)), 0);
    const std::string dir = link + c.below;
    const size_t requests = server_.RequestLog().size();

    // Named from the directory above, as the user wrote it.
    RunOptions options = runEnv();
    options.cwd = base;
    RunResult r =
        RunProgram({TestBuildPath(), "-d", dir.substr(base.size() + 1), "db-update"}, options);
    const std::string database_file = own + c.below + "/GeoLite2-Country.mmdb";
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(ReadFile(database_file) == bytes);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out,
                "shared/data is a symbolic link of another user (uid 65534) in a directory "
                "others can write; not following it\n");
      EXPECT_FALSE(Exists(database_file));
      EXPECT_EQ(ListDir(own), std::vector<std::string>{"GeoIP"});
      EXPECT_EQ(server_.RequestLog().size(), requests);
    }
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
}

// A database linked into a place the user cannot write fails before the
// download, as an unwritable database directory does (the test above);
// also when a lock file the user can write is there (left by a run that
// was killed).
TEST_F(DbUpdateTest, ADatabaseLinkedIntoAPlaceItCannotWriteFailsBeforeTheDownload) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the program as nobody, which needs root";
  chmod(scratch_.path().c_str(), 0755);
  chmod(tmp().c_str(), 0777);
  serveArchive({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}});
  const std::string before = database("FR", "France");
  for (const bool left_lock : {false, true}) {
    SCOPED_TRACE(left_lock ? "a lock file of the user's there" : "no lock file");
    // The user's directory, root's link in it, root's file at its end.
    const std::string base = scratch_ / (left_lock ? "left-lock" : "no-lock");
    const std::string dir = base + "/GeoIP", real_dir = base + "/real";
    for (const std::string& d : {base, dir, real_dir}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    const std::string name = dir + "/GeoLite2-Country.mmdb";
    const std::string real = real_dir + "/country.mmdb";
    ASSERT_EQ(symlink(real.c_str(), name.c_str()), 0);
    WriteFile(real, before);
    if (left_lock) {
      const std::string lock = real_dir + "/.country.mmdb.lock";
      WriteFile(lock, "", 0600);
      ASSERT_EQ(chown(lock.c_str(), 65534, 65534), 0);
    }
    RunOptions options = runEnv();
    options.as_nobody = true;
    RunResult r = RunProgram({TestBuildPath(), "-d", dir, "db-update"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, left_lock ? "write " + real_dir + ": permission denied\n"
                               : "create " + real_dir + "/.country.mmdb.lock: permission denied\n");
    EXPECT_TRUE(server_.RequestLog().empty());
    EXPECT_EQ(ReadFile(real), before);
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"GeoLite2-Country.mmdb"});
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
}

// A run ended by a signal removes its files at once; one killed outright
// leaves them for the next run, which removes them.
TEST_F(DbUpdateTest, InterruptedRunsLeaveNothingBehind) {
  std::string big = database("GB", "United Kingdom");
  const std::string bytes = big;
  serveArchive(
      {{"GeoLite2-Country.mmdb", '0', bytes}, {"README", '0', std::string(60 * 1024, 'r')}});
  writeDatabase(database("FR", "France"));
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    for (int delay_ms : {0, 2, 5, 10, 20, 40}) {
      SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delay_ms) + " ms");
      ChildProcess run({TestBuildPath(), "-d", db(), "db-update"}, runEnv());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      run.Signal(signal);
      RunResult r = run.Wait();
      // Either database, whole.
      RunResult answer = RunProgram({ProgramPath(), "-d", db(), "-i", "81.2.69.1"});
      EXPECT_TRUE(answer.out == "GB\n" || answer.out == "FR\n") << answer.out;
      if (signal != SIGKILL && r.status != 0) expectNothingLeft();
    }
  }
  RunResult r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(installed()), bytes);
  EXPECT_EQ(ListDir(db()),
            (std::vector<std::string>{"GeoLite2-Country.mmdb", "GeoLite2-Country.mmdb.trie"}));
  EXPECT_EQ(TrieFileProblem(installed()), "");
  // All that may stay: an empty directory of a run killed in the instant
  // between making it and marking it as a run's, which nothing tells from
  // an administrator's.
  for (const std::string& name : ListDir(tmp())) {
    EXPECT_TRUE(std::regex_match(tmp() + "/" + name, std::regex(privateDirPattern(tmp())))) << name;
    EXPECT_TRUE(ListDir(tmp() + "/" + name).empty()) << name;
  }
}

// The trie file beside the database: what a filter maps instead of
// building the trie. Its file's identity on the disk, which a rewrite
// changes and a run that leaves it alone keeps.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec modified{};
  bool operator==(const FileIdentity& other) const {
    return dev == other.dev && ino == other.ino && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

FileIdentity identityOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return {st.st_dev, st.st_ino, st.st_mtim};
}

unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The hidden files a run's install makes beside the database's name.
std::vector<std::string> hiddenFiles(const std::string& dir) {
  std::vector<std::string> names = ListDir(dir);
  std::erase_if(names, [](const std::string& name) { return !name.starts_with("."); });
  return names;
}

// Each install writes the trie file of the database it put in place, with
// the database's mode less the write permission of group and others, and
// its identity with the installed file's modification time: the HEAD's
// date, or the install's own time to the nanosecond.
TEST_F(DbUpdateTest, AnInstallWritesTheTrieFileOfItsDatabase) {
  struct Case {
    std::string name;
    std::optional<mode_t> old_mode;  // none: no database yet
    mode_t umask;
    bool dated;
    unsigned database_mode, trie_mode;
  };
  const std::vector<Case> cases = {
      {"a first database", std::nullopt, 022, true, 0644, 0644},
      {"a first database under the umask 027", std::nullopt, 027, false, 0640, 0640},
      {"a database of the mode 0640", 0640, 022, true, 0640, 0640},
      {"a database only its owner reads", 0600, 077, false, 0600, 0600},
      {"a database its group may write", 0664, 022, true, 0664, 0644},
      {"a database anyone may write", 0666, 022, false, 0666, 0644},
  };
  const std::string bytes = database("GB", "United Kingdom");
  const std::string trie = installed() + ".trie";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(installed());
    std::filesystem::remove(trie);
    if (c.old_mode) {
      writeDatabase(database("FR", "France"));
      ASSERT_EQ(chmod(installed().c_str(), *c.old_mode), 0);
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.dated) headers.emplace_back("Last-Modified", kOldDate);
    server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}), headers);
    const mode_t inherited = umask(c.umask);
    RunResult r = update();
    umask(inherited);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(ReadFile(installed()), bytes);
    EXPECT_EQ(modeOf(installed()), c.database_mode);
    EXPECT_EQ(modeOf(trie), c.trie_mode);
    if (c.dated) {
      EXPECT_EQ(modifiedTime(installed()), kOldTime);
    }
    EXPECT_EQ(TrieFileProblem(installed()), "");
    expectNothingLeft();
  }
}

// A run that finds the database up to date writes its trie file when there
// is none, or the one there is not the database's own or not as trusted
// as the database, and leaves one that is alone. An installation from
// before trie files gets one so on its next run.
TEST_F(DbUpdateTest, AnUpToDateRunMendsTheTrieFileAndLeavesAGoodOneAlone) {
  const std::string bytes = database("GB", "United Kingdom");
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}),
                {{"Last-Modified", kOldDate}});
  const std::string trie = installed() + ".trie";
  const std::string copy = scratch_ / "copy.trie";
  FileIdentity copied;
  struct Case {
    std::string name;
    std::function<void()> spoil;
  };
  const std::vector<Case> cases = {
      {"none there, as an older version left it", [&] { ASSERT_EQ(unlink(trie.c_str()), 0); }},
      {"an empty file", [&] { ASSERT_EQ(truncate(trie.c_str(), 0), 0); }},
      {"cut short",
       [&] {
         ASSERT_EQ(truncate(trie.c_str(), static_cast<off_t>(ReadFile(trie).size() / 2)), 0);
       }},
      {"a byte changed",
       [&] {
         std::string changed = ReadFile(trie);
         changed[changed.size() / 2] ^= 0x01;
         WriteFile(trie, changed);
       }},
      // The same second, which the date check compares, but another time.
      {"made for the database's file as it was before its time changed",
       [&] {
         const timespec times[2] = {{0, UTIME_OMIT}, {kOldTime, 123456789}};
         ASSERT_EQ(utimensat(AT_FDCWD, installed().c_str(), times, 0), 0);
       }},
      {"writable by its group", [&] { ASSERT_EQ(chmod(trie.c_str(), 0664), 0); }},
      {"a link to a good copy",
       [&] {
         ASSERT_EQ(rename(trie.c_str(), copy.c_str()), 0);
         ASSERT_EQ(symlink(copy.c_str(), trie.c_str()), 0);
         copied = identityOf(copy);
       }},
  };
  RunResult r = update();
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(TrieFileProblem(installed()), "");

  // A good one stays as it is: the same file, never rewritten.
  const FileIdentity good = identityOf(trie);
  r = update({"-v"}, WithEnv({{"TZ", "UTC"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Updating GeoLite2-Country.mmdb\n"
            "GeoLite2-Country.mmdb is up to date (2026-12-15 08:17:03 UTC)\n");
  EXPECT_TRUE(identityOf(trie) == good);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    const size_t before = server_.RequestLog().size();
    for (const bool verbose : {true, false}) {
      SCOPED_TRACE(verbose ? "verbose" : "quiet");
      r = update(verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{},
                 WithEnv({{"TZ", "UTC"}}));
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out, verbose ? "Updating GeoLite2-Country.mmdb\n"
                                 "GeoLite2-Country.mmdb is up to date (2026-12-15 08:17:03 UTC)\n"
                               : "");
      EXPECT_EQ(TrieFileProblem(installed()), "");
      EXPECT_EQ(ReadFile(installed()), bytes);
      expectNothingLeft();
    }
    auto log = server_.RequestLog();
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    EXPECT_EQ(methods(log), (std::vector<std::string>{"HEAD", "HEAD"}));
  }
  // The link was replaced, not written through.
  EXPECT_TRUE(identityOf(copy) == copied);
  EXPECT_FALSE(std::filesystem::is_symlink(trie));
}

// Where the database is a link, its trie file goes beside the file that
// the link leads to, which every link to it shares: on an install, and on
// a run that finds the database up to date.
TEST_F(DbUpdateTest, ADatabaseBehindALinkHasItsTrieFileBesideTheFileItLeadsTo) {
  const std::string real_dir = scratch_ / "real";
  ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
  const std::string real = real_dir + "/country.mmdb";
  WriteFile(real, database("FR", "France"), 0640);
  ASSERT_EQ(symlink("../real/country.mmdb", installed().c_str()), 0);
  const std::string bytes = database("GB", "United Kingdom");
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', bytes}}),
                {{"Last-Modified", kOldDate}});
  for (const char* run : {"the install", "a run with the trie file gone"}) {
    SCOPED_TRACE(run);
    RunResult r = update();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReadFile(real), bytes);
    EXPECT_EQ(TrieFileOf(installed()), real + ".trie");
    EXPECT_EQ(TrieFileProblem(installed()), "");
    EXPECT_EQ(modeOf(real + ".trie"), 0640u);
    EXPECT_EQ(ListDir(real_dir), (std::vector<std::string>{"country.mmdb", "country.mmdb.trie"}));
    EXPECT_EQ(ListDir(db()), std::vector<std::string>{"GeoLite2-Country.mmdb"});
    EXPECT_TRUE(ListDir(tmp()).empty());
    ASSERT_EQ(unlink((real + ".trie").c_str()), 0);
  }
  EXPECT_EQ(methods(server_.RequestLog()), (std::vector<std::string>{"HEAD", "GET", "HEAD"}));
}

// The trie file only makes long filters start sooner: when it cannot be
// written the run installs the database all the same and ends as it would,
// says why in one verbose line, leaves no replacement file behind, and
// removes the trie file of the database that was there before, which
// belongs to no database now.
TEST_F(DbUpdateTest, ATrieFileThatCannotBeWrittenFailsNothing) {
  const std::string trie = installed() + ".trie";
  const std::string gb = database("GB", "United Kingdom");
  const std::string de = database("DE", "Germany");
  const std::string installing =
      "Updating GeoLite2-Country\\.mmdb\nDownloading [^\n]+\nOpening [^\n]+\nCopy [^\n]+\nCopy "
      "[^\n]+\n";
  const std::string up_to_date =
      "Updating GeoLite2-Country\\.mmdb\nGeoLite2-Country\\.mmdb is up to date \\([^\n]+\\)\n";
  // A run of the test build with a limit on the size of the files it writes
  // (and the signal of that limit ignored, so that a write fails instead).
  auto limited = [&](const std::string& kib, std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "trap '' XFSZ; ulimit -f " + kib + "; exec \"$@\"", "sh", TestBuildPath(),
        "-d",      db()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("db-update");
    return RunProgram(argv, runEnv());
  };

  // A directory in the way: the install's rename fails, on an install and
  // on a run that finds the database up to date.
  ASSERT_EQ(mkdir(trie.c_str(), 0755), 0);
  WriteFile(trie + "/inside", "x");
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', gb}}),
                {{"Last-Modified", kOldDate}});
  struct Run {
    std::string name;
    std::vector<std::string> args;
    std::string out;  // a regular expression
  };
  const std::vector<Run> in_the_way = {
      {"an install", {"-v"}, installing},
      {"an up-to-date run", {"-v"}, up_to_date},
      {"a quiet up-to-date run", {}, ""},
  };
  for (const Run& run : in_the_way) {
    SCOPED_TRACE(run.name);
    RunResult r = update(run.args);
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string said =
        run.args.empty()
            ? ""
            : literal("Not writing " + trie + ": rename " + trie + ": ") + "is a directory\n";
    EXPECT_TRUE(std::regex_match(r.out, std::regex(run.out + said))) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(installed()), gb);
    EXPECT_EQ(RunProgram({ProgramPath(), "-d", db(), "-i", "81.2.69.1"}).out, "GB\n");
    EXPECT_EQ(ReadFile(trie + "/inside"), "x");
    EXPECT_EQ(ListDir(db()),
              (std::vector<std::string>{"GeoLite2-Country.mmdb", "GeoLite2-Country.mmdb.trie"}));
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
  std::filesystem::remove_all(trie);

  // A trie file too large for the limit on a file's size: the old database's
  // trie file goes with it.
  RunResult r = update();
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(TrieFileProblem(installed()), "");
  const std::size_t trie_size = ReadFile(trie).size();
  const std::string kib = std::to_string(trie_size / 2 / 1024);
  ASSERT_GT(trie_size / 2, 4 * de.size()) << "the limit would stop the database too";
  server_.Serve(kDownloadPath, 200, TarGz({{"GeoLite2-Country.mmdb", '0', de}}),
                {{"Last-Modified", kNewDate}});
  r = limited(kib, {"-v"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(installing + literal("Not writing " + trie + ": ") + "[^\n]+\n")))
      << r.out;
  EXPECT_EQ(ReadFile(installed()), de);
  EXPECT_EQ(ListDir(db()), std::vector<std::string>{"GeoLite2-Country.mmdb"});
  EXPECT_TRUE(ListDir(tmp()).empty());

  // The same on a run that finds the database up to date, quietly; a run
  // with room writes it.
  r = limited(kib, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ListDir(db()), std::vector<std::string>{"GeoLite2-Country.mmdb"});
  EXPECT_TRUE(ListDir(tmp()).empty());
  r = update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(TrieFileProblem(installed()), "");
  expectNothingLeft();
  EXPECT_EQ(methods(server_.RequestLog()),
            (std::vector<std::string>{"HEAD", "GET", "HEAD", "HEAD", "HEAD", "HEAD", "GET", "HEAD",
                                      "HEAD"}));
}

// A run that finds the database up to date but cannot read it cannot tell
// whether the trie file beside it belongs: it leaves it as it is, and the
// run ends as it would have.
TEST_F(DbUpdateTest, AnUpToDateRunThatCannotReadTheDatabaseLeavesItsTrieFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads a file of any mode";
  server_.Serve(kDownloadPath, 200,
                TarGz({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}}),
                {{"Last-Modified", kOldDate}});
  RunResult r = update();
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string trie = installed() + ".trie";
  const FileIdentity before = identityOf(trie);
  ASSERT_EQ(chmod(installed().c_str(), 0), 0);
  r = update({"-v"}, WithEnv({{"TZ", "UTC"}}));
  ASSERT_EQ(chmod(installed().c_str(), 0644), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "Updating GeoLite2-Country.mmdb\n"
            "GeoLite2-Country.mmdb is up to date (2026-12-15 08:17:03 UTC)\n"
            "Not writing " +
                trie + ": open " + installed() + ": permission denied\n");
  EXPECT_TRUE(identityOf(trie) == before);
  EXPECT_EQ(TrieFileProblem(installed()), "");
  expectNothingLeft();
}

// A run that was killed while it wrote the trie file's replacement left it
// hidden beside the database: the next run removes it, whether it installs
// a database or finds it up to date, and leaves what only looks like one.
TEST_F(DbUpdateTest, ATrieReplacementThatAKilledRunLeftIsRemoved) {
  server_.Serve(kDownloadPath, 200,
                TarGz({{"GeoLite2-Country.mmdb", '0', database("GB", "United Kingdom")}}),
                {{"Last-Modified", kOldDate}});
  const std::string left = db() + "/.GeoLite2-Country.mmdb.trie.new123456789";
  const std::string lookalike = db() + "/.GeoLite2-Country.mmdb.trie.new12345678";
  for (const char* run : {"an install", "an up-to-date run"}) {
    SCOPED_TRACE(run);
    WriteFile(left, "half a trie", 0600);
    WriteFile(lookalike, "someone's", 0600);
    RunResult r = update();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(Exists(left));
    EXPECT_EQ(hiddenFiles(db()),
              std::vector<std::string>{".GeoLite2-Country.mmdb.trie.new12345678"});
    EXPECT_EQ(TrieFileProblem(installed()), "");
  }
}

}  // namespace
}  // namespace marlowkest::testing
