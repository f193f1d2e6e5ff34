// The version report and "self-update" end to end: a copy of the test build
// asks a loopback HTTPS server for releases and replaces itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/background.h"
#include "support/bytes.h"
#include "support/bzip2_writer.h"
#include "support/country_database.h"
#include "support/https_server.h"
#include "support/process.h"

namespace marlowkest::testing {
namespace {

const std::string kReleasesPath = "/api/repos/brevond/marlowkest/releases";

std::string releaseJson(const std::string& tag, const std::string& url, const std::string& digest) {
  std::string asset = "marlowkest_" + tag + "_linux_amd64.bz2";
  std::string json = R"([{"name":"Release )" + tag + R"(","tag_name":")" + tag +
                     R"(","prerelease":false,"assets":[{"id":1,"name":")" + asset +
                     R"(","size":100,"browser_download_url":")" + url + "\"";
  if (!digest.empty()) json += R"(,"digest":")" + digest + "\"";
  return json + "}]}]";
}

// Where the command `name` is found in PATH; "" when it is not installed.
std::string commandPath(const std::string& name) {
  std::string path = RunProgram({"/bin/sh", "-c", "command -v \"$0\"", name}).out;
  if (!path.empty()) path.pop_back();
  return path;
}

// While it lives, `signal` has its default action here and so in the
// children started: a shell starts a background job (a test run in a loop,
// say) with SIGINT ignored, and a program started so keeps it ignored.
class DefaultActionForChildren {
 public:
  explicit DefaultActionForChildren(int signal) : signal_(signal) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigaction(signal_, &by_default, &inherited_);
  }
  ~DefaultActionForChildren() { sigaction(signal_, &inherited_, nullptr); }
  DefaultActionForChildren(const DefaultActionForChildren&) = delete;
  DefaultActionForChildren& operator=(const DefaultActionForChildren&) = delete;

 private:
  int signal_;
  struct sigaction inherited_ {};
};

std::pair<dev_t, ino_t> identityOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return {st.st_dev, st.st_ino};
}

// The processes that run a new program staged beside `program` (whose
// name then is ".<name>.new" and nine digits, or has gone).
std::vector<pid_t> runningStaged(const std::string& program) {
  const size_t slash = program.rfind('/');
  const std::string staged = program.substr(0, slash) + "/." + program.substr(slash + 1) + ".new";
  std::vector<pid_t> running;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::error_code error;
    const std::string exe = std::filesystem::read_symlink(entry.path() / "exe", error);
    if (!error && exe.starts_with(staged)) running.push_back(std::stoi(entry.path().filename()));
  }
  return running;
}

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir(tmp().c_str(), 0755);
    mkdir(bin().c_str(), 0755);
    WriteFile(program(), ReadFile(TestBuildPath()), 0755);
  }
  // A new program that a failed test left running goes with the test.
  void TearDown() override {
    for (pid_t pid : runningStaged(program())) kill(pid, SIGKILL);
  }

  std::string tmp() const { return scratch_ / "tmp"; }
  std::string bin() const { return scratch_ / "bin"; }
  std::string program() const { return bin() + "/marlowkest"; }
  std::string lockFile() const { return bin() + "/.marlowkest.lock"; }

  // What an update that failed leaves: the program as it was `before`,
  // alone in its directory, and nothing in the temporary directory.
  void expectUnchanged(const std::string& before) const {
    EXPECT_EQ(ReadFile(program()), before);
    EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
    EXPECT_TRUE(ListDir(tmp()).empty());
  }

  // What another update does: a new program renamed over the old one.
  void putInPlace(const std::string& executable) {
    const std::string incoming = bin() + "/incoming";
    WriteFile(incoming, executable, 0755);
    ASSERT_EQ(rename(incoming.c_str(), program().c_str()), 0);
  }

  // Publishes release `tag` whose executable is `executable`.
  void publish(const std::string& tag, const std::string& executable, bool with_digest = true) {
    published_ = Bzip2(executable);
    server_.Serve("/download/asset.bz2", 200, published_);
    server_.Serve(kReleasesPath, 200,
                  releaseJson(tag, server_.BaseUrl() + "/download/asset.bz2",
                              with_digest ? "sha256:" + Sha256Hex(published_) : ""));
  }

  RunResult run(const std::vector<std::string>& args, const std::string& path = "",
                std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> argv = {path.empty() ? program() : path};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, runOptions(std::move(env)));
  }

  // With the variables of `env` besides TMPDIR, and without GITHUB_TOKEN
  // unless `env` gives it.
  RunOptions runOptions(std::map<std::string, std::optional<std::string>> env = {}) const {
    env.try_emplace("TMPDIR", tmp());
    env.try_emplace("GITHUB_TOKEN", std::nullopt);
    RunOptions options = WithEnv(std::move(env));
    options.argv0 = "marlowkest";
    return options;
  }

  ScratchDir scratch_;
  HttpsServer server_;
  std::string published_;
};

// A real x86-64 program (it exits with status 0), told apart from the
// running one by what follows its end.
const std::string kNewProgram = ReadFile("/bin/true") + "release v0.3.0";

TEST_F(SelfUpdateTest, ReplacesTheExecutable) {
  publish("v0.3.0", kNewProgram);
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.3.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(ReadFile(program()), kNewProgram);
  struct stat st;
  ASSERT_EQ(stat(program().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
  EXPECT_TRUE(ListDir(tmp()).empty());
  EXPECT_EQ(RunProgram({program()}).status, 0);

  auto log = server_.RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, kReleasesPath);
  EXPECT_EQ(log[0].Header("User-Agent"), "marlowkest/0.2.3");
}

// The update is done, but the line that says so is lost: the run fails,
// saying why on standard error.
TEST_F(SelfUpdateTest, AReportThatCannotBeWrittenFailsTheRun) {
  publish("v0.3.0", kNewProgram);
  RunResult r = RunProgram({"/bin/sh", "-c", R"(exec "$0" self-update > /dev/full)", program()},
                           runOptions());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(IsLostOutputLine(r.err)) << r.err;
  EXPECT_EQ(ReadFile(program()), kNewProgram);
}

TEST_F(SelfUpdateTest, StartedThroughASymbolicLinkReplacesItsTarget) {
  publish("0.2.4", kNewProgram);
  const std::string link = scratch_ / "link-to-marlowkest";
  ASSERT_EQ(symlink(program().c_str(), link.c_str()), 0);
  RunResult r = run({"self-update"}, link);
  EXPECT_EQ(r.out, "Updated marlowkest to version 0.2.4\n");
  EXPECT_EQ(ReadFile(program()), kNewProgram);
  char target[4096] = {};
  ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), program());
}

TEST_F(SelfUpdateTest, LeftoversOfAKilledRunAreRemovedAndPlantedFilesIgnored) {
  publish("v0.3.0", kNewProgram);
  // What another user may have put at the names a download once had.
  WriteFile(tmp() + "/marlowkest_v0.3.0_linux_amd64", std::string(100000, 'x'));
  WriteFile(tmp() + "/marlowkest_v0.3.0_linux_amd64.bz2", std::string(100000, 'z'));
  // What a run killed while installing leaves beside the executable.
  WriteFile(bin() + "/.marlowkest.new123456789", std::string(100000, 'y'), 0600);
  WriteFile(bin() + "/.marlowkest.lock", "", 0600);
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(program()), kNewProgram);
  EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
  EXPECT_EQ(ListDir(tmp()), (std::vector<std::string>{"marlowkest_v0.3.0_linux_amd64",
                                                      "marlowkest_v0.3.0_linux_amd64.bz2"}));
  EXPECT_EQ(ReadFile(tmp() + "/marlowkest_v0.3.0_linux_amd64"), std::string(100000, 'x'));
}

