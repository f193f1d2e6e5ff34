// The filter's pipeline on its own, with answerers made here: whatever the
// number of threads, the delays of the answerers and the size of their
// answers, the output is the answers of the lines in input order, byte for
// byte; and a run whose output is closed or fails, or whose answerer runs
// out of memory, stops with what was written a prefix of that.
#include "lookup/pipeline.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "base/upcalls.h"
#include "support/process.h"

namespace marlowkest::lookup {
namespace {

using testing::ScratchDir;

// A line's answer ("line N" gives "<line N>"), most of them short: one in
// 20000 is longer than a slot's buffer, and one in 2000 long enough that a
// chunk of them fills its buffer some of the time. Those chunks overflow and
// are written out by their worker as it answers them, once the chunks
// before are written, while later chunks may be answered meanwhile.
std::string answerOf(std::string_view line) {
  // A line too long for an address is handed on whole or cut after
  // kMaxLine + 1 bytes: either is too long.
  if (line.size() > LineSplitter::kMaxLine) return "<long>\n";
  if (!line.starts_with("line ")) return "<" + std::string(line) + ">\n";
  std::string answer;
  answer.push_back('<');
  answer.append(line);
  answer.push_back('>');
  const unsigned long n = std::strtoul(std::string(line.substr(5)).c_str(), nullptr, 10);
  if (n % 20000 == 7777) answer.append(Pipeline::kOutputCapacity + 4096, 'h');
  if (n % 2000 == 333) answer.append(40 * 1024, 'm');
  answer.push_back('\n');
  return answer;
}

std::string answersOf(std::string_view text) {
  std::string answers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    answers += answerOf(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return answers;
}

std::string inputOf(std::size_t lines) {
  std::string input;
  for (std::size_t i = 0; i < lines; ++i) input += "line " + std::to_string(i) + "\n";
  return input;
}

// Answers line by line, sleeping now and then (per chunk and between lines)
// for a random while, so that chunks finish out of order; throws bad_alloc
// at the chunk that holds the line `fail_at`, when given.
class StressAnswerer final : public ChunkAnswerer {
 public:
  StressAnswerer(unsigned seed, std::optional<std::string> fail_at)
      : random_(seed), fail_at_(std::move(fail_at)) {}

  void Answer(std::string_view text, BufferedOutput& out) override {
    if (fail_at_ && (text.starts_with(*fail_at_ + "\n") ||
                     text.find("\n" + *fail_at_ + "\n") != std::string_view::npos)) {
      throw std::bad_alloc();
    }
    pause(4);
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      out.Append(answerOf(text.substr(0, end)));
      text.remove_prefix(end + 1);
      pause(200);
    }
  }

 private:
  // Sleeps up to 300 microseconds, once in `one_in` calls.
  void pause(unsigned one_in) {
    if (random_() % one_in != 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(random_() % 300));
  }

  std::minstd_rand random_;
  std::optional<std::string> fail_at_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterUpcalls(&upcalls_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_sigpipe_);
  }
  void TearDown() override {
    RegisterUpcalls(nullptr);
    sigaction(SIGPIPE, &old_sigpipe_, nullptr);
  }

  struct Run {
    int read_error = 0;
    int failure = 0;
    bool out_of_memory = false;
  };

  // Runs a pipeline of `threads` workers from `in` to `out`; with
  // `read_first` bytes of `in` read beforehand into the splitter the run
  // starts with, as the filter does when it turns to threads midway.
  // `offset`: as Pipeline::Run's.
  Run run(int in, int out, unsigned threads, std::size_t read_first = 0,
          std::optional<std::string> fail_at = std::nullopt, off_t offset = -1) {
    std::deque<StressAnswerer> answerers;
    LineSplitter first;
    if (read_first > 0) {
      const std::span<char> space = first.Space();
      const ssize_t n = ::read(in, space.data(), std::min(space.size(), read_first));
      EXPECT_GT(n, 0);
      if (n > 0) first.Filled(static_cast<std::size_t>(n));
    }
    Pipeline pipeline(false, out);
    auto next = [&]() -> ChunkAnswerer& {
      return answerers.emplace_back(static_cast<unsigned>(answerers.size() + 1), fail_at);
    };
    EXPECT_TRUE(pipeline.Start(threads, next));
    Run done;
    done.read_error = pipeline.Run(in, first, offset);
    done.failure = pipeline.failure();
    done.out_of_memory = pipeline.out_of_memory();
    return done;
  }

