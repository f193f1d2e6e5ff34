// The filter's trie from the file kept beside the database: taken when it
// is as trusted as the database and made from it, ignored without a word
// otherwise, and never opened by a single lookup.
//
// To see which trie answered, the file is made from another database with
// the same data section and a different tree, and stamped with the
// identity of the database the filter opens: taken, it answers some lines
// as the other database would; ignored, every line gets the open
// database's own answer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lookup/bulk.h"
#include "mmdb/country_trie.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"
#include "support/process.h"

namespace marlowkest::lookup {
namespace {

using testing::CountryValue;
using testing::MmdbWriter;
using testing::ReadFile;
using testing::ScratchDir;
using testing::WriteFile;

constexpr char kDatabase[] = "GeoLite2-Country.mmdb";

// A database whose networks answer GB, JP and US, or with `swapped` JP
// where the other answers GB and the other way round: the data sections of
// the two are the same bytes, so each one's records lie where the other's
// do.
std::string database(bool swapped) {
  MmdbWriter writer(6, 28);
  const std::uint32_t gb = writer.AddData(CountryValue("GB", "United Kingdom"));
  const std::uint32_t jp = writer.AddData(CountryValue("JP", "Japan"));
  const std::uint32_t us = writer.AddData(CountryValue("US", "United States"));
  writer.InsertOffset("81.2.69.0/24", swapped ? jp : gb);
  writer.InsertOffset("2001:db8::/32", swapped ? gb : jp);
  writer.InsertOffset("3.0.0.0/8", us);
  writer.AliasIpv4Mapped();
  return writer.Build();
}

// The identity of the database file at `path`, as the filter computes it.
mmdb::DatabaseIdentity identityOf(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  auto reader = mmdb::Reader::Open(path);
  EXPECT_TRUE(reader) << path;
  return mmdb::IdentityOf(*reader, status.st_mtim.tv_sec,
                          static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
}

// The trie file of the database at `trie_of`, stamped as made from the one
// whose identity is given.
std::string trieFile(const std::string& trie_of, const mmdb::DatabaseIdentity& identity) {
  auto reader = mmdb::Reader::Open(trie_of);
  EXPECT_TRUE(reader) << trie_of;
  const std::atomic<bool> cancel{false};
  auto trie = mmdb::CountryTrie::Build(*reader, cancel, mmdb::CountryTrie::HasPopcnt());
  EXPECT_TRUE(trie != nullptr);
  const std::vector<std::byte> bytes = mmdb::TrieFileBytes(*trie, identity);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Some 360 000 lines: far more than a block, so the filter reads the file,
// and enough that the lines outlast the file's read on another thread
// (of 90 000 lines, one run in some fifteen answered all from the tree
// before the file was read).
std::string longInput() {
  static const char* const kLines[] = {"81.2.69.7", "2001:db8::1", "3.1.2.3", "9.9.9.9",
                                       "::ffff:81.2.69.200"};
  std::string input;
  for (std::size_t i = 0; input.size() < (4u << 20); ++i) {
    input += kLines[i % std::size(kLines)];
    input += '\n';
  }
  return input;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct FilterRun {
  unsigned threads = 1;
  std::uint64_t trie_input = 0;       // 0: the filter never builds the trie
  std::uint64_t trie_file_input = 0;  // 0: it reads the file from the first block
};

// The filter's output over `input` (from a file) with the database in `dir`.
std::string filter(const std::string& dir, const std::string& input, FilterRun run) {
  ScratchDir io;
  WriteFile(io / "in", input);
  const int in = ::open((io / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(in, 0);
  EXPECT_GE(out, 0);
  BulkOptions options;
  options.in = in;
  options.out = out;
  options.threads = run.threads;
  options.trie_input = run.trie_input;
  options.trie_file_input = run.trie_file_input;
  // A run that waits (on a named pipe, say) fails the test rather than
  // hanging it.
  auto done = std::async(std::launch::async,
                         [&] { return BulkLookup(dir, {.iso = true}, false, options); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the run hangs";
    // A writer that comes and goes lets a read of a named pipe there end.
    const std::string trie = dir + "/" + kDatabase + std::string(mmdb::kTrieFileSuffix);
    ::close(::open(trie.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  const auto outcome = done.get();
  EXPECT_TRUE(outcome.has_value() && *outcome == BulkOutcome::kAllAnswered);
  ::close(in);
  ::close(out);
  return ReadFile(io / "out");
}

// Public, for the cases' helpers below.
class BulkTrieFileTest : public ::testing::Test {
 public:
  void SetUp() override {
    WriteFile(dir_ / kDatabase, database(false));
    WriteFile(other_ / kDatabase, database(true));
    own_answers_ = filter(dir_.path(), input_, {});
    other_answers_ = filter(other_.path(), input_, {});
    ASSERT_NE(own_answers_, other_answers_);
  }

  std::string databasePath() const { return dir_ / kDatabase; }
  std::string triePath() const { return databasePath() + std::string(mmdb::kTrieFileSuffix); }
  // The other database's trie, stamped as this one's.
  std::string foreignTrie() const {
    return trieFile(other_ / kDatabase, identityOf(databasePath()));
  }

  // How many lines the filter answered as the other database does, and
  // whether every other line got this database's answer.
  struct Answered {
    std::size_t as_other = 0;
    bool rest_own = true;
  };
  Answered answered(const std::string& out) const {
    const auto got = linesOf(out);
    const auto own = linesOf(own_answers_);
    const auto other = linesOf(other_answers_);
    Answered answered;
    if (got.size() != own.size()) return {0, false};
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != own[i] && got[i] == other[i]) {
        ++answered.as_other;
      } else if (got[i] != own[i]) {
        answered.rest_own = false;
      }
    }
    return answered;
  }

  // What `run` gave once it answered a line from the file, or at its
  // fifth try: on a machine so busy that the trie's thread gets no CPU
  // until the workers are done, a run may rightly answer every line from
  // the tree. A file that is never taken still fails every try.
  template <class Run>
  Answered untilTaken(Run run) const {
    Answered a;
    for (int attempt = 0; attempt < 5; ++attempt) {
      a = answered(run());
      if (a.as_other > 0 || !a.rest_own) break;
    }
    return a;
  }

  ScratchDir dir_;
  ScratchDir other_;
  const std::string input_ = longInput();
  std::string own_answers_;
  std::string other_answers_;
};

constexpr FilterRun kRuns[] = {{1, 0}, {4, 0}, {1, 256u << 10}, {4, 256u << 10}};

// The first CPU this process may run on, for a run kept to one; -1 when
// the mask cannot be read.
int firstCpu() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return -1;
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &cpus)) ++cpu;
  return cpu < CPU_SETSIZE ? cpu : -1;
}

// A file as trusted as the database and stamped as made from it is taken:
// once it is read, the lines are answered from it.
TEST_F(BulkTrieFileTest, TrustedFileIsTaken) {
  WriteFile(triePath(), foreignTrie(), 0644);
  for (const FilterRun& run : kRuns) {
    SCOPED_TRACE(::testing::Message() << run.threads << " threads, trie_input " << run.trie_input);
    const Answered a = untilTaken([&] { return filter(dir_.path(), input_, run); });
    EXPECT_TRUE(a.rest_own);
    EXPECT_GT(a.as_other, 0u) << "no line was answered from the file";
  }
}

// The file is read only for an input long enough to pay for reading it
// (trie_file_input bytes shared by the threads), which a pipe has brought
// once it has brought as much.
TEST_F(BulkTrieFileTest, OnlyALongInputReadsTheFile) {
  WriteFile(triePath(), foreignTrie(), 0644);
  struct Case {
    unsigned threads;
    std::uint64_t trie_file_input;
    bool taken;
  };
  const std::uint64_t size = input_.size();
  const Case cases[] = {
      {1, size, true},     {1, size + 1, false},     {1, size / 2, true},
      {4, size * 4, true}, {4, size * 4 + 4, false}, {1, std::uint64_t{1} << 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.threads << " threads, trie_file_input " << c.trie_file_input);
    auto run = [&] {
      return filter(dir_.path(), input_,
                    {.threads = c.threads, .trie_file_input = c.trie_file_input});
    };
    const Answered a = c.taken ? untilTaken(run) : answered(run());
    EXPECT_TRUE(a.rest_own);
    EXPECT_EQ(a.as_other > 0, c.taken) << a.as_other << " lines from the file";
  }
}

// The file of the database itself: the same bytes as the tree's answers.
TEST_F(BulkTrieFileTest, OwnFileAnswersAsTheTree) {
  WriteFile(triePath(), trieFile(databasePath(), identityOf(databasePath())), 0644);
  for (const FilterRun& run : kRuns) {
    SCOPED_TRACE(::testing::Message() << run.threads << " threads, trie_input " << run.trie_input);
    EXPECT_TRUE(filter(dir_.path(), input_, run) == own_answers_);
  }
}

// Whatever else lies beside the database is ignored: the run gives the
// tree's answers (or those of the trie it builds itself), with no message
// and the same status, and never waits.
TEST_F(BulkTrieFileTest, AnythingElseIsIgnored) {
  struct Case {
    std::string what;
    std::function<void(BulkTrieFileTest& t)> make;
  };
  auto withMode = [](int mode) {
    return [mode](BulkTrieFileTest& t) {
      WriteFile(t.triePath(), t.foreignTrie());
      ASSERT_EQ(::chmod(t.triePath().c_str(), static_cast<mode_t>(mode)), 0);
    };
  };
  auto changed = [](std::function<void(std::string&)> change) {
    return [change](BulkTrieFileTest& t) {
      std::string bytes = t.foreignTrie();
      change(bytes);
      WriteFile(t.triePath(), bytes, 0644);
    };
  };
  // The database replaced after its trie was made: `bytes` at its path,
  // with the modification time `shift` seconds on from the old one.
  auto replaced = [](bool other_bytes, int shift) {
    return [=](BulkTrieFileTest& t) {
      WriteFile(t.triePath(), t.foreignTrie(), 0644);
      struct stat status {};
      ASSERT_EQ(::stat(t.databasePath().c_str(), &status), 0);
      std::string bytes = database(false);
      // Another build of the same networks: one byte of the metadata's
      // description differs, the size is the same.
      if (other_bytes) bytes[bytes.rfind("test database")] = 'T';
      WriteFile(t.dir_ / "new", bytes);
      ASSERT_EQ(::rename((t.dir_ / "new").c_str(), t.databasePath().c_str()), 0);
      timespec times[2] = {status.st_atim, status.st_mtim};
      times[1].tv_sec += shift;
      ASSERT_EQ(::utimensat(AT_FDCWD, t.databasePath().c_str(), times, 0), 0);
    };
  };
  const Case cases[] = {
      {"no file", [](BulkTrieFileTest&) {}},
      {"the database replaced by the same bytes later", replaced(false, 1)},
      {"the database replaced by other bytes of the same size and time", replaced(true, 0)},
      {"one byte flipped", changed([](std::string& b) { b[b.size() / 2] ^= 0x20; })},
      {"one byte flipped in the header", changed([](std::string& b) { b[20] ^= 1; })},
      {"the last byte missing", changed([](std::string& b) { b.pop_back(); })},
      {"only half of it", changed([](std::string& b) { b.resize(b.size() / 2); })},
      {"empty", changed([](std::string& b) { b.clear(); })},
      {"a byte more", changed([](std::string& b) { b.push_back('\0'); })},
      {"writable by its group", withMode(0664)},
      {"writable by anyone", withMode(0606)},
      {"a symbolic link to a good file",
       [](BulkTrieFileTest& t) {
         WriteFile(t.dir_ / "elsewhere", t.foreignTrie(), 0644);
         ASSERT_EQ(::symlink("elsewhere", t.triePath().c_str()), 0);
       }},
      {"a named pipe",
       [](BulkTrieFileTest& t) { ASSERT_EQ(::mkfifo(t.triePath().c_str(), 0644), 0); }},
      {"a directory",
       [](BulkTrieFileTest& t) { ASSERT_EQ(::mkdir(t.triePath().c_str(), 0755), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case from a fresh database, as a case may replace it.
    ::unlink(triePath().c_str());
    ::rmdir(triePath().c_str());
    WriteFile(databasePath(), database(false));
    c.make(*this);
    for (const FilterRun& run : kRuns) {
      SCOPED_TRACE(::testing::Message()
                   << run.threads << " threads, trie_input " << run.trie_input);
      const std::string out = filter(dir_.path(), input_, run);
      EXPECT_TRUE(out == own_answers_) << answered(out).as_other << " lines from the file";
    }
  }
}

// A database reached through a link has its file beside the file itself,
// where db-update writes it, not beside the link.
TEST_F(BulkTrieFileTest, DatabaseThroughALinkHasItsFileBesideTheRealOne) {
  ScratchDir linked;
  ASSERT_EQ(::symlink(databasePath().c_str(), (linked / kDatabase).c_str()), 0);
  const std::string beside_link = linked / kDatabase + std::string(mmdb::kTrieFileSuffix);
  struct Case {
    std::string what;
    std::string trie;  // where the file is
    bool taken;
  };
  const Case cases[] = {
      {"beside the database", triePath(), true},
      {"beside the link", beside_link, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(triePath().c_str());
    ::unlink(beside_link.c_str());
    WriteFile(c.trie, foreignTrie(), 0644);
    auto run = [&] { return filter(linked.path(), input_, {}); };
    const Answered a = c.taken ? untilTaken(run) : answered(run());
    EXPECT_TRUE(a.rest_own);
    EXPECT_EQ(a.as_other > 0, c.taken) << a.as_other << " lines from the file";
  }
}

// A file of another owner than the database's is ignored, even when it is
// the database's trie: whoever owns it could have written anything there.
TEST_F(BulkTrieFileTest, AnotherOwnersFileIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the file to another owner needs root";
  WriteFile(triePath(), foreignTrie(), 0644);
  ASSERT_EQ(::chown(triePath().c_str(), 65534, 65534), 0);
  for (const FilterRun& run : kRuns) {
    SCOPED_TRACE(::testing::Message() << run.threads << " threads, trie_input " << run.trie_input);
    EXPECT_TRUE(filter(dir_.path(), input_, run) == own_answers_);
  }
  // The same file given back to the database's owner is taken.
  ASSERT_EQ(::chown(triePath().c_str(), 0, 0), 0);
  EXPECT_GT(untilTaken([&] { return filter(dir_.path(), input_, {}); }).as_other, 0u);
}

// A pipe that brings more than a block has the file read too, before the
// threads start.
TEST_F(BulkTrieFileTest, BusyPipeTakesTheFile) {
  WriteFile(triePath(), foreignTrie(), 0644);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    auto run = [&] {
      int in[2];
      EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
      // Room for all of it, so that each read fills a block.
      EXPECT_GE(::fcntl(in[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
      ScratchDir io;
      const int out = ::open((io / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      EXPECT_GE(out, 0);
      std::thread writer([&] {
        for (std::size_t at = 0; at < input_.size();) {
          const ssize_t n = ::write(in[1], input_.data() + at, input_.size() - at);
          if (n <= 0) break;
          at += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
      });
      BulkOptions options;
      options.in = in[0];
      options.out = out;
      options.threads = threads;
      options.trie_input = 0;
      options.trie_file_input = 0;
      const auto outcome = BulkLookup(dir_.path(), {.iso = true}, false, options);
      writer.join();
      ::close(in[0]);
      ::close(out);
      EXPECT_TRUE(outcome.has_value() && *outcome == BulkOutcome::kAllAnswered);
      return ReadFile(io / "out");
    };
    const Answered a = untilTaken(run);
    EXPECT_TRUE(a.rest_own);
    EXPECT_GT(a.as_other, 0u) << "no line was answered from the file";
  }
}

// A single lookup never opens the file, nor asks after it; the filter of
// a long input, run the same way, does (so the trace would show it).
TEST_F(BulkTrieFileTest, SingleLookupNeverOpensIt) {
  const std::string strace = testing::StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  WriteFile(triePath(), foreignTrie(), 0644);
  // Long enough for the file on one CPU.
  std::string input;
  while (input.size() <= kTrieFileInput) input += input_;
  WriteFile(other_ / "in", input);
  const int cpu = firstCpu();
  ASSERT_GE(cpu, 0);
  const std::string trace = other_ / "trace";
  struct Case {
    std::vector<std::string> args;
    std::string input_file;
    bool opens;
  };
  const Case cases[] = {
      {{"-i", "81.2.69.7"}, "/dev/null", false},
      {{"-v", "2001:db8::1"}, "/dev/null", false},
      {{"-i", "-"}, other_ / "in", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::vector<std::string> argv = {strace,
                                     "-f",
                                     "-qq",
                                     "-e",
                                     "trace=%file",
                                     "-o",
                                     trace,
                                     "/usr/bin/taskset",
                                     "-c",
                                     std::to_string(cpu),
                                     testing::ProgramPath(),
                                     "-d",
                                     dir_.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // LeakSanitizer cannot run under a tracer.
    testing::RunOptions options = testing::WithEnv({{"ASAN_OPTIONS", "detect_leaks=0"}});
    options.input_file = c.input_file;
    const testing::RunResult r = testing::RunProgram(argv, options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(trace).find(std::string(kDatabase) + ".trie") != std::string::npos, c.opens)
        << ReadFile(trace);
  }
}

// Without the file, a pipe that brings enough lines for the build has the
// trie built (on a thread of its own, the one thread a run on one CPU
// starts), and a shorter one starts no thread at all: looking for the file
// costs it none.
TEST_F(BulkTrieFileTest, PipeWithoutTheFileBuildsOnlyWhenLongEnough) {
  const std::string strace = testing::StracePath();
  if (strace.empty()) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  const int cpu = firstCpu();
  ASSERT_GE(cpu, 0);
  const std::string trace = other_ / "trace";
  struct Case {
    std::uint64_t bytes;
    int threads_started;
  };
  for (const Case& c : {Case{kTrieInput + (1u << 20), 1}, Case{1u << 20, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.bytes << " bytes");
    std::string input;
    while (input.size() < c.bytes) input += input_;
    testing::RunOptions options = testing::WithEnv({{"ASAN_OPTIONS", "detect_leaks=0"}});
    options.input = input;
    const testing::RunResult r = testing::RunProgram(
        {strace, "-f", "-qq", "-e", "trace=clone,clone3", "-o", trace, "/usr/bin/taskset", "-c",
         std::to_string(cpu), testing::ProgramPath(), "-i", "-d", dir_.path(), "-"},
        options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), own_answers_.size() * (input.size() / input_.size()));
    // The trace's lines of the program's own clones: the first process
    // is taskset's, which runs the program in its place.
    const std::string log = ReadFile(trace);
    int clones = 0;
    for (std::size_t at = 0; (at = log.find("clone", at)) != std::string::npos; at += 5) ++clones;
      // ThreadSanitizer starts a thread of its own along with the first one.
#ifdef __SANITIZE_THREAD__
    const int sanitizer = c.threads_started > 0 ? 1 : 0;
#else
    const int sanitizer = 0;
#endif
    EXPECT_EQ(clones, c.threads_started + sanitizer) << log;
  }
}

}  // namespace
}  // namespace marlowkest::lookup