// Another user who may write the temporary directory swaps the run's
// private directory for one of their own while the release is still
// arriving, with a file of theirs at the name the executable is
// decompressed to: the run keeps to the directory it made.
TEST_F(SelfUpdateTest, APrivateDirectorySwappedDuringTheDownloadIsNeverUsed) {
  publish("v0.3.0", kNewProgram);
  server_.Serve("/download/asset.bz2", 200, published_, {}, -1,
                ServeOptions{.hold_last_byte = true});
  ASSERT_EQ(chmod(tmp().c_str(), 0777), 0);
  ChildProcess child({program(), "self-update"}, runOptions());
  server_.WaitUntilHolding(1);
  const std::string planted = ReadFile("/bin/false");
  const std::string moved = tmp() + "/moved-away";
  const std::string look_alike = SwapPrivateDir(
      tmp(), moved,
      {{"marlowkest_v0.3.0_linux_amd64", planted}, {"marlowkest_v0.3.0_linux_amd64.bz2", ""}});
  server_.ReleaseHeldBytes();
  RunResult r = child.Wait();
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.3.0\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ReadFile(program()) == kNewProgram);
  EXPECT_EQ(ListDir(look_alike), (std::vector<std::string>{"marlowkest_v0.3.0_linux_amd64",
                                                           "marlowkest_v0.3.0_linux_amd64.bz2"}));
  EXPECT_TRUE(ReadFile(look_alike + "/marlowkest_v0.3.0_linux_amd64") == planted);
  EXPECT_TRUE(ListDir(moved).empty()) << ::testing::PrintToString(ListDir(moved));
}

// Only a program this machine runs is installed, however well its digest
// matches.
TEST_F(SelfUpdateTest, RefusesWhatIsNoX8664Executable) {
  const std::string elf = ReadFile("/bin/true");
  auto patched = [&](size_t at, std::string bytes) {
    std::string copy = elf;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  const std::pair<std::string, std::string> cases[] = {
      {"a shell script", "#!/bin/sh\necho hello\n"},
      {"empty", ""},
      {"a 32-bit program", patched(4, std::string(1, '\x01'))},
      {"a big-endian one", patched(5, std::string(1, '\x02'))},
      {"an ARM64 one", patched(18, std::string("\xb7\x00", 2))},
      {"a relocatable object", patched(16, std::string("\x01\x00", 2))},
  };
  const std::string before = ReadFile(program());
  for (const auto& [name, executable] : cases) {
    SCOPED_TRACE(name);
    publish("v0.3.0", executable);
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Downloaded marlowkest_v0.3.0_linux_amd64.bz2 is not an x86-64 Linux executable; "
              "not installing it\n");
    expectUnchanged(before);
  }
}

// The test build as the release script makes its asset from the build:
// stripped of its symbols and of the compilers' notes (publish compresses
// it as the script does).
std::string releaseExecutable(const ScratchDir& scratch) {
  const std::string stripped = scratch / "stripped";
  RunResult r = RunProgram({commandPath("strip"), "--remove-section=.comment",
                            "--remove-section=.note", "-o", stripped, TestBuildPath()});
  if (r.status != 0) throw std::runtime_error("strip failed: " + r.err);
  return ReadFile(stripped);
}

// `program` with the one string `from` of its tables (a name between two
// NUL bytes) changed to `to`, of the same length; "" when there is not
// exactly one.
std::string withName(std::string program, const std::string& from, const std::string& to) {
  const std::string needle = std::string(1, '\0') + from + '\0';
  const size_t at = program.find(needle);
  if (to.size() != from.size() || at == std::string::npos ||
      program.find(needle, at + 1) != std::string::npos) {
    return "";
  }
  program.replace(at + 1, to.size(), to);
  return program;
}

// A static x86-64 program of one segment whose code is `code`, for new
// programs that do one thing.
std::string tinyProgram(const std::string& code) {
  constexpr std::uint64_t kBase = 0x400000, kHeaders = 64 + 56;
  std::string elf = {'\x7f', 'E', 'L', 'F', 2, 1, 1};
  elf.resize(16, '\0');
  const auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) elf.push_back(static_cast<char>(value >> (8 * i)));
  };
  // The file header: an executable for x86-64, one program header.
  put(2, 2), put(62, 2), put(1, 4), put(kBase + kHeaders, 8), put(64, 8), put(0, 8), put(0, 4);
  put(64, 2), put(56, 2), put(1, 2), put(0, 2), put(0, 2), put(0, 2);
  // The whole file, loaded readable and executable at kBase.
  put(1, 4), put(5, 4), put(0, 8), put(kBase, 8), put(kBase, 8);
  put(kHeaders + code.size(), 8), put(kHeaders + code.size(), 8), put(0x1000, 8);
  return elf + code;
}

// exit(0)
const std::string kExitsAtOnce =
    tinyProgram({'\x31', '\xff', '\xb8', '\x3c', 0, 0, 0, '\x0f', '\x05'});
// pause(), again and again
const std::string kWaitsForEver =
    tinyProgram({'\xb8', '\x22', 0, 0, 0, '\x0f', '\x05', '\xeb', '\xf7'});

// Output with the staged file's name (random digits) and the C library's
// path (this system's) in a fixed form.
std::string withFixedNames(const std::string& out) {
  static const std::regex staged(R"([^ (]*/\.marlowkest\.new[0-9]{9})");
  static const std::regex libc(R"([^ (]*/libc\.so\.6)");
  return std::regex_replace(std::regex_replace(out, staged, "<staged>"), libc, "<libc>");
}

// The release round trip: the test build, made into an asset as a release
// is, served as a newer release, installed byte for byte by self-update,
// and then answering a lookup.
TEST_F(SelfUpdateTest, InstallsAReleaseMadeAsTheReleaseScriptMakesOne) {
  const std::string release = releaseExecutable(scratch_);
  publish("v0.2.4", release);
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.2.4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  RunOptions decompress;
  decompress.input = published_;
  const RunResult asset = RunProgram({commandPath("bzip2"), "-dc"}, decompress);
  ASSERT_EQ(asset.status, 0) << asset.err;
  EXPECT_TRUE(ReadFile(program()) == asset.out);
  EXPECT_TRUE(asset.out == release);
  EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
  EXPECT_TRUE(ListDir(tmp()).empty());

  const std::string db = scratch_ / "GeoIP";
  ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
  WriteFile(db + "/GeoLite2-Country.mmdb",
            CountryDatabase({{"81.2.69.0/24", "GB", "United Kingdom"}}, {.ip_version = 4}));
  RunResult lookup = run({"-d", db, "81.2.69.142"});
  EXPECT_EQ(lookup.out, "GeoIP Country Edition: GB, United Kingdom\n");
  EXPECT_EQ(lookup.err, "");
  EXPECT_EQ(lookup.status, 0);
}

