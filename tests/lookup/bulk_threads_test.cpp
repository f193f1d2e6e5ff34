// The filter of standard input on several threads, in process: the same
// bytes as one thread writes whatever the number of threads, names
// resolved by a resolver the test hands in (one that answers out of order,
// one that is slow), each name once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "lookup/bulk.h"
#include "lookup/name_cache.h"
#include "support/country_database.h"
#include "support/process.h"

namespace marlowkest::lookup {
namespace {

using testing::CountryDatabase;
using testing::CountryRow;
using testing::ScratchDir;

// Names "host-N.test" resolve to 81.2.69.N (GB) or, for odd N, 2001:db8::N
// (JP); "down-N.test" fails; anything else is no host.
Result<std::string> fakeResolve(std::string_view name) {
  unsigned n = 0;
  if (std::sscanf(std::string(name).c_str(), "host-%u.test", &n) == 1) {
    return n % 2 == 0 ? "81.2.69." + std::to_string(n % 256) : "2001:db8::" + std::to_string(n);
  }
  if (name.starts_with("down-"))
    return Fail("lookup " + std::string(name) + ": server misbehaving");
  return Fail("lookup " + std::string(name) + ": no such host");
}

class BulkThreadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<CountryRow> rows = {
        {"81.2.69.0/24", "GB", "United Kingdom"},
        {.network = "3.0.0.0/24", .iso_code = "US", .anonymous_proxy = true},
        {"2001:db8::/32", "JP", "Japan"},
    };
    for (int i = 0; i < 250; ++i) {
      // Many distinct records, so that the answer caches differ by thread.
      rows.push_back({"10." + std::to_string(i) + ".0.0/16", "X" + std::to_string(i),
                      "Land " + std::to_string(i)});
    }
    testing::WriteFile(dir_ / "GeoLite2-Country.mmdb",
                       CountryDatabase(rows, {.record_size = 28, .ipv4_mapped = true}));
  }

  struct Outcome {
    std::string out;
    Result<BulkOutcome> done;
  };

  // The filter run on `input` (from a file, so that it is busy from the
  // first read) with `threads` threads.
  Outcome run(const std::string& input, unsigned threads, AnswerForm form = {},
              bool verbose = false, Resolver resolve = fakeResolve,
              std::uint64_t trie_input = kTrieInput) {
    testing::WriteFile(dir_ / "in", input);
    const int in = ::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    BulkOptions options;
    options.in = in;
    options.out = out;
    options.threads = threads;
    options.resolve = std::move(resolve);
    options.trie_input = trie_input;
    auto done = BulkLookup(dir_.path(), form, verbose, options);
    ::close(in);
    ::close(out);
    return {testing::ReadFile(dir_ / "out"), std::move(done)};
  }

  ScratchDir dir_;
};

// Every kind of line, over many chunks: literals of both families, mapped
// and zoned ones, not found, a proxy, blanks, CRLF, names that resolve and
// fail, bad literals, lines too long and lines with a NUL byte.
std::string mixedInput(int lines) {
  static const std::vector<std::string> kinds = {"81.2.69.142",
                                                 "2001:db8::1",
                                                 "::ffff:81.2.69.7",
                                                 "10.0.0.1",
                                                 "2001:db9::1",
                                                 "3.0.0.1",
                                                 "",
                                                 " \t ",
                                                 "81.2.69.142\r",
                                                 "  2001:db8::1\t ",
                                                 "fe80::1%eth0",
                                                 "1.2.3",
                                                 "256.1.1.1",
                                                 "x\x1b[31my",
                                                 std::string(1025, 'a'),
                                                 std::string(1024, 'b'),
                                                 std::string("81.2.69.142\0", 12),
                                                 "nosuchhost",
                                                 "-",
                                                 "db-update"};
  std::string input;
  for (int i = 0; i < lines; ++i) {
    if (i % 7 == 3) {
      input += "host-" + std::to_string(i % 500) + ".test";
    } else if (i % 97 == 5) {
      input += "down-" + std::to_string(i % 13) + ".test";
    } else if (i % 5 == 1) {
      input += "10." + std::to_string(i % 300) + "." + std::to_string(i % 256) + ".9";
    } else if (i % 4001 == 17) {
      input += std::string(200000, 'z');  // longer than a chunk
    } else {
      input += kinds[static_cast<std::size_t>(i) % kinds.size()];
    }
    input += "\n";
  }
  return input + "81.2.69.1";  // and no line feed at the end
}