  int openIn(const std::string& input) {
    testing::WriteFile(dir_ / "in", input);
    return ::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC);
  }
  int openOut() {
    return ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  ScratchDir dir_;
  Upcalls upcalls_{.output_full = &Pipeline::OutputFull};
  struct sigaction old_sigpipe_ {};
};

// From a file (chunks of a full 128 KiB, the ring reused many times over;
// read in order, or by the workers) and from a pipe written in pieces of
// random sizes with pauses (short chunks, and reads that would wait,
// before which all is written out).
TEST_F(PipelineTest, WritesTheAnswersInInputOrder) {
  const std::string input = inputOf(120000);
  const std::string expected = answersOf(input);
  for (unsigned threads : {1u, 2u, 3u, 5u, 8u, 16u}) {
    for (std::size_t read_first : {std::size_t{0}, std::size_t{70000}, std::size_t{1}}) {
      // 1: none, and the workers read the chunks.
      const bool spread = read_first == 1;
      SCOPED_TRACE(
          "file, " + std::to_string(threads) + " threads, " +
          (spread ? "read by the workers" : std::to_string(read_first) + " bytes read before"));
      const int in = openIn(input);
      const int out = openOut();
      const Run done =
          spread ? run(in, out, threads, 0, std::nullopt, 0) : run(in, out, threads, read_first);
      ::close(in);
      ::close(out);
      EXPECT_EQ(done.read_error, 0);
      EXPECT_EQ(done.failure, 0);
      EXPECT_FALSE(done.out_of_memory);
      const std::string written = testing::ReadFile(dir_ / "out");
      ASSERT_EQ(written.size(), expected.size());
      EXPECT_TRUE(written == expected);
    }
  }
  const std::string piped = inputOf(30000);
  const std::string piped_expected = answersOf(piped);
  for (unsigned threads : {2u, 4u, 16u}) {
    SCOPED_TRACE("pipe, " + std::to_string(threads) + " threads");
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&, seed = threads] {
      std::minstd_rand random(seed);
      for (std::size_t at = 0; at < piped.size();) {
        const std::size_t n = std::min<std::size_t>(1 + random() % 9000, piped.size() - at);
        if (::write(fds[1], piped.data() + at, n) != static_cast<ssize_t>(n)) break;
        at += n;
        if (random() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      ::close(fds[1]);
    });
    const int out = openOut();
    const Run done = run(fds[0], out, threads);
    writer.join();
    ::close(fds[0]);
    ::close(out);
    EXPECT_EQ(done.read_error, 0);
    EXPECT_EQ(done.failure, 0);
    const std::string written = testing::ReadFile(dir_ / "out");
    ASSERT_EQ(written.size(), piped_expected.size());
    EXPECT_TRUE(written == piped_expected);
  }
}

// A file whose chunks the workers read, from any offset: long lines where
// a chunk would end (the rest is then read in order), long lines within
// chunks, no line feed at the end, blank lines. The answers are those of
// the bytes from the offset on, and the file's offset is left at its end.
TEST_F(PipelineTest, WorkersReadTheChunksOfAFile) {
  const std::string lines = inputOf(60000);
  const std::string long_line(3000, 'x');
  // A long line where the first chunk ends, and from there on in order.
  std::string long_at_end = lines;
  long_at_end.insert(lines.find('\n', Pipeline::kChunk - 100) + 1, long_line + "\n");
  // Lines of 16 bytes, so that each chunk ends where the probe starts.
  std::string even;
  for (std::size_t i = 0; even.size() < 5 * Pipeline::kChunk; ++i) {
    const std::string number = std::to_string(i);
    even += "line " + std::string(10 - number.size(), '0') + number + "\n";
  }
  // Long lines inside chunks.
  std::string long_inside;
  for (std::size_t i = 0; long_inside.size() < 8 * Pipeline::kChunk; ++i) {
    long_inside += i % 50 == 7 ? long_line : "line " + std::to_string(i);
    long_inside += "\n";
  }
  struct Case {
    const char* name;
    std::string input;
    std::size_t start;
  };
  const Case cases[] = {
      {"lines", lines, 0},
      {"from a line's start", lines, lines.find("line 1000\n")},
      {"from a line's middle", lines, lines.find("line 1000\n") + 3},
      {"a long line at a chunk's end", long_at_end, 0},
      {"long lines inside chunks", long_inside, 0},
      {"line feeds where chunks end", even, 0},
      {"no line feed at the end", lines + "line 60000", 0},
      {"blank lines", std::string(300000, '\n') + lines, 0},
      {"one chunk", inputOf(100), 0},
  };
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
      const int in = openIn(c.input);
      ASSERT_EQ(::lseek(in, static_cast<off_t>(c.start), SEEK_SET), static_cast<off_t>(c.start));
      const int out = openOut();
      const Run done = run(in, out, threads, 0, std::nullopt, static_cast<off_t>(c.start));
      EXPECT_EQ(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(c.input.size()));
      ::close(in);
      ::close(out);
      EXPECT_EQ(done.read_error, 0);
      EXPECT_EQ(done.failure, 0);
      const std::string written = testing::ReadFile(dir_ / "out");
      const std::string expected = answersOf(std::string_view(c.input).substr(c.start));
      ASSERT_EQ(written.size(), expected.size());
      EXPECT_TRUE(written == expected);
    }
  }
}

