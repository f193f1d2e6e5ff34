#include "lookup/pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

#include "platform/stream.h"

namespace marlowkest::lookup {
namespace {

// Reads once into `lines`, at most `most` bytes: the count, 0 at the end,
// or -errno.
ssize_t readSome(int in, LineSplitter& lines, std::size_t most) {
  const std::span<char> space = lines.Space();
  return platform::ReadWaiting(in, space.first(std::min(space.size(), most)));
}

}  // namespace

constinit thread_local Pipeline::Slot* Pipeline::answering_ = nullptr;

bool Pipeline::Start(unsigned threads, const NextAnswerer& next) {
  try {
    for (unsigned i = 0; i < 2 * threads; ++i) {
      Slot& slot = slots_.emplace_back(verbose_, out_);
      slot.pipeline = this;
    }
  } catch (const std::bad_alloc&) {
    // Fewer slots, for fewer workers.
  }
  const std::size_t workers = std::min<std::size_t>(threads, slots_.size() / 2);
  for (std::size_t i = 0; i < workers; ++i) {
    std::unique_ptr<Worker> worker;
    try {
      worker = std::make_unique<Worker>(*this, next());
      workers_.reserve(workers);
    } catch (const std::bad_alloc&) {
      break;
    }
    auto run = [](void* context) {
      auto* self = static_cast<Worker*>(context);
      self->pipeline.work(*self);
    };
    if (!worker->thread.Start(run, worker.get())) break;  // as many as the system lets start
    workers_.push_back(std::move(worker));
  }
  return !workers_.empty();
}

int Pipeline::Run(int in, const LineSplitter& first, off_t offset) {
  in_ = in;
  int read_error = 0;
  std::uint32_t chunk = 0;
  const LineSplitter* rest = &first;
  bool fresh = true;  // the slot does not yet hold the rest before it
  // The workers read the chunks (see Run's comment); `rest` is then empty.
  bool spread = offset >= 0 && first.empty();
  for (;;) {
    Slot& slot = slots_[chunk % slots_.size()];
    if (fresh) {
      const auto reused = static_cast<std::uint32_t>(chunk - slots_.size());
      writes_.WaitUntil([&] { return stopped() || since(written_, reused) > 0; });
      if (stopped()) break;
      slot.lines.TakeOver(*rest);
      slot.read_at = -1;
      if (spread) {
        if (cut_.load() != 0) break;
        if (const std::size_t size = chunkAt(offset)) {
          slot.read_at = offset;
          slot.read_size = size;
          offset += static_cast<off_t>(size);
          publish(slot, chunk, {});
          continue;
        }
        spread = false;
        // On in order from the end of the last chunk.
        if (::lseek(in, offset, SEEK_SET) < 0) {
          read_error = errno;
          break;
        }
      }
      fresh = false;
      // The first slot takes over whole lines read before.
      if (publish(slot, chunk, slot.lines.NextLines())) {
        rest = &slot.lines;
        fresh = true;
        continue;
      }
    }
    // Input that pauses is answered as it comes: before a read that would
    // wait, what was read is answered and written out.
    if (platform::WouldWait(in)) {
      writes_.WaitUntil([&] { return stopped() || written_.load() == chunk; });
      if (stopped()) break;
    }
    const ssize_t n = readSome(in, slot.lines, kChunk);
    if (n < 0) {
      read_error = static_cast<int>(-n);
      break;
    }
    if (n > 0) slot.lines.Filled(static_cast<std::size_t>(n));
    if (publish(slot, chunk, n > 0 ? slot.lines.NextLines() : slot.lines.FinishLines())) {
      rest = &slot.lines;
      fresh = true;
    }
    if (n == 0) break;
  }
  finish();
  if (read_error == 0) read_error = read_error_.load();
  return read_error;
}

// The size of the chunk that starts at `offset` of the input: up to the
// first line feed from kChunk - 1 bytes on, so that it fits a slot's
// splitter; 0 when there is none within a line's length from there, or
// the read fails (which the read in order then meets again).
std::size_t Pipeline::chunkAt(off_t offset) const {
  constexpr std::size_t kNominal = kChunk - 1;
  char probe[LineSplitter::kMaxLine + 1];
  const ssize_t n = platform::ReadAt(in_, probe, offset + static_cast<off_t>(kNominal));
  if (n <= 0) return 0;
  const void* line_feed = std::memchr(probe, '\n', static_cast<std::size_t>(n));
  if (line_feed == nullptr) return 0;
  return kNominal + static_cast<std::size_t>(static_cast<const char*>(line_feed) - probe) + 1;
}

// A worker's read of the chunk it took: its whole lines in slot.text,
// answered here when a cut file leaves a last line without its line feed.
void Pipeline::readChunk(Worker& worker, Slot& slot) {
  const std::span<char> space = slot.lines.Space().first(slot.read_size);
  std::size_t got = 0;
  while (got < space.size()) {
    const ssize_t n =
        platform::ReadAt(in_, space.subspan(got), slot.read_at + static_cast<off_t>(got));
    if (n <= 0) {
      if (n < 0) {
        int none = 0;
        read_error_.compare_exchange_strong(none, static_cast<int>(-n));
      }
      cutAt(slot.chunk);
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  slot.lines.Filled(got);
  slot.text = slot.lines.NextLines();
  if (got == space.size() || read_error_.load() != 0) return;
  // Cut short: the lines read, then what follows the last line feed as the
  // last line, as a read in order would have met the end there.
  if (!slot.text.empty()) worker.answerer.Answer(slot.text, slot.out);
  slot.text = slot.lines.FinishLines();
}

// The input ends with `chunk`, unless it ends with an earlier one.
void Pipeline::cutAt(std::uint32_t chunk) {
  const std::uint64_t mine = std::uint64_t{1} << 32 | chunk;
  std::uint64_t seen = cut_.load();
  while ((seen == 0 || static_cast<std::int32_t>(chunk - static_cast<std::uint32_t>(seen)) < 0) &&
         !cut_.compare_exchange_weak(seen, mine)) {
  }
}

// Whether `chunk` comes after the one the input ends with.
bool Pipeline::pastTheCut(std::uint32_t chunk) const {
  const std::uint64_t cut = cut_.load();
  return cut != 0 && static_cast<std::int32_t>(chunk - static_cast<std::uint32_t>(cut)) > 0;
}

// Hands out `text` of `slot` as chunk number `chunk` (and counts it),
// unless it is empty and the slot's worker is not to read its chunk.
bool Pipeline::publish(Slot& slot, std::uint32_t& chunk, std::string_view text) {
  if (text.empty() && slot.read_at < 0) return false;
  slot.text = text;
  slot.chunk = chunk;
  filled_.store(++chunk);
  chunks_.Notify(false);
  return true;
}

// Counters of chunks wrap around; their distance is what counts.
std::int32_t Pipeline::since(const std::atomic<std::uint32_t>& counter, std::uint32_t value) {
  return static_cast<std::int32_t>(counter.load() - value);
}

void Pipeline::work(Worker& worker) {
  try {
    answerChunks(worker);
  } catch (const std::bad_alloc&) {
    answering_ = nullptr;
    out_of_memory_.store(true);
    stop();
  }
}

void Pipeline::answerChunks(Worker& worker) {
  for (;;) {
    // The next chunk handed out and not yet taken, or none at the end.
    std::optional<std::uint32_t> taken;
    chunks_.WaitUntil([&] {
      if (stopped()) return true;
      std::uint32_t next = taken_.load();
      while (since(filled_, next) > 0) {
        if (taken_.compare_exchange_weak(next, next + 1)) {
          taken = next;
          return true;
        }
      }
      return ended_.load() && since(filled_, taken_.load()) <= 0;
    });
    if (!taken || stopped()) break;
    const std::uint32_t chunk = *taken;
    Slot& slot = slots_[chunk % slots_.size()];
    answering_ = &slot;
    if (slot.read_at >= 0) readChunk(worker, slot);
    if (!slot.text.empty()) worker.answerer.Answer(slot.text, slot.out);
    answering_ = nullptr;
    // Its worker has been the writer since the chunk overflowed, and
    // writes on; otherwise the chunk is written by whoever writes next.
    const bool writer = slot.writing;
    slot.answered.store(chunk + 1);
    if (writer || !writing_.exchange(true)) writeAnswered();
  }
}

// As the one writer: writes the answered chunks that come next, in order,
// then stops being the writer. A chunk answered meanwhile, while another
// was the writer, is seen in the look after.
void Pipeline::writeAnswered() {
  for (;;) {
    for (;;) {
      const std::uint32_t next = written_.load();
      Slot& slot = slots_[next % slots_.size()];
      if (slot.answered.load() != next + 1) break;
      if (slot.writing) slot.writing = false;  // only its own worker set it
      if (pastTheCut(next)) {
        slot.out.Discard();
      } else if (!stopped() && !slot.out.Flush()) {
        int none = 0;
        failure_.compare_exchange_strong(none, slot.out.failure());
        stop();
      }
      written_.store(next + 1);
      writes_.Notify(true);
    }
    writing_.store(false);
    writes_.Notify(true);
    const std::uint32_t next = written_.load();
    if (slots_[next % slots_.size()].answered.load() != next + 1) return;
    if (writing_.exchange(true)) return;
  }
}

bool Pipeline::OutputFull(const BufferedOutput& out) {
  Slot* slot = answering_;
  if (slot == nullptr || &slot->out != &out) return true;
  return overflow(*slot);
}

// The gate of a slot whose answers overflow its buffer: they are written
// once the chunks before are, by its worker as the writer, until the chunk
// is done. False when the run is stopping, or the chunk comes after the one
// the input ended with (its answers are then dropped).
bool Pipeline::overflow(Slot& slot) {
  Pipeline& pipeline = *slot.pipeline;
  while (!slot.writing && !pipeline.stopped()) {
    pipeline.writes_.WaitUntil([&] {
      return pipeline.stopped() ||
             (pipeline.written_.load() == slot.chunk && !pipeline.writing_.load());
    });
    slot.writing = !pipeline.stopped() && !pipeline.writing_.exchange(true);
  }
  return !pipeline.stopped() && !pipeline.pastTheCut(slot.chunk);
}

void Pipeline::stop() {
  stopped_.store(true);
  chunks_.Notify(true);
  writes_.Notify(true);
}

void Pipeline::finish() {
  ended_.store(true);
  chunks_.Notify(true);
  for (auto& worker : workers_) worker->thread.Join();
}

bool Pipeline::WriteFaultOutput() {
  const Slot* slot = answering_;
  if (slot == nullptr) return false;
  const Pipeline& pipeline = *slot->pipeline;
  while (!pipeline.stopped() && pipeline.written_.load() != slot->chunk) {
    platform::SleepInSignalHandler(1);
  }
  slot->out.FlushInSignalHandler();
  return true;
}

}  // namespace marlowkest::lookup