// The lines of `out` that answer a line of input: all but -v's own.
long answerLines(const std::string& out) {
  long answers = 0;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string_view line(out.data() + at, end - at);
    if (!line.starts_with("Opening ") && !line.starts_with("Ip search for: ") &&
        line != "Anonymous IP detected") {
      ++answers;
    }
    at = end + 1;
  }
  return answers;
}

TEST_F(BulkThreadsTest, ManyThreadsWriteWhatOneWrites) {
  const std::string input = mixedInput(60000);
  struct Form {
    AnswerForm form;
    bool verbose;
  };
  const Form forms[] = {
      {{}, false}, {{true, false}, false}, {{false, true}, false}, {{true, true}, true}};
  for (const Form& f : forms) {
    SCOPED_TRACE(::testing::Message() << "iso " << f.form.iso << " country " << f.form.country
                                      << " verbose " << f.verbose);
    const Outcome one = run(input, 1, f.form, f.verbose);
    ASSERT_TRUE(one.done.has_value());
    EXPECT_EQ(*one.done, BulkOutcome::kSomeFailed);
    // One answer a line of input; -v writes its own lines beside them.
    ASSERT_EQ(answerLines(one.out), 60001);
    for (unsigned threads : {2u, 3u, 8u, 16u}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      const Outcome many = run(input, threads, f.form, f.verbose);
      ASSERT_TRUE(many.done.has_value());
      EXPECT_EQ(*many.done, BulkOutcome::kSomeFailed);
      EXPECT_TRUE(many.out == one.out)
          << "the outputs differ from byte "
          << std::mismatch(one.out.begin(), one.out.end(), many.out.begin(), many.out.end()).first -
                 one.out.begin();
    }
  }
  // All lines answered: status 0 on every number of threads.
  std::string good;
  for (int i = 0; i < 50000; ++i) good += i % 3 == 0 ? "2001:db8::5\n" : "81.2.69.142\n";
  for (unsigned threads : {1u, 4u}) {
    const Outcome all = run(good, threads, {true, false});
    ASSERT_TRUE(all.done.has_value());
    EXPECT_EQ(*all.done, BulkOutcome::kAllAnswered);
    EXPECT_EQ(all.out.size(), 50000u * 3);
  }
}

// A long input, whose lines are answered from the database's trie once it
// is built: the same bytes as the tree's answers, on one thread and on
// several, in every form.
TEST_F(BulkThreadsTest, TrieAnswersAsTheTree) {
  static const char* const kLines[] = {
      "81.2.69.142", "2001:db8::1", "::ffff:81.2.69.7", "2001:db9::1", "3.0.0.1",     "",
      "1.2.3",       "81.2.69.9\r", "::1.2.3.4",        "0.0.0.0",     "fe80::1%eth0"};
  // Addresses alone, in stretches that fill whole batches: each answered
  // by the trie, and now and then one that it leaves to the tree (the
  // IPv4-compatible alias of the IPv4 part).
  static const char* const kAddresses[] = {
      "81.2.69.142", "2001:db8::1", "::ffff:81.2.69.7", "2001:db9::1",
      "3.0.0.1",     "0.0.0.0",     "10.7.0.1",         "2001:db8:0:0:1:2:3:4"};
  // Long enough for the trie on one thread, and on two.
  auto longInput = [](std::size_t bytes) {
    std::string input;
    for (int i = 0; input.size() < bytes; ++i) {
      if (i / 500 % 2 == 0) {
        input += i % 211 == 7 ? "::81.2.69.142"
                              : kAddresses[static_cast<std::size_t>(i) % std::size(kAddresses)];
        input += "\n";
      } else if (i % 3 == 1) {
        input += "10." + std::to_string(i % 260) + "." + std::to_string(i % 256) + ".9\n";
      } else {
        input += kLines[static_cast<std::size_t>(i) % std::size(kLines)] + std::string("\n");
      }
    }
    return input;
  };
  struct Case {
    unsigned threads;
    AnswerForm form;
    bool verbose;
  };
  const Case cases[] = {
      {1, {}, false}, {1, {true, false}, false}, {1, {true, true}, true}, {2, {}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, iso " << c.form.iso << " country "
                                      << c.form.country << " verbose " << c.verbose);
    constexpr std::uint64_t kTrieAfter = 1u << 20;
    const std::string input = longInput(c.threads * kTrieAfter + (256u << 10));
    const Outcome tree = run(input, 1, c.form, c.verbose, fakeResolve, 0);
    ASSERT_TRUE(tree.done.has_value());
    const Outcome trie = run(input, c.threads, c.form, c.verbose, fakeResolve, kTrieAfter);
    ASSERT_TRUE(trie.done.has_value());
    EXPECT_EQ(*trie.done, *tree.done);
    EXPECT_TRUE(trie.out == tree.out)
        << "the outputs differ from byte "
        << std::mismatch(tree.out.begin(), tree.out.end(), trie.out.begin(), trie.out.end()).first -
               tree.out.begin();
  }
}