// What the answerers of a run that cuts its input share: the input, where
// it is cut, whether the rest comes back, and what was done.
struct Cut {
  int in;
  const std::string& input;
  std::size_t at;
  bool regrow;
  std::atomic<bool> done{false};
  std::atomic<bool> regrown{false};
};

// Answers as StressAnswerer does, without pauses. The first chunk's answer
// waits 50 ms (so that the reader hands out the chunks the slots hold,
// found whole) and then cuts the input; another chunk answered before
// that waits 100 ms, so that its worker reads nothing meanwhile. With
// `regrow`, the first text answered after the cut puts the rest back, so
// that a chunk after the cut is read whole.
class CuttingAnswerer final : public ChunkAnswerer {
 public:
  explicit CuttingAnswerer(Cut& cut) : cut_(cut) {}
  void Answer(std::string_view text, BufferedOutput& out) override {
    if (text.starts_with("line 0\n")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(::ftruncate(cut_.in, static_cast<off_t>(cut_.at)), 0);
      cut_.done.store(true);
    } else if (!cut_.done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else if (cut_.regrow && !cut_.regrown.exchange(true)) {
      const std::string_view rest = std::string_view(cut_.input).substr(cut_.at);
      EXPECT_EQ(::pwrite(cut_.in, rest.data(), rest.size(), static_cast<off_t>(cut_.at)),
                static_cast<ssize_t>(rest.size()));
    }
    out.Append(answersOf(text));
  }

 private:
  Cut& cut_;
};

// A file cut short while the workers read it: the answers of the bytes
// before the cut, the last line without its line feed among them, as a read
// in order would give; also when the bytes after the cut come back before
// a chunk after it is read. Two workers have four slots: the first four
// chunks were handed out (found whole) before the cut, which lies in the
// third; the first worker reads that one after the cut, short, and the
// fourth after the rest is back, whole. (Had the reader been slower, it
// reads those chunks in order, with the same answers.)
TEST_F(PipelineTest, AFileCutUnderTheWorkersEndsAtTheCut) {
  const std::string input = inputOf(150000);
  const std::size_t cut_at = 2 * Pipeline::kChunk + 50004;
  ASSERT_NE(input[cut_at - 1], '\n');
  for (bool regrow : {false, true}) {
    SCOPED_TRACE(regrow ? "the rest put back" : "cut");
    const int in = ::open((dir_ / "in").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_EQ(::write(in, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ASSERT_EQ(::lseek(in, 0, SEEK_SET), 0);
    const int out = openOut();
    Cut cut{in, input, cut_at, regrow};
    std::deque<CuttingAnswerer> answerers;
    Pipeline pipeline(false, out);
    EXPECT_TRUE(pipeline.Start(2, [&]() -> ChunkAnswerer& { return answerers.emplace_back(cut); }));
    const LineSplitter first;
    EXPECT_EQ(pipeline.Run(in, first, 0), 0);
    EXPECT_EQ(pipeline.failure(), 0);
    ::close(in);
    ::close(out);
    const std::string written = testing::ReadFile(dir_ / "out");
    const std::string expected = answersOf(std::string_view(input).substr(0, cut_at));
    ASSERT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
  }
}

// A run that stops midway: its output closed by the reader (EPIPE), an
// output that fails (ENOSPC), an answerer out of memory. Each ends the run
// without waiting for the rest of the input, and what was written is the
// start of the answers, in order.
TEST_F(PipelineTest, StopsMidRunWithTheAnswersBeforeInOrder) {
  // More input than the ring of 16 threads holds, so that a stop is seen
  // before all is read.
  const std::string input = inputOf(500000);
  const std::string expected = answersOf(input);
  enum class Stop { kOutputClosed, kOutputFails, kOutOfMemory };
  for (Stop stop : {Stop::kOutputClosed, Stop::kOutputFails, Stop::kOutOfMemory}) {
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
      SCOPED_TRACE("stop " + std::to_string(static_cast<int>(stop)) + ", " +
                   std::to_string(threads) + " threads");
      const int in = openIn(input);
      std::string written;
      Run done;
      if (stop == Stop::kOutputClosed) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        // The reader takes the first megabyte, then goes away.
        std::thread reader([&] {
          char buffer[8192];
          while (written.size() < (1u << 20)) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) break;
            written.append(buffer, static_cast<std::size_t>(n));
          }
          ::close(fds[0]);
        });
        done = run(in, fds[1], threads);
        ::close(fds[1]);
        reader.join();
        EXPECT_EQ(done.failure, EPIPE);
      } else if (stop == Stop::kOutputFails) {
        const int out = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        done = run(in, out, threads);
        ::close(out);
        EXPECT_EQ(done.failure, ENOSPC);
      } else {
        const int out = openOut();
        done = run(in, out, threads, 0, "line 100000");
        ::close(out);
        written = testing::ReadFile(dir_ / "out");
        EXPECT_TRUE(done.out_of_memory);
        EXPECT_EQ(done.failure, 0);
        // Nothing of the chunk that failed nor of those after it; of
        // those before, what was written before the stop.
        EXPECT_LE(written.size(), answersOf(inputOf(100000)).size());
      }
      EXPECT_EQ(done.read_error, 0);
      // It stopped reading the input well before its end.
      EXPECT_LT(::lseek(in, 0, SEEK_CUR), static_cast<off_t>(input.size()));
      ::close(in);
      EXPECT_TRUE(expected.starts_with(written));
    }
  }
}

// A read that fails ends the run with its errno, after the answers of the
// lines read before it.
TEST_F(PipelineTest, GivesTheReadsErrno) {
  const int in = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  const int out = openOut();
  const Run done = run(in, out, 4);
  ::close(in);
  ::close(out);
  EXPECT_EQ(done.read_error, EISDIR);
  EXPECT_EQ(done.failure, 0);
  EXPECT_EQ(testing::ReadFile(dir_ / "out"), "");
}

}  // namespace
}  // namespace marlowkest::lookup
