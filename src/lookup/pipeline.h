// The lines of a busy input answered on several threads, written in input
// order: the threads of the filter of standard input.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/buffered_output.h"
#include "lookup/lines.h"
#include "platform/event_count.h"
#include "platform/thread.h"

namespace marlowkest::lookup {

// What answers the chunks on one worker thread: each worker has its own,
// so that it needs no lock.
class ChunkAnswerer {
 public:
  virtual ~ChunkAnswerer() = default;
  // Appends the answers of `text` (whole lines, each ending with a line
  // feed) to `out`, in order. Called on the worker's thread only. A full
  // `out` may block in Append until the chunks before are written. May
  // throw std::bad_alloc, which stops the run (see out_of_memory).
  virtual void Answer(std::string_view text, BufferedOutput& out) = 0;
};

// The main thread reads the input in blocks of whole lines ("chunks", each
// read into the LineSplitter of a slot of a ring) and hands them out in
// order; a worker answers a chunk into its slot's output buffer. The
// answers are written in input order by whichever thread finds the next
// chunk to write answered: the one that answered it, or the one that
// answered the chunk before, which then writes on. So the output is byte
// for byte what one thread writes, no thread waits for another to wake up
// and write, and memory is bounded by the ring: two slots per worker.
//
// While it runs, the run must have registered Upcalls (base/upcalls.h)
// whose output_full is OutputFull, and whose write_pending calls
// WriteFaultOutput.
class Pipeline {
 public:
  // A chunk's answers fit a slot's buffer in every form but the rarest
  // lines' (-v, long error texts): those are written out in turn, as they
  // come, by the worker that answers them.
  static constexpr std::size_t kOutputCapacity = std::size_t{384} * 1024;
  // The input of a chunk, at most: a tenth of a millisecond or more of
  // work, so that handing it out costs little beside it.
  static constexpr std::size_t kChunk = std::size_t{128} * 1024;

  // Answers written to `out`, in the verbose form or not.
  Pipeline(bool verbose, int out) : verbose_(verbose), out_(out) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { finish(); }

  // Gives the answerer of the next worker, which the caller owns and keeps
  // until the pipeline is gone; may throw std::bad_alloc (no more workers).
  using NextAnswerer = std::function<ChunkAnswerer&()>;

  // Starts up to `threads` workers, as many as the memory and the system
  // allow, each with an answerer from `next`; false when none could start.
  // Call once, before Run.
  bool Start(unsigned threads, const NextAnswerer& next);

  // Reads `in` to its end, starting with what `first` holds and has not
  // given, and has the workers answer it; returns once all is written, or
  // the output failed, or an answerer ran out of memory. The read's errno,
  // or 0. Call once, on the thread that started the workers.
  //
  // When `in` is a regular file whose next byte is at `offset` (not -1),
  // and `first` holds nothing, the workers read their chunks themselves,
  // at once (pread): this thread only finds where each chunk ends, the
  // first line feed from about kChunk bytes on, with a read of a line's
  // length. Where there is none within reach (a long line, the file's
  // last bytes), it reads on from there in order, as for any input, and
  // leaves `in`'s offset at its end as such reads do. A file cut short
  // under the run ends it at the cut.
  int Run(int in, const LineSplitter& first, off_t offset = -1);

  // After Run: the errno of the write that failed, or 0.
  int failure() const { return failure_.load(); }
  // After Run: whether an answerer ran out of memory, which stopped the run.
  bool out_of_memory() const { return out_of_memory_.load(); }

  // Upcalls::output_full for the slots: a worker's full buffer waits until
  // the chunks before its own are written, and is then written out by that
  // worker, as the writer, until its chunk is answered. True for an output
  // that is not the one this thread answers into.
  static bool OutputFull(const BufferedOutput& out);

  // For Upcalls::write_pending, in the read-fault handler: writes out the
  // answers of the chunk this thread answers so far, once those before it
  // are written (by the other workers, which go on meanwhile). False, and
  // nothing written, on a thread that answers no chunk.
  static bool WriteFaultOutput();

 private:
  struct Slot {
    Slot(bool verbose, int fd) : lines(kChunk), out(verbose, fd, kOutputCapacity) {}
    Pipeline* pipeline = nullptr;
    LineSplitter lines;
    std::string_view text;  // the chunk: whole lines
    // Or where its worker reads it from the input first, and how much.
    off_t read_at = -1;
    std::size_t read_size = 0;
    std::uint32_t chunk = 0;  // its number
    BufferedOutput out;       // its answers
    // The chunk's number + 1 once all its answers are in `out`.
    std::atomic<std::uint32_t> answered{0};
    // Its worker writes `out` itself (it overflowed) and is the writer.
    bool writing = false;
  };
  struct Worker {
    Worker(Pipeline& owner, ChunkAnswerer& chunks) : pipeline(owner), answerer(chunks) {}
    Pipeline& pipeline;
    ChunkAnswerer& answerer;
    platform::Thread thread;
  };

  bool publish(Slot& slot, std::uint32_t& chunk, std::string_view text);
  std::size_t chunkAt(off_t offset) const;
  void readChunk(Worker& worker, Slot& slot);
  static std::int32_t since(const std::atomic<std::uint32_t>& counter, std::uint32_t value);
  bool stopped() const { return stopped_.load(); }
  void work(Worker& worker);
  void answerChunks(Worker& worker);
  void writeAnswered();
  static bool overflow(Slot& slot);
  void cutAt(std::uint32_t chunk);
  bool pastTheCut(std::uint32_t chunk) const;
  void stop();
  void finish();

  bool verbose_;
  int out_;
  int in_ = -1;
  std::deque<Slot> slots_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::uint32_t> filled_{0};   // chunks handed out
  std::atomic<std::uint32_t> taken_{0};    // chunks taken by workers
  std::atomic<std::uint32_t> written_{0};  // chunks whose answers are written
  std::atomic<bool> writing_{false};       // a thread is the writer
  std::atomic<bool> ended_{false};         // no more chunks come
  std::atomic<bool> stopped_{false};       // the output failed
  std::atomic<int> failure_{0};
  // A worker's read of its chunk failed (errno), or came short: the input
  // ends with that chunk, the earliest such, and the answers of the chunks
  // after it (read before the file changed) are not written. cut_ is 0, or
  // 1 << 32 | that chunk's number.
  std::atomic<int> read_error_{0};
  std::atomic<std::uint64_t> cut_{0};
  std::atomic<bool> out_of_memory_{false};
  // filled_, ended_, stopped_: what the workers wait for.
  platform::EventCount chunks_;
  // written_, writing_, stopped_: what the reader and overflows wait for.
  platform::EventCount writes_;

  // The slot whose chunk this thread answers, or null.
  static constinit thread_local Slot* answering_;
};

}  // namespace marlowkest::lookup