// A resolver that answers later names first: the answers still come in
// input order, every name is asked once although it repeats in many
// chunks, and the names are resolved at the same time, not one after
// another.
TEST_F(BulkThreadsTest, NamesAnsweredOutOfOrderKeepTheOrder) {
  constexpr int kNames = 8;
  std::mutex mutex;
  std::map<std::string, int> asked;
  std::atomic<int> busy{0}, most_busy{0};
  auto slowFirst = [&](std::string_view name) -> Result<std::string> {
    {
      std::lock_guard lock(mutex);
      ++asked[std::string(name)];
    }
    const int now = ++busy;
    for (int seen = most_busy.load(); now > seen && !most_busy.compare_exchange_weak(seen, now);) {
    }
    unsigned n = 0;
    std::sscanf(std::string(name).c_str(), "host-%u.test", &n);
    // host-0 takes longest, host-7 answers first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * (kNames - n)));
    --busy;
    return fakeResolve(name);
  };
  // Each name at the start of its own stretch of the input, so that the
  // threads meet them at the same time, and again later.
  std::string input;
  for (int round = 0; round < 3; ++round) {
    for (int n = 0; n < kNames; ++n) {
      input += "host-" + std::to_string(n) + ".test\n";
      for (int i = 0; i < 9000; ++i) input += "81.2.69.142\n";
    }
  }
  const Outcome one = run(input, 1, {true, false}, false, fakeResolve);
  const Outcome many = run(input, 8, {true, false}, false, slowFirst);
  ASSERT_TRUE(many.done.has_value());
  EXPECT_EQ(*many.done, BulkOutcome::kAllAnswered);
  EXPECT_TRUE(many.out == one.out) << "the answers are out of order";
  for (int n = 0; n < kNames; ++n) {
    EXPECT_EQ(asked["host-" + std::to_string(n) + ".test"], 1) << "host-" << n;
  }
  EXPECT_GT(most_busy.load(), 1) << "the names were resolved one after another";
}

// A name that repeats costs one query, answered or failed, with one thread
// and with several.
TEST_F(BulkThreadsTest, RepeatedNamesAreResolvedOnce) {
  std::string input;
  for (int i = 0; i < 20; ++i) input += "host-2.test\nnosuch.test\n81.2.69.142\n";
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    std::mutex mutex;
    std::map<std::string, int> asked;
    auto counting = [&](std::string_view name) -> Result<std::string> {
      std::lock_guard lock(mutex);
      ++asked[std::string(name)];
      return fakeResolve(name);
    };
    const Outcome outcome = run(input, threads, {true, false}, false, counting);
    ASSERT_TRUE(outcome.done.has_value());
    EXPECT_EQ(asked, (std::map<std::string, int>{{"host-2.test", 1}, {"nosuch.test", 1}}));
  }
}