// Before it replaces anything, self-update runs the new program's start
// check from beside the executable: one that passes is installed; one that
// the loader refuses, that lacks a C library function it binds late, or
// that does not end within the test build's 3 s, is not, and nothing of it
// is left, running or on disk.
TEST_F(SelfUpdateTest, InstallsOnlyANewProgramThatStartsHere) {
  const std::string release = releaseExecutable(scratch_);
  const std::string not_started = "The new program v0.2.4 does not start here (";
  struct Case {
    std::string name;
    std::string executable;
    std::string out;
    double least_seconds = 0;
  };
  const Case cases[] = {
      {"one that exits 0 at once", kExitsAtOnce, "Updated marlowkest to version v0.2.4\n"},
      {"one that needs a C library version that does not exist",
       withName(release, "GLIBC_2.34", "GLIBC_9.34"),
       not_started +
           "<staged>: <libc>: version `GLIBC_9.34' not found (required by <staged>)); not "
           "installing it\n"},
      {"one that binds a C library function that does not exist",
       withName(release, "getpeername", "no_such_fun"),
       not_started + "marlowkest: the C library has no no_such_fun); not installing it\n"},
      {"one that never ends", kWaitsForEver,
       not_started + "still running after 3 seconds); not installing it\n", 3.0},
  };
  const std::string before = ReadFile(program());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.executable.empty()) << "the name to change is not in the program once";
    WriteFile(program(), before, 0755);
    publish("v0.2.4", c.executable);
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run({"self-update"});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(withFixedNames(r.out), c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_GE(took.count(), c.least_seconds);
    EXPECT_TRUE(runningStaged(program()).empty());
    if (c.out.starts_with("Updated")) {
      EXPECT_EQ(r.status, 0);
      EXPECT_TRUE(ReadFile(program()) == c.executable);
      EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
      EXPECT_TRUE(ListDir(tmp()).empty());
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(ReadFile(program()) == before);
      EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
      EXPECT_TRUE(ListDir(tmp()).empty());
    }
  }
}

// A signal that ends the run while the new program's check runs ends that
// program too, and removes the copy it runs from.
TEST_F(SelfUpdateTest, ASignalDuringTheStartCheckLeavesNothingRunning) {
  const std::string before = ReadFile(program());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    DefaultActionForChildren as_in_the_foreground(signal);
    publish("v0.2.4", kWaitsForEver);
    ChildProcess child({program(), "self-update"}, runOptions());
    ASSERT_TRUE(WaitUntil([&] { return runningStaged(program()).size() == 1; }, 20000));
    child.Signal(signal);
    RunResult r = child.Wait();
    EXPECT_EQ(r.status, 128 + signal) << r.out;
    EXPECT_TRUE(WaitUntil([&] { return runningStaged(program()).empty(); }, 5000));
    EXPECT_TRUE(ReadFile(program()) == before);
    EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
}

// A temporary directory mounted noexec, as it often is, does not stop an
// update: the new program's check runs from beside the executable. The
// mount is made in a mount namespace of the run's own, which ends with it.
TEST_F(SelfUpdateTest, ATemporaryDirectoryMountedNoexecDoesNotStopTheUpdate) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string unshare = commandPath("unshare");
  if (unshare.empty()) GTEST_SKIP() << "unshare is not installed";
  const std::vector<std::string> in_namespace = {unshare,
                                                 "--mount",
                                                 "--propagation",
                                                 "private",
                                                 "bash",
                                                 "-c",
                                                 "mount -t tmpfs -o noexec,mode=0755 tmpfs \"$1\" "
                                                 "|| exit 99; shift; exec -a marlowkest \"$@\"",
                                                 "bash",
                                                 tmp()};
  std::vector<std::string> probe = in_namespace;
  probe.push_back("true");
  if (RunResult r = RunProgram(probe); r.status != 0) {
    GTEST_SKIP() << "cannot mount a noexec file system in a mount namespace here: " << r.err;
  }
  // What runs from that directory fails to start there.
  std::vector<std::string> from_tmp = in_namespace;
  from_tmp.insert(from_tmp.end(), {"sh", "-c", "cp /bin/true \"$0\" && \"$0\"", tmp() + "/true"});
  ASSERT_EQ(RunProgram(from_tmp).status, 126);

  publish("v0.2.4", kNewProgram);
  std::vector<std::string> update = in_namespace;
  update.insert(update.end(), {program(), "self-update"});
  RunResult r = RunProgram(update, runOptions());
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.2.4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(ReadFile(program()) == kNewProgram);
  EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
}

// Limits of the test build: 4 MiB of download, 32 MiB of executable.
TEST_F(SelfUpdateTest, SizeLimits) {
  const std::string before = ReadFile(program());
  {
    // A bzip2 bomb with a correct digest.
    publish("v0.3.0", kNewProgram + std::string(33 << 20, '\0'));
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "Downloaded marlowkest_v0.3.0_linux_amd64.bz2 decompresses to more than 33554432 "
              "bytes; not installing it\n");
  }
  {
    std::string noise((4 << 20) + 44 * 1024, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 7);
    server_.Serve("/download/asset.bz2", 200, noise);
    server_.Serve(kReleasesPath, 200,
                  releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2",
                              "sha256:" + Sha256Hex(noise)));
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() +
                         "/download/asset.bz2\": response body larger than 4194304 bytes\n");
  }
  expectUnchanged(before);
}

TEST_F(SelfUpdateTest, EndlessAndCrawlingDownloadsEnd) {
  const std::string before = ReadFile(program());
  publish("v0.3.0", kNewProgram);
  server_.ServeEndless("/download/asset.bz2", 200, std::string(65536, 'e'));
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() +
                       "/download/asset.bz2\": response body larger than 4194304 bytes\n");

  publish("v0.3.0", kNewProgram);
  server_.Serve("/download/asset.bz2", 200, published_, {}, -1,
                ServeOptions{.trickle_bytes = 1, .trickle_interval_ms = 500});
  r = run({"self-update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.out.ends_with("\": operation too slow: less than 1024 bytes a second over the "
                      "last 4 seconds\n"))
      << r.out;
  expectUnchanged(before);
}

TEST_F(SelfUpdateTest, ADigestInUpperCaseHexMatches) {
  publish("v0.3.0", kNewProgram);
  std::string digest = Sha256Hex(published_);
  for (char& c : digest) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  server_.Serve(
      kReleasesPath, 200,
      releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2", "sha256:" + digest));
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(program()), kNewProgram);
}

