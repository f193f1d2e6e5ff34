// Every command when one allocation fails: the program, run with a malloc
// that fails its Nth allocation (tests/support/failing_malloc) for N over
// the whole run, ends with status 0, or with status 1 and an error line,
// and leaves none of its files behind; never an abort or another signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/bzip2_writer.h"
#include "support/country_database.h"
#include "support/https_server.h"
#include "support/installed_trie.h"
#include "support/process.h"
#include "support/tar_writer.h"

namespace marlowkest::testing {
namespace {

constexpr char kKey[] = "Ab12Cd34Ef56Gh78";
const std::string kReleasesPath = "/api/repos/brevond/marlowkest/releases";
// What a trie file of another database is to the old one: bytes it does
// not take.
const std::string kStaleTrie(4096, 't');

std::string database(const std::string& code, const std::string& name) {
  return CountryDatabase({{"81.2.69.0/24", code, name}});
}

// One run of a command, in directories of its own.
struct Place {
  std::string root;
  std::string tmp;  // its TMPDIR
  std::string db;   // the database's directory
  std::string bin;  // the executable's directory
  std::string program() const { return bin + "/marlowkest"; }
};

// A command to sweep: how to prepare its place, its arguments, and the
// files that may be in its directories afterwards.
struct Command {
  std::string name;
  std::vector<std::string> args;  // after the program
  std::string input = "";         // standard input
};

class OutOfMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (MARLOWKEST_SANITIZED || std::string(MARLOWKEST_FAILING_MALLOC).empty()) {
      GTEST_SKIP() << "the sanitizers replace malloc themselves";
    }
    // One copy of the test build, linked into each run's directory: a
    // self-update renames its new file over the link and leaves this alone.
    WriteFile(scratch_ / "marlowkest", ReadFile(TestBuildPath()), 0755);
    old_database_ = database("FR", "France");
    new_database_ = database("GB", "United Kingdom");
    server_.ServeHead("/app/geoip_download", 200,
                      {{"Last-Modified", "Tue, 15 Dec 2026 10:00:00 GMT"}});
    server_.Serve("/app/geoip_download", 200,
                  TarGz({{"GeoLite2-Country_20261215/COPYRIGHT.txt", '0', "text"},
                         {"GeoLite2-Country_20261215/GeoLite2-Country.mmdb", '0', new_database_}}));
    new_program_ = ReadFile("/bin/true") + "release v0.3.0";
    const std::string asset = Bzip2(new_program_);
    server_.Serve("/download/asset.bz2", 200, asset);
    server_.Serve(kReleasesPath, 200,
                  R"([{"name":"v0.3.0","tag_name":"v0.3.0","prerelease":false,"assets":[)"
                  R"({"id":1,"name":"marlowkest_v0.3.0_linux_amd64.bz2","size":100,)"
                  R"("browser_download_url":")" +
                      server_.BaseUrl() + R"(/download/asset.bz2","digest":"sha256:)" +
                      Sha256Hex(asset) + R"("}]}])");
  }

  // A fresh place for run `n`: the old database, the program.
  Place prepare(const std::string& n) {
    const std::string root = scratch_ / n;
    Place place{root, root + "/tmp", root + "/GeoIP", root + "/bin"};
    for (const std::string& dir : {root, place.tmp, place.db, place.bin}) mkdir(dir.c_str(), 0755);
    WriteFile(place.db + "/GeoLite2-Country.mmdb", old_database_);
    WriteFile(place.db + "/GeoLite2-Country.mmdb.trie", kStaleTrie);
    EXPECT_EQ(link((scratch_ / "marlowkest").c_str(), place.program().c_str()), 0);
    return place;
  }

  std::vector<std::string> argv(const Command& command, const Place& place) const {
    std::vector<std::string> args = {place.program(), "-d", place.db};
    args.insert(args.end(), command.args.begin(), command.args.end());
    return args;
  }

  RunOptions options(const Command& command, const Place& place,
                     std::map<std::string, std::optional<std::string>> env) const {
    env.emplace("LICENSEKEY", kKey);
    env.emplace("TMPDIR", place.tmp);
    env.emplace("GITHUB_TOKEN", std::nullopt);
    env.emplace("LD_PRELOAD", MARLOWKEST_FAILING_MALLOC);
    RunOptions run = WithEnv(std::move(env));
    run.argv0 = "marlowkest";
    if (!command.input.empty()) run.input = command.input;
    return run;
  }

  // The allocations of one run of `command` that fails nothing.
  unsigned long countAllocations(const Command& command) {
    const Place place = prepare("count");
    const std::string count_file = scratch_ / "count/allocations";
    RunResult r =
        RunProgram(argv(command, place),
                   options(command, place, {{"MARLOWKEST_ALLOCATION_COUNT_FILE", count_file}}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const unsigned long count = std::stoul(ReadFile(count_file));
    std::filesystem::remove_all(place.root);
    return count;
  }

  // What a run that failed allocation `n` must have done.
  void expectCleanEnd(const Command& command, unsigned long n, const Place& place,
                      const RunResult& r) {
    const std::string said = r.out + r.err;
    SCOPED_TRACE(command.name + ", allocation " + std::to_string(n) + " failed; status " +
                 std::to_string(r.status) + ", output: " + said);
    EXPECT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << said;
    EXPECT_EQ(said.find("terminate called"), std::string::npos) << said;
    EXPECT_EQ(said.find("bad_alloc"), std::string::npos) << said;
    if (r.status == 1) {
      EXPECT_FALSE(said.empty());
    }
    EXPECT_TRUE(ListDir(place.tmp).empty()) << ::testing::PrintToString(ListDir(place.tmp));
    const std::string installed = ReadFile(place.db + "/GeoLite2-Country.mmdb");
    EXPECT_TRUE(installed == old_database_ || installed == new_database_);
    // The trie file, which a run that ran out of memory may not have
    // written: none, or the installed database's own, or the old one's
    // beside the old database; never a stale one beside a new database.
    const std::string database = place.db + "/GeoLite2-Country.mmdb";
    const std::vector<std::string> files = ListDir(place.db);
    if (files.size() == 2) {
      EXPECT_EQ(files[1], "GeoLite2-Country.mmdb.trie");
      if (installed == new_database_ || ReadFile(place.db + "/" + files[1]) != kStaleTrie) {
        EXPECT_EQ(TrieFileProblem(database), "");
      }
    } else {
      EXPECT_EQ(files, std::vector<std::string>{"GeoLite2-Country.mmdb"});
    }
    EXPECT_EQ(ListDir(place.bin), std::vector<std::string>{"marlowkest"});
    // The program as it was (the link to the one copy, which nothing
    // writes), or the new one whole.
    struct stat program {
    }, copy{};
    ASSERT_EQ(stat(place.program().c_str(), &program), 0);
    ASSERT_EQ(stat((scratch_ / "marlowkest").c_str(), &copy), 0);
    if (program.st_ino != copy.st_ino) {
      EXPECT_TRUE(ReadFile(place.program()) == new_program_);
    }
  }

  // Runs `command` failing each allocation of `failing` in turn, a few at a
  // time (another starts as soon as one ends), each within a time limit.
  void sweep(const Command& command, const std::vector<unsigned long>& failing) {
    constexpr size_t kAtOnce = 6;
    constexpr auto kLimit = std::chrono::seconds(30);
    struct Running {
      unsigned long n;
      Place place;
      std::unique_ptr<ChildProcess> child;
      std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Running> runs;
    size_t next = 0;
    while ((next < failing.size() && !HasFailure()) || !runs.empty()) {
      while (runs.size() < kAtOnce && next < failing.size() && !HasFailure()) {
        const unsigned long n = failing[next++];
        Place place = prepare(std::to_string(n));
        auto child = std::make_unique<ChildProcess>(
            argv(command, place),
            options(command, place, {{"MARLOWKEST_FAIL_ALLOCATION", std::to_string(n)}}));
        runs.push_back(
            {n, std::move(place), std::move(child), std::chrono::steady_clock::now() + kLimit});
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (auto run = runs.begin(); run != runs.end();) {
        // Ended (and not yet reaped), or past its time.
        siginfo_t info{};
        const bool ended = waitid(P_PID, static_cast<id_t>(run->child->pid()), &info,
                                  WEXITED | WNOHANG | WNOWAIT) == 0 &&
                           info.si_pid == run->child->pid();
        if (!ended && std::chrono::steady_clock::now() < run->deadline) {
          ++run;
          continue;
        }
        if (!ended) {
          ADD_FAILURE() << command.name << ", allocation " << run->n << " failed: still running";
          run->child->Signal(SIGKILL);
        }
        expectCleanEnd(command, run->n, run->place, run->child->Wait());
        std::filesystem::remove_all(run->place.root);
        run = runs.erase(run);
      }
    }
  }

  // Every allocation of the first and the last 120, where start-up, the
  // lock and the checks, and the install and cleanup allocate, and
  // `samples` more spread evenly between; then one past the last, which
  // fails nothing.
  static std::vector<unsigned long> toFail(unsigned long count, unsigned long samples) {
    constexpr unsigned long kEnds = 120;
    std::set<unsigned long> failing;
    for (unsigned long n = 1; n <= std::min(count, kEnds); ++n) failing.insert(n);
    for (unsigned long n = count > kEnds ? count - kEnds : 1; n <= count + 1; ++n) {
      failing.insert(n);
    }
    const unsigned long step = std::max(1ul, count / (samples + 1));
    for (unsigned long n = step; n < count; n += step) failing.insert(n);
    return {failing.begin(), failing.end()};
  }

  void sweepAll(const Command& command, unsigned long samples) {
    const unsigned long count = countAllocations(command);
    sweep(command, toFail(count, samples));
  }

  ScratchDir scratch_;
  HttpsServer server_;
  std::string old_database_, new_database_, new_program_;
};

TEST_F(OutOfMemoryTest, DbUpdate) { sweepAll({"db-update", {"db-update"}}, 250); }

TEST_F(OutOfMemoryTest, SelfUpdate) { sweepAll({"self-update", {"self-update"}}, 250); }

// The other commands. (Names are left out: the C library's resolver
// asserts when its own first allocations fail.)
TEST_F(OutOfMemoryTest, TheOtherCommands) {
  const Command commands[] = {
      {"the version report", {"-V"}},
      {"a lookup", {"81.2.69.1"}},
      {"the usage", {"-h"}},
      {"the filter", {"-"}, "81.2.69.1\n\n::1\n"},
  };
  for (const Command& command : commands) sweepAll(command, 100);
}

}  // namespace
}  // namespace marlowkest::testing