// A name whose resolver takes long holds up the output after its line, not
// the work on the lines after it: another thread asks for a later name
// meanwhile.
TEST_F(BulkThreadsTest, SlowNameDoesNotStopTheOtherThreads) {
  std::atomic<bool> slow_done{false};
  std::atomic<bool> later_asked_meanwhile{false};
  auto resolve = [&](std::string_view name) -> Result<std::string> {
    if (name == "slow.test") {
      // Up to 20 s for the other thread to come to its name.
      for (int i = 0; i < 2000 && !later_asked_meanwhile.load(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      slow_done = true;
      return std::string("81.2.69.1");
    }
    if (name == "later.test" && !slow_done.load()) later_asked_meanwhile = true;
    return std::string("2001:db8::1");
  };
  std::string input = "slow.test\n";
  for (int i = 0; i < 20000; ++i) input += "81.2.69.142\n";  // a few chunks on
  input += "later.test\n";
  const Outcome many = run(input, 4, {true, false}, false, resolve);
  ASSERT_TRUE(many.done.has_value());
  EXPECT_TRUE(later_asked_meanwhile.load());
  std::string expected = "GB\n";
  for (int i = 0; i < 20000; ++i) expected += "GB\n";
  EXPECT_TRUE(many.out == expected + "JP\n");
}

// With SIGPIPE ignored, a closed output ends the run (kOutputClosed) when
// the input pauses, without waiting for more input that may never come.
TEST_F(BulkThreadsTest, ClosedOutputEndsTheRunWhileTheInputPauses) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  close(out[0]);  // the reader of the output is gone
  // All of it in the pipe before the run starts, which reads a whole
  // block at once and goes on threads; then the input pauses.
  ASSERT_GE(fcntl(in[1], F_SETPIPE_SZ, 1 << 20), 1 << 20);
  std::string busy;
  for (int i = 0; i < 20000; ++i) busy += "81.2.69.142\n";
  ASSERT_EQ(write(in[1], busy.data(), busy.size()), static_cast<ssize_t>(busy.size()));
  auto run = std::async(std::launch::async, [&] {
    BulkOptions options;
    options.in = in[0];
    options.out = out[1];
    options.threads = 4;
    return BulkLookup(dir_.path(), {true, false}, false, options);
  });
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  close(in[1]);  // lets a run that waits for input end
  EXPECT_TRUE(ended) << "the run waited for input with its output closed";
  auto done = run.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, BulkOutcome::kOutputClosed);
  close(in[0]);
  close(out[1]);
  sigaction(SIGPIPE, &old, nullptr);
}

// Memory that runs out while a line is answered (a resolver that throws
// std::bad_alloc stands for it) ends the run with kOutOfMemory: the answers
// of the lines before, in order, then the error line, on one thread and on
// several (where a worker ran out).
TEST_F(BulkThreadsTest, OutOfMemoryEndsTheRunAfterTheAnswersBefore) {
  auto resolve = [](std::string_view name) -> Result<std::string> {
    if (name == "oom.test") throw std::bad_alloc();
    return fakeResolve(name);
  };
  struct Case {
    unsigned threads;
    int lines_before;
  };
  for (const Case& c : {Case{1, 3}, Case{1, 5000}, Case{4, 60000}}) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.lines_before << " lines");
    std::string before;
    for (int i = 0; i < c.lines_before; ++i) before += i % 2 ? "81.2.69.142\n" : "2001:db8::1\n";
    const std::string input = before + "oom.test\n" + before;
    const Outcome one = run(before, 1, {true, false});
    const Outcome outcome = run(input, c.threads, {true, false}, false, resolve);
    ASSERT_TRUE(outcome.done.has_value());
    EXPECT_EQ(*outcome.done, BulkOutcome::kOutOfMemory);
    const std::string error = "Error: cannot allocate memory\n";
    ASSERT_TRUE(outcome.out.ends_with(error)) << outcome.out.substr(outcome.out.size() - 100);
    const std::string answers = outcome.out.substr(0, outcome.out.size() - error.size());
    // One thread writes every answer before; several, those of the chunks
    // before the one that failed.
    if (c.threads == 1) {
      EXPECT_TRUE(answers == one.out);
    } else {
      EXPECT_TRUE(one.out.starts_with(answers));
    }
  }
}