// Self-updates at the same time take turns; while they run, the
// executable's path names a whole program at every moment. One installs
// the release; the others find a new program in place and leave it (or,
// started after it was in place, are that program: /bin/true, silent).
TEST_F(SelfUpdateTest, ConcurrentRunsTakeTurnsAndThePathNeverDisappears) {
  publish("v0.3.0", kNewProgram);
  std::atomic<int> missing{0};
  RepeatInBackground watcher([&] {
    struct stat st;
    if (stat(program().c_str(), &st) != 0) ++missing;
  });
  std::vector<std::unique_ptr<ChildProcess>> runs;
  for (int i = 0; i < 6; ++i) {
    RunOptions options = WithEnv({{"TMPDIR", tmp()}});
    options.argv0 = "marlowkest";
    runs.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{program(), "self-update"}, options));
  }
  int updated = 0;
  for (auto& child : runs) {
    RunResult r = child->Wait();
    EXPECT_EQ(r.status, 0) << r.out;
    if (r.out == "Updated marlowkest to version v0.3.0\n") {
      ++updated;
    } else if (!r.out.empty()) {
      EXPECT_EQ(r.out,
                "Another update replaced " + program() + " meanwhile; not replacing it again\n");
    }
  }
  EXPECT_EQ(updated, 1);
  watcher.Stop();
  EXPECT_EQ(missing.load(), 0);
  EXPECT_EQ(ReadFile(program()), kNewProgram);
  EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
  EXPECT_TRUE(ListDir(tmp()).empty());
}

TEST_F(SelfUpdateTest, NothingNewer) {
  const std::string before = ReadFile(program());
  const std::pair<std::string, std::string> cases[] = {
      {"0.2.3", "No new release found\n"},
      {"v0.2.3", "No newer releases found (latest v0.2.3)\n"},
      {"0.2.3+build.7", "No newer releases found (latest 0.2.3+build.7)\n"},
      {"0.2.2", "No newer releases found (latest 0.2.2)\n"},
  };
  for (const auto& [tag, message] : cases) {
    SCOPED_TRACE(tag);
    publish(tag, kNewProgram);
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(program()), before);
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
  for (const auto& request : server_.RequestLog()) EXPECT_EQ(request.target, kReleasesPath);
}

TEST_F(SelfUpdateTest, NoBinaryRelease) {
  for (const std::string body : {"[]", R"({"message":"Not Found"})", "<html>", ""}) {
    server_.Serve(kReleasesPath, 200, body);
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.out, "No binary releases found\n");
    EXPECT_EQ(r.status, 1);
  }
}

// GitHub's refusals of the release query and of the download, as it words
// them: what the server said, and the executable untouched.
TEST_F(SelfUpdateTest, RefusalsSayWhatTheServerSaid) {
  const std::string before = ReadFile(program());
  const std::string query = "Get \"" + server_.BaseUrl() + kReleasesPath + "\": ";
  server_.Serve(kReleasesPath, 404,
                R"({"message":"Not Found","documentation_url":"https://docs.github.com/rest"})");
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.out, query + "404 Not Found: Not Found\n");
  EXPECT_EQ(r.status, 1);

  server_.Serve(kReleasesPath, 502, "<html><body>Bad gateway</body></html>");
  r = run({"self-update"});
  EXPECT_EQ(r.out, query + "502 Bad Gateway: <html><body>Bad gateway</body></html>\n");

  // The release list is fine, its download is refused: an error page with
  // the digest the release publishes is still no release.
  const std::string page = "<html>Server error</html>\n";
  server_.Serve("/download/asset.bz2", 500, page);
  server_.Serve(kReleasesPath, 200,
                releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2",
                            "sha256:" + Sha256Hex(page)));
  r = run({"self-update"});
  EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() +
                       "/download/asset.bz2\": 500 Internal Server Error: <html>Server "
                       "error</html>\n");
  EXPECT_EQ(r.status, 1);
  expectUnchanged(before);

  // -V says nothing of it, as before.
  server_.Serve(kReleasesPath, 500, "oops");
  r = run({"-V"});
  EXPECT_EQ(r.out, "Version 0.2.3\n");
  EXPECT_EQ(r.status, 0);
}

// GitHub allows 60 queries an hour per address without a token; over that
// it refuses, saying so in its headers.
TEST_F(SelfUpdateTest, ASpentRateLimitSaysUntilWhenAndWhatRaisesIt) {
  const std::string before = ReadFile(program());
  const std::string query = "Get \"" + server_.BaseUrl() + kReleasesPath + "\": ";
  const std::string said =
      "API rate limit exceeded for 192.0.2.1. (But here's the good news: Authenticated requests "
      "get a higher rate limit.)";
  const std::string body =
      R"({"message":")" + said + R"(","documentation_url":"https://docs.github.com/rest"})";
  const std::vector<std::pair<std::string, std::string>> spent = {
      {"x-ratelimit-limit", "60"},
      {"x-ratelimit-remaining", "0"},
      {"x-ratelimit-reset", std::to_string(1797786000)},  // 2026-12-20 17:00:00 UTC
  };
  const std::map<std::string, std::optional<std::string>> utc = {{"TZ", "UTC"}};
  for (int status : {403, 429}) {
    SCOPED_TRACE(status);
    server_.Serve(kReleasesPath, status, body, spent);
    RunResult r = run({"self-update"}, "", utc);
    EXPECT_EQ(r.out, query + std::to_string(status) +
                         (status == 403 ? " Forbidden: " : " Too Many Requests: ") + said +
                         "\nGitHub's API rate limit for this address is used up until 2026-12-20 "
                         "17:00:00 UTC; setting GITHUB_TOKEN raises it\n");
    EXPECT_EQ(r.status, 1);
  }
  auto with_token = utc;
  with_token["GITHUB_TOKEN"] = "ghp_0123456789abcdefABCDEF";
  RunResult r = run({"self-update"}, "", with_token);
  EXPECT_EQ(r.out, query + "429 Too Many Requests: " + said +
                       "\nGitHub's API rate limit for GITHUB_TOKEN is used up until 2026-12-20 "
                       "17:00:00 UTC\n");

  // -V shows its version line alone, and the reason only when asked.
  r = run({"-V"}, "", utc);
  EXPECT_EQ(r.out, "Version 0.2.3\n");
  EXPECT_EQ(r.status, 0);
  r = run({"-V", "-v"}, "", utc);
  EXPECT_EQ(r.out, "Version 0.2.3\n" + query + "429 Too Many Requests: " + said +
                       "\nGitHub's API rate limit for this address is used up until 2026-12-20 "
                       "17:00:00 UTC; setting GITHUB_TOKEN raises it\n");
  EXPECT_EQ(r.status, 0);

  // A refusal with requests left is another matter.
  server_.Serve(kReleasesPath, 403, R"({"message":"Resource not accessible"})",
                {{"x-ratelimit-remaining", "59"}, {"x-ratelimit-reset", "1797786000"}});
  r = run({"self-update"}, "", utc);
  EXPECT_EQ(r.out, query + "403 Forbidden: Resource not accessible\n");
  EXPECT_EQ(ReadFile(program()), before);
}

// A reset time that is no time is left out of the message; the last one a
// four-digit year holds is still shown.
TEST_F(SelfUpdateTest, ARateLimitResetThatIsNoTimeIsLeftOut) {
  const std::string query = "Get \"" + server_.BaseUrl() + kReleasesPath + "\": 403 Forbidden: ";
  const std::string used_up =
      "API rate limit exceeded\nGitHub's API rate limit for this address is used up";
  const std::string raise = "; setting GITHUB_TOKEN raises it\n";
  const std::pair<std::string, std::string> cases[] = {
      {"-1", ""},
      {"0", ""},
      {"soon", ""},
      {"1797786000s", ""},
      {"1.7e9", ""},
      {"99999999999999999999", ""},  // more than the type holds
      {"6919201987190400", ""},      // a year of nine digits
      {"253402300800", ""},          // the year 10000
      {"253402300799", " until 9999-12-31 23:59:59 UTC"},
      {"1797786000", " until 2026-12-20 17:00:00 UTC"},
  };
  for (const auto& [reset, until] : cases) {
    SCOPED_TRACE(reset);
    server_.Serve(kReleasesPath, 403, R"({"message":"API rate limit exceeded"})",
                  {{"x-ratelimit-remaining", "0"}, {"x-ratelimit-reset", reset}});
    RunResult r = run({"self-update"}, "", {{"TZ", "UTC"}});
    EXPECT_EQ(r.out, query + used_up + until + raise);
    EXPECT_EQ(r.status, 1);
  }
}

// GITHUB_TOKEN goes to the API's host and to nothing else: neither to the
// asset download nor to a host that a redirect of the query leads to. No
// message shows it.
TEST_F(SelfUpdateTest, TheTokenGoesToTheApiHostOnly) {
  const std::string token = "ghp_0123456789abcdefABCDEF";
  std::map<std::string, std::optional<std::string>> options = {{"GITHUB_TOKEN", token}};
  publish("v0.3.0", kNewProgram);
  RunResult r = run({"self-update"}, "", options);
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.3.0\n");
  auto log = server_.RequestLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, kReleasesPath);
  EXPECT_EQ(log[0].Header("Authorization"), "Bearer " + token);
  EXPECT_EQ(log[1].target, "/download/asset.bz2");
  EXPECT_FALSE(log[1].HasHeader("Authorization"));

  // The query redirected to another host (port): it sees no token.
  WriteFile(program(), ReadFile(TestBuildPath()), 0755);
  HttpsServer other(0);
  other.Serve(
      "/moved/releases", 200,
      releaseJson("v0.3.0", other.BaseUrl() + "/asset.bz2", "sha256:" + Sha256Hex(published_)));
  other.Serve("/asset.bz2", 200, published_);
  server_.Redirect(kReleasesPath, other.BaseUrl() + "/moved/releases");
  r = run({"self-update"}, "", options);
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.3.0\n");
  EXPECT_EQ(server_.RequestLog().back().Header("Authorization"), "Bearer " + token);
  ASSERT_EQ(other.RequestLog().size(), 2u);
  for (const LoggedRequest& request : other.RequestLog()) {
    EXPECT_FALSE(request.HasHeader("Authorization")) << request.target;
  }
  WriteFile(program(), ReadFile(TestBuildPath()), 0755);

  // A server that repeats the token back: masked.
  server_.Serve(kReleasesPath, 401, R"({"message":"Bad credentials: )" + token + R"("})");
  r = run({"self-update"}, "", options);
  EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() + kReleasesPath +
                       "\": 401 Unauthorized: Bad credentials: xxxxxxxxxx\n");
  r = run({"-V", "-v"}, "", options);
  EXPECT_EQ(r.out.find(token), std::string::npos) << r.out;

  // One that would end the header line, or split its value, is no token.
  const std::string not_tokens[] = {
      token + "\r\nX-Forged: 1",
      token + " x",
      " " + token,
      token + "\tx",
      token + "\x7f",
      token + "\x01",
  };
  for (const std::string& bad : not_tokens) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    options["GITHUB_TOKEN"] = bad;
    const size_t requests = server_.RequestLog().size();
    r = run({"self-update"}, "", options);
    EXPECT_EQ(r.out, "GITHUB_TOKEN holds a character no token has\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(server_.RequestLog().size(), requests);
  }
}

// The token is masked where it stands as the token, in what the API says
// once it is long enough to be one; the program's own words (the query's
// address among them) stay, even when the token is one of their letters or
// words.
TEST_F(SelfUpdateTest, MasksTheTokenWhereItIsTheTokenOnly) {
  struct Case {
    std::string token;
    std::string said;
    std::string shown;
  };
  const Case cases[] = {
      {"a", "Bad credentials a", "Bad credentials a"},
      {"marlowkest", "Bad credentials: marlowkest", "Bad credentials: xxxxxxxxxx"},
      {"releases", "releases: no such token", "xxxxxxxxxx: no such token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    server_.Serve(kReleasesPath, 401, R"({"message":")" + c.said + R"("})");
    RunResult r = run({"self-update"}, "", {{"GITHUB_TOKEN", c.token}});
    EXPECT_EQ(r.out, "Get \"" + server_.BaseUrl() + kReleasesPath +
                         "\": 401 Unauthorized: " + c.shown + "\n");
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(server_.RequestLog().empty());
    EXPECT_EQ(server_.RequestLog().back().Header("Authorization"), "Bearer " + c.token);
  }
}

// The test build's dpkg directory: one of this test process's own, so that
// the lists of one test are no other's.
const std::string& testDpkgInfo() {
  static const ScratchDir dir;
  static const bool pointed = [] {
    return setenv("MARLOWKEST_TEST_DPKG_INFO", dir.path().c_str(), 1) == 0;
  }();
  EXPECT_TRUE(pointed);
  return dir.path();
}

// A package list in the test build's dpkg directory, there while it lives.
class PackageList {
 public:
  PackageList(const std::string& name, const std::vector<std::string>& paths)
      : path_(testDpkgInfo() + "/" + name + ".list") {
    std::string text;
    for (const std::string& path : paths) text += path + "\n";
    WriteFile(path_, text);
  }
  ~PackageList() { std::filesystem::remove(path_); }
  PackageList(const PackageList&) = delete;
  PackageList& operator=(const PackageList&) = delete;

 private:
  std::string path_;
};

// An executable that a Debian package installed is the package manager's
// to update: replaced behind dpkg's back, it would no longer be the file
// dpkg recorded.
TEST_F(SelfUpdateTest, LeavesAPackagesExecutableToThePackageManager) {
  publish("v0.3.0", kNewProgram);
  const std::string before = ReadFile(program());
  // The directory as another path reaches it (as /bin reaches /usr/bin).
  const std::string alias = scratch_ / "alias";
  ASSERT_EQ(symlink(bin().c_str(), alias.c_str()), 0);
  const std::string notice =
      program() + " belongs to the Debian package marlowkest; the package manager updates it\n";
  for (const std::string& listed : {program(), alias + "/marlowkest"}) {
    SCOPED_TRACE(listed);
    PackageList list("marlowkest:amd64", {"/.", "/usr", "/usr/bin", listed, "/usr/share/doc"});
    const size_t requests = server_.RequestLog().size();
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.out, notice);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(program()), before);
    EXPECT_EQ(server_.RequestLog().size(), requests);

    r = run({"-V"});
    EXPECT_EQ(r.out, "Version 0.2.3\nUpdate available: v0.3.0\n" + notice);
    EXPECT_EQ(r.status, 0);
  }

  // Another package's file of the same name elsewhere is no reason.
  WriteFile(scratch_ / "marlowkest", "another program");
  PackageList other("other", {"/usr/bin/marlowkest", scratch_ / "marlowkest"});
  RunResult r = run({"-V"});
  EXPECT_EQ(r.out,
            "Version 0.2.3\nUpdate available: v0.3.0\nRun `marlowkest self-update` to update\n");
  r = run({"self-update"});
  EXPECT_EQ(r.out, "Updated marlowkest to version v0.3.0\n");
  EXPECT_EQ(ReadFile(program()), kNewProgram);
}