// A thread that waits for a name another is resolving, when that
// resolution runs out of memory, runs out too: it neither waits on nor
// takes an answer that was never made.
TEST_F(BulkThreadsTest, WaitersOnANameWhoseResolutionRanOutOfMemoryRunOutToo) {
  std::atomic<bool> asked{false};
  NameCache names([&](std::string_view) -> Result<std::string> {
    asked = true;
    // Long enough for the other thread to come and wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    throw std::bad_alloc();
  });
  auto ask = [&] {
    try {
      auto answer = names.ResolveFirst("oom.test");
      return std::string(answer ? "the answer " + *answer : "the error " + answer.error().message);
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
  };
  auto first = std::async(std::launch::async, ask);
  while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = std::async(std::launch::async, ask);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the waiter still waits";
  EXPECT_EQ(first.get(), "out of memory");
  EXPECT_EQ(second.get(), "out of memory");
  // And so does whoever asks later.
  EXPECT_EQ(ask(), "out of memory");
}

// Past NameCache::kMaxNames distinct names the cache starts over, so that
// a long run's memory stays bounded: the first name is asked again.
TEST_F(BulkThreadsTest, PastTheCachesNamesItStartsOver) {
  std::map<std::string, int> asked;
  auto counting = [&](std::string_view name) -> Result<std::string> {
    ++asked[std::string(name)];
    return fakeResolve(name);
  };
  std::string input;
  for (std::size_t i = 0; i < NameCache::kMaxNames; ++i) {
    input += "host-" + std::to_string(i) + ".test\n";
  }
  input += "host-0.test\n";  // still known: the cache is full, not past it
  input += "host-" + std::to_string(NameCache::kMaxNames) + ".test\nhost-0.test\n";
  const Outcome outcome = run(input, 1, {true, false}, false, counting);
  ASSERT_TRUE(outcome.done.has_value());
  EXPECT_EQ(asked["host-0.test"], 2);
  EXPECT_EQ(asked["host-1.test"], 1);
  EXPECT_EQ(asked.size(), NameCache::kMaxNames + 1);
}

// With -v, a chunk's answers are several times its input and overflow the
// slot's buffer: its worker then writes them as they come, in turn with
// the others, and the output is still byte for byte one thread's.
TEST_F(BulkThreadsTest, VerboseAnswersThatOverflowASlotKeepTheOrder) {
  std::string input;
  for (int i = 0; i < 400000; ++i) {
    input += i % 3 == 0 ? "10." + std::to_string(i % 250) + ".0.1\n" : "3.0.0.1\n";
  }
  const Outcome one = run(input, 1, {true, true}, true);
  ASSERT_TRUE(one.done.has_value());
  ASSERT_GT(one.out.size(), 4 * input.size());
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    const Outcome many = run(input, threads, {true, true}, true);
    ASSERT_TRUE(many.done.has_value());
    EXPECT_EQ(*many.done, BulkOutcome::kAllAnswered);
    EXPECT_TRUE(many.out == one.out)
        << "the outputs differ from byte "
        << std::mismatch(one.out.begin(), one.out.end(), many.out.begin(), many.out.end()).first -
               one.out.begin();
  }
}

// A non-blocking standard input (one a parent left so) that has nothing
// for a while is waited for, not taken for a read error.
TEST_F(BulkThreadsTest, ANonBlockingInputThatPausesIsWaitedFor) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  auto done = std::async(std::launch::async, [&] {
    BulkOptions options;
    options.in = in[0];
    options.out = out[1];
    options.threads = 1;
    return BulkLookup(dir_.path(), {true, false}, false, options);
  });
  ASSERT_EQ(write(in[1], "81.2.69.142\n", 12), 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(write(in[1], "2001:db8::1\n", 12), 12);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(in[1]);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto outcome = done.get();
  close(out[1]);
  const std::string answers = testing::ReadToEnd(out[0]);
  close(in[0]);
  close(out[0]);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, BulkOutcome::kAllAnswered);
  EXPECT_EQ(answers, "GB\nJP\n");
}

}  // namespace
}  // namespace marlowkest::lookup