TEST_F(SelfUpdateTest, RefusesADownloadThatDoesNotMatchItsDigest) {
  const std::string before = ReadFile(program());
  publish("v0.3.0", kNewProgram);
  // The server now hands out other bytes than the release vouches for.
  server_.Serve("/download/asset.bz2", 200, Bzip2("#!/bin/sh\necho tampered\n"));
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(
      r.out.starts_with("Downloaded marlowkest_v0.3.0_linux_amd64.bz2 does not match the "
                        "SHA-256 digest of release v0.3.0"))
      << r.out;
  expectUnchanged(before);
}

TEST_F(SelfUpdateTest, RefusesAReleaseWithoutDigest) {
  const std::string before = ReadFile(program());
  publish("v0.3.0", kNewProgram, /*with_digest=*/false);
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "Release v0.3.0 publishes no SHA-256 digest for marlowkest_v0.3.0_linux_amd64.bz2; "
            "not installing it\n");
  EXPECT_EQ(ReadFile(program()), before);
  EXPECT_EQ(server_.RequestLog().size(), 1u);  // nothing downloaded
}

TEST_F(SelfUpdateTest, DamagedDownloadLeavesTheExecutableAlone) {
  const std::string before = ReadFile(program());
  // A page, published with its own digest: it passes the check and fails as
  // bzip2 data.
  const std::string page = "<html>Server error</html>\n";
  server_.Serve("/download/asset.bz2", 200, page);
  server_.Serve(kReleasesPath, 200,
                releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2",
                            "sha256:" + Sha256Hex(page)));
  RunResult r = run({"self-update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "bzip2 data invalid: not bzip2 data (bad magic number)\n");
  expectUnchanged(before);
}

// While the release query runs, another user who may write the directory
// above the program's renames the program's directory away and puts a link
// in its place. The rules for links hold on the way to the program as at
// its name: another user's link in a directory others can write is not
// followed, and what the path leads to must be a regular file. Either ends
// the run before the download.
TEST_F(SelfUpdateTest, ThePathToTheProgramFollowsTheRulesForLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "links of another user need root";
  struct Case {
    std::string name;
    uid_t link_owner;
    bool fifo_there;  // at the program's name where the link leads
    std::string message;
  };
  const Case cases[] = {
      {"another user's link", 65534, false,
       bin() + " is a symbolic link of another user (uid 65534) in a directory others can write; "
               "not following it\n"},
      {"root's link to a FIFO", 0, true,
       program() + " leads to a FIFO, not a regular file; not replacing it\n"},
  };
  const std::string before = ReadFile(program());
  const std::string published = Bzip2(kNewProgram);
  const std::string moved = scratch_ / "moved-bin", other = scratch_ / "other";
  ASSERT_EQ(chmod(scratch_.path().c_str(), 0777), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpsServer server;
    server.Serve("/download/asset.bz2", 200, published);
    server.Serve(kReleasesPath, 200,
                 releaseJson("v0.3.0", server.BaseUrl() + "/download/asset.bz2",
                             "sha256:" + Sha256Hex(published)),
                 {}, -1, ServeOptions{.hold_last_byte = true});
    ChildProcess child({program(), "self-update"}, runOptions());
    server.WaitUntilHolding(1);
    ASSERT_EQ(rename(bin().c_str(), moved.c_str()), 0);
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    if (c.fifo_there) {
      ASSERT_EQ(mkfifo((other + "/marlowkest").c_str(), 0755), 0);
    }
    ASSERT_EQ(symlink(other.c_str(), bin().c_str()), 0);
    ASSERT_EQ(lchown(bin().c_str(), c.link_owner, c.link_owner), 0);
    server.ReleaseHeldBytes();
    RunResult r = child.Wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(ListDir(other),
              c.fifo_there ? std::vector<std::string>{"marlowkest"} : std::vector<std::string>{});
    EXPECT_EQ(server.RequestLog().size(), 1u);  // the release query alone
    EXPECT_TRUE(ListDir(tmp()).empty());
    // As it was, for the next case.
    ASSERT_EQ(unlink(bin().c_str()), 0);
    ASSERT_EQ(rename(moved.c_str(), bin().c_str()), 0);
    RunProgram({"/bin/rm", "-rf", other});
    expectUnchanged(before);
  }
}

// Something other than a regular file put at the program's path as the run
// starts (strace holds it right after its first look at the file by that
// path, as it asks whether a package owns it) ends the run before the
// release query.
TEST_F(SelfUpdateTest, AProgramPathThatLeadsToNoRegularFileFailsBeforeAnyRequest) {
  const std::string strace = StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  publish("v0.3.0", kNewProgram);
  const std::string moved = scratch_ / "moved-marlowkest";
  ChildProcess traced(
      {strace, "-qq", "-o", "/dev/null", "-P", program(), "-e", "trace=stat,newfstatat,statx", "-e",
       "inject=stat,newfstatat,statx:delay_exit=2000000:when=1", program(), "self-update"},
      runOptions({{"ASAN_OPTIONS", "detect_leaks=0"}}));
  const pid_t pid = ChildRunning(traced.pid(), program());
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return HeldInSystemCall(pid, SYS_newfstatat) || HeldInSystemCall(pid, SYS_stat) ||
               HeldInSystemCall(pid, SYS_statx);
      },
      20000));
  ASSERT_EQ(rename(program().c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkfifo(program().c_str(), 0755), 0);
  RunResult r = traced.Wait();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, program() + " is a FIFO, not a regular file; not replacing it\n");
  EXPECT_TRUE(server_.RequestLog().empty());
  struct stat st;
  ASSERT_EQ(lstat(program().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_TRUE(ListDir(tmp()).empty());
}

TEST_F(SelfUpdateTest, UnwritableExecutableDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "runs the program as nobody, which needs root";
  const std::string before = ReadFile(program());
  publish("v0.3.0", kNewProgram);
  chmod(scratch_.path().c_str(), 0755);
  chmod(tmp().c_str(), 0777);
  RunOptions options = WithEnv({{"TMPDIR", tmp()}});
  options.as_nobody = true;
  RunResult r = RunProgram({program(), "self-update"}, options);
  EXPECT_EQ(r.status, 1);
  // What failed is named: the lock file that could not be made, not the
  // executable.
  EXPECT_EQ(r.out, "create " + scratch_ / "bin/.marlowkest.lock" + ": permission denied\n");
  expectUnchanged(before);
}

TEST_F(SelfUpdateTest, VersionReport) {
  const std::pair<std::string, std::string> cases[] = {
      {"v0.3.0",
       "Version 0.2.3\nUpdate available: v0.3.0\nRun `marlowkest self-update` to update\n"},
      {"0.10.0",
       "Version 0.2.3\nUpdate available: 0.10.0\nRun `marlowkest self-update` to update\n"},
      {"v0.2.3", "Version 0.2.3\n"},
      {"0.2.3", "Version 0.2.3\n"},
      {"0.2.2", "Version 0.2.3\n"},
      {"v0.3.0-rc.1", "Version 0.2.3\n"},
  };
  for (const auto& [tag, out] : cases) {
    SCOPED_TRACE(tag);
    publish(tag, kNewProgram);
    RunResult r = run({"-V", "db-update"});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  server_.Serve(kReleasesPath, 403, R"({"message":"API rate limit exceeded"})");
  RunResult r = run({"--version"});
  EXPECT_EQ(r.out, "Version 0.2.3\n");
  EXPECT_EQ(r.status, 0);
}

// The test build gives up on a transfer that brings less than 1024 bytes a
// second over a window of 4 s, and -V's release query after 6 s in all.
// The lists come at eight or more times the least rate, so that a loaded
// machine, which slows the server, never trips the progress limit.
TEST_F(SelfUpdateTest, VersionReportWaitsForTheReleaseQueryOnlySoLong) {
  publish("v0.3.0", kNewProgram);
  std::string list = releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2",
                                 "sha256:" + Sha256Hex(published_));
  // A list of a newer release, padded to 240 KiB and sent at 8 KiB a
  // second: it would take 30 s, and -V gives up after 6.
  list.resize(240 * 1024, ' ');
  server_.Serve(kReleasesPath, 200, list, {}, -1,
                ServeOptions{.trickle_bytes = 4096, .trickle_interval_ms = 500});
  const auto start = std::chrono::steady_clock::now();
  RunResult version = run({"-V"});
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(version.out, "Version 0.2.3\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(server_.WaitUntilAnswered(1)[0].client_gone);
  // At the limit, not before it, and long before the list's end, with a
  // margin for a loaded machine.
  EXPECT_GE(took.count(), 6.0);
  EXPECT_LT(took.count(), 20.0);

  // self-update's requests may take longer (12 s each): it reads a whole
  // list that takes 7 s, at 32 KiB a second, and updates.
  list.resize(224 * 1024, ' ');
  server_.Serve(kReleasesPath, 200, list, {}, -1,
                ServeOptions{.trickle_bytes = 8192, .trickle_interval_ms = 250});
  RunResult update = run({"self-update"});
  EXPECT_EQ(update.out, "Updated marlowkest to version v0.3.0\n");
  EXPECT_EQ(update.status, 0);
}

TEST_F(SelfUpdateTest, GivesUpOnAReleaseListThatTrickles) {
  const std::string before = ReadFile(program());
  server_.Serve(kReleasesPath, 200,
                releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2", ""), {}, -1,
                ServeOptions{.trickle_bytes = 1, .trickle_interval_ms = 500});
  RunResult update = run({"self-update"});
  EXPECT_EQ(update.out, "Get \"" + server_.BaseUrl() + kReleasesPath +
                            "\": operation too slow: less than 1024 bytes a second over the last "
                            "4 seconds\n");
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(ReadFile(program()), before);

  RunResult version = run({"-V"});
  EXPECT_EQ(version.out, "Version 0.2.3\n");
  EXPECT_EQ(version.status, 0);
}

TEST_F(SelfUpdateTest, RefusesAReleaseListLargerThanTenMebibytes) {
  const size_t limit = size_t{10} << 20;
  publish("v0.3.0", kNewProgram);
  std::string list = releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2",
                                 "sha256:" + Sha256Hex(published_));
  list.resize(limit, ' ');
  server_.Serve(kReleasesPath, 200, list);
  RunResult version = run({"-V"});
  EXPECT_EQ(version.out,
            "Version 0.2.3\nUpdate available: v0.3.0\nRun `marlowkest self-update` to update\n");

  const std::string too_large = "Get \"" + server_.BaseUrl() + kReleasesPath +
                                "\": response body larger than 10485760 bytes\n";
  list.push_back(' ');
  server_.Serve(kReleasesPath, 200, list);
  RunResult update = run({"self-update"});
  EXPECT_EQ(update.out, too_large);
  EXPECT_EQ(update.status, 1);
  version = run({"-V"});
  EXPECT_EQ(version.out, "Version 0.2.3\n");

  // Without a length announced and without end.
  server_.ServeEndless(kReleasesPath, 200, std::string(65536, ' '));
  update = run({"self-update"});
  EXPECT_EQ(update.out, too_large);
  EXPECT_EQ(update.status, 1);
  const auto log = server_.WaitUntilAnswered(server_.RequestLog().size());
  EXPECT_TRUE(log.back().client_gone);
}

TEST_F(SelfUpdateTest, DownloadsTheReleaseOverHttpsOnly) {
  const std::string before = ReadFile(program());
  // The same host over plain http.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port()) + "/asset.bz2";
  server_.Redirect("/download/moved.bz2", plain);
  const std::pair<std::string, std::string> cases[] = {
      {plain, "Get \"" + plain + "\": unsupported protocol scheme \"http\"\n"},
      {server_.BaseUrl() + "/download/moved.bz2",
       "Get \"" + plain + "\": redirect to \"http\" not supported: only https is followed\n"},
  };
  for (const auto& [url, out] : cases) {
    SCOPED_TRACE(url);
    server_.Serve(kReleasesPath, 200, releaseJson("v0.3.0", url, "sha256:" + std::string(64, 'a')));
    RunResult r = run({"self-update"});
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(ReadFile(program()), before);
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
}

// A program that another update (a second self-update, a package upgrade)
// puts at the path while this one asks for the release, or while it waits
// for the other to finish, stays: the run says so and succeeds, having
// downloaded nothing.
TEST_F(SelfUpdateTest, ANewProgramPutInPlaceMeanwhileStays) {
  const std::string replacement = ReadFile("/bin/true") + "installed by another update";
  const std::string message =
      "Another update replaced " + program() + " meanwhile; not replacing it again\n";
  RunOptions options = WithEnv({{"TMPDIR", tmp()}});
  {
    SCOPED_TRACE("during the release query");
    publish("v0.3.0", kNewProgram);
    // The list in two pieces, 1.5 s apart.
    const std::string list = releaseJson("v0.3.0", server_.BaseUrl() + "/download/asset.bz2",
                                         "sha256:" + Sha256Hex(published_));
    server_.Serve(kReleasesPath, 200, list, {}, -1,
                  ServeOptions{.trickle_bytes = static_cast<long>(list.size() / 2 + 1),
                               .trickle_interval_ms = 1500});
    ChildProcess run({program(), "self-update"}, options);
    ASSERT_TRUE(WaitUntil([&] { return !server_.RequestLog().empty(); }, 20000));
    putInPlace(replacement);
    RunResult r = run.Wait();
    EXPECT_EQ(r.out, message);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(program()), replacement);
    EXPECT_EQ(server_.RequestLog().size(), 1u);
  }
  {
    SCOPED_TRACE("while waiting for the lock");
    WriteFile(program(), ReadFile(TestBuildPath()), 0755);
    publish("v0.3.0", kNewProgram);
    const size_t requests = server_.RequestLog().size();
    const int held = HoldLock(lockFile());
    ChildProcess run({program(), "-v", "self-update"}, options);
    const std::string waiting = "Waiting for another update of " + program() + " to finish\n";
    ASSERT_TRUE(run.WaitForOutput(waiting, 20000));
    putInPlace(replacement);
    ReleaseLock(lockFile(), held);
    RunResult r = run.Wait();
    EXPECT_EQ(r.out, waiting + message);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFile(program()), replacement);
    EXPECT_EQ(server_.RequestLog().size(), requests + 1);
  }
  EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
  EXPECT_TRUE(ListDir(tmp()).empty());
}

// Another user who can write the executable's directory (a sticky one
// open to all, say) makes the lock file and holds its lock: the update
// refuses it at once instead of waiting for that user.
TEST_F(SelfUpdateTest, ALockFileOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  const std::string before = ReadFile(program());
  publish("v0.3.0", kNewProgram);
  chmod(bin().c_str(), 01777);
  const int held = HoldLock(lockFile());
  ASSERT_EQ(fchown(held, 65534, 65534), 0);
  ChildProcess run({program(), "-v", "self-update"}, WithEnv({{"TMPDIR", tmp()}}));
  const std::string refused = "Lock file " + lockFile() +
                              " belongs to another user (uid 65534); not updating " + program() +
                              "\n";
  if (!run.WaitForOutput(refused, 20000)) run.Signal(SIGKILL);  // it waits after all
  RunResult r = run.Wait();
  EXPECT_EQ(r.out, refused);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(program()), before);
  EXPECT_EQ(server_.RequestLog().size(), 1u);  // the release query alone
  close(held);
  EXPECT_TRUE(Exists(lockFile()));
  EXPECT_TRUE(ListDir(tmp()).empty());
}

// A run waits for another's lock for at most the build's limit (15 s in the
// test build), says so with -v, and then gives up: self-update and
// db-update alike, here at the same time.
TEST_F(SelfUpdateTest, AWaitForAnotherUpdateEndsAfterTheLimit) {
  const std::string before = ReadFile(program());
  publish("v0.3.0", kNewProgram);
  const std::string db = scratch_ / "GeoIP";
  ASSERT_EQ(mkdir(db.c_str(), 0755), 0);
  const std::string database = db + "/GeoLite2-Country.mmdb";
  const int held = HoldLock(lockFile());
  const int db_held = HoldLock(db + "/.GeoLite2-Country.mmdb.lock");
  ASSERT_GE(db_held, 0);

  const auto start = std::chrono::steady_clock::now();
  ChildProcess self_update({program(), "-v", "self-update"}, WithEnv({{"TMPDIR", tmp()}}));
  ChildProcess db_update({program(), "-v", "-d", db, "db-update"},
                         WithEnv({{"TMPDIR", tmp()}, {"LICENSEKEY", "Ab12Cd34Ef56Gh78"}}));
  // A run that waits on and on fails the test, not the suite's time limit.
  const bool self_ended = self_update.WaitForOutput("; giving up\n", 45000);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      start + std::chrono::seconds(45) - std::chrono::steady_clock::now());
  const bool db_ended = db_update.WaitForOutput("; giving up\n", std::max<int>(0, left.count()));
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start);
  if (!self_ended) self_update.Signal(SIGKILL);
  if (!db_ended) db_update.Signal(SIGKILL);
  RunResult self_r = self_update.Wait();
  RunResult db_r = db_update.Wait();
  EXPECT_EQ(self_r.out, "Waiting for another update of " + program() +
                            " to finish\nAnother update of " + program() +
                            " is still running after 15 seconds; giving up\n");
  EXPECT_EQ(self_r.status, 1);
  EXPECT_EQ(db_r.out, "Updating GeoLite2-Country.mmdb\nWaiting for another update of " + database +
                          " to finish\nAnother update of " + database +
                          " is still running after 15 seconds; giving up\n");
  EXPECT_EQ(db_r.status, 1);
  // Neither gave up early; both within a margin for a loaded machine.
  EXPECT_GE(seconds.count(), 15.0);
  EXPECT_LT(seconds.count(), 45.0);
  EXPECT_EQ(ReadFile(program()), before);
  EXPECT_EQ(server_.RequestLog().size(), 1u);  // self-update's release query alone
  EXPECT_FALSE(Exists(database));
  EXPECT_TRUE(ListDir(tmp()).empty());
  ReleaseLock(lockFile(), held);
  close(db_held);
}

// SIGTERM, SIGINT or SIGHUP at the last step, while the old program is
// also reachable as "<program>.old": that hard link goes too. strace holds
// the final rename back for two seconds.
TEST_F(SelfUpdateTest, ASignalAtTheFinalRenameLeavesNoCopyOfTheOldProgram) {
  const std::string strace = StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  const std::string before = ReadFile(TestBuildPath());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    DefaultActionForChildren as_in_the_foreground(signal);
    WriteFile(program(), before, 0755);
    publish("v0.3.0", kNewProgram);
    ChildProcess traced(
        {strace, "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
         "inject=rename,renameat,renameat2:delay_enter=2000000", program(), "self-update"},
        WithEnv({{"TMPDIR", tmp()}}));
    const pid_t pid = ChildRunning(traced.pid(), program());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitUntil([&] { return Exists(program() + ".old"); }, 20000));
    kill(pid, signal);
    RunResult r = traced.Wait();
    EXPECT_EQ(r.status, 128 + signal) << r.out;
    EXPECT_EQ(ListDir(bin()), std::vector<std::string>{"marlowkest"});
    const std::string now = ReadFile(program());
    EXPECT_TRUE(now == before || now == kNewProgram);
    EXPECT_TRUE(ListDir(tmp()).empty());
  }
}

// Once a run has removed its lock file, the name is another run's: a signal
// in the moment after the removal must not take the lock file that the next
// run has made since. strace holds the run at the end of the removal (of
// the lock file by its path, or by its name in the directory's descriptor:
// then the other removals there are held too).
TEST_F(SelfUpdateTest, ASignalAfterTheLockFileIsGoneLeavesTheNextRunsLockFile) {
  const std::string strace = StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  publish("v0.3.0", kNewProgram);
  const auto old_program = identityOf(program());
  ChildProcess traced({strace, "-qq", "-o", "/dev/null", "-P", lockFile(), "-P", bin(), "-e",
                       "trace=unlink,unlinkat", "-e", "inject=unlink,unlinkat:delay_exit=2000000",
                       program(), "self-update"},
                      WithEnv({{"TMPDIR", tmp()}}));
  const pid_t pid = ChildRunning(traced.pid(), program());
  ASSERT_GT(pid, 0);
  // Installed, and the lock file removed: the run is held right there.
  ASSERT_TRUE(WaitUntil([&] { return identityOf(program()) != old_program && !Exists(lockFile()); },
                        20000));
  WriteFile(lockFile(), "", 0600);  // the next run's
  kill(pid, SIGTERM);
  RunResult r = traced.Wait();
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
  EXPECT_TRUE(Exists(lockFile()));
  EXPECT_EQ(ReadFile(program()), kNewProgram);
  EXPECT_TRUE(ListDir(tmp()).empty());
}

TEST(VersionReportOffline, ReleaseQueryFailureIsNotShown) {
  ClosedPort closed;
  PointTestBuildAt(closed.BaseUrl());
  RunOptions options;
  options.argv0.emplace("marlowkest");
  RunResult r = RunProgram({TestBuildPath(), "-V"}, options);
  EXPECT_EQ(r.out, "Version 0.2.3\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  RunResult update = RunProgram({TestBuildPath(), "self-update"}, options);
  EXPECT_EQ(update.status, 1);
  EXPECT_TRUE(update.out.starts_with("Get \"" + closed.BaseUrl() + "/api/")) << update.out;
}

}  // namespace
}  // namespace marlowkest::testing
