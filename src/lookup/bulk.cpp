#include "lookup/bulk.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/output.h"
#include "lookup/lines.h"
#include "lookup/resolver.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "platform/mapped_file.h"

namespace marlowkest::lookup {
namespace {

// Collects what a lookup writes, to be written again for each address with
// the same record.
class TextOutput final : public Output {
 public:
  TextOutput(bool verbose, std::string& text) : Output(verbose), text_(text) {}
  void Line(std::initializer_list<std::string_view> pieces) override {
    for (std::string_view piece : pieces) text_.append(piece);
    text_.push_back('\n');
  }
  using Output::Line;

 private:
  std::string& text_;
};

// The answers of the records met so far, by their offset in the data
// section: a country database holds a few thousand distinct records, and
// decoding one costs more than the rest of a lookup. It keeps at most
// kMaxRecords; records met after that are decoded each time.
class AnswerCache {
 public:
  static constexpr std::size_t kMaxRecords = 4096;

  AnswerCache(const mmdb::Reader& reader, AnswerForm form, bool verbose)
      : reader_(reader), form_(form), verbose_(verbose), slots_(kSlots) {
    TextOutput not_found(verbose, not_found_);
    WriteAnswer(mmdb::CountryRecord{}, form, not_found);
  }

  // What the lookup writes for an address the database holds nothing for.
  std::string_view NotFound() const { return not_found_; }

  // What it writes for the record at `offset`, or the reader's refusal.
  Result<std::string_view> Answer(std::size_t offset) {
    // Open addressing, at most half full: a probe ends at the record or
    // at an empty slot.
    std::size_t at = (offset * 0x9e3779b97f4a7c15ull) >> (64 - kSlotBits);
    while (slots_[at].offset != offset && slots_[at].offset != kEmpty) at = (at + 1) & (kSlots - 1);
    Slot& slot = slots_[at];
    if (slot.offset == offset) return slot.answer;
    auto record = reader_.CountryAt(offset);
    if (!record) return std::unexpected(std::move(record.error()));
    std::string& answer = records_ < kMaxRecords ? slot.answer : uncached_;
    answer.clear();
    TextOutput text(verbose_, answer);
    WriteAnswer(*record, form_, text);
    if (records_ < kMaxRecords) {
      slot.offset = offset;
      ++records_;
    }
    return answer;
  }

 private:
  static constexpr unsigned kSlotBits = 13;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kMaxRecords <= kSlots / 2);
  static constexpr std::size_t kEmpty = SIZE_MAX;  // no record lies there
  struct Slot {
    std::size_t offset = kEmpty;
    std::string answer;
  };

  const mmdb::Reader& reader_;
  AnswerForm form_;
  bool verbose_;
  std::string not_found_;
  std::vector<Slot> slots_;
  std::size_t records_ = 0;
  std::string uncached_;
};

class Filter {
 public:
  // Lines answered together: see Answer.
  static constexpr std::size_t kBatch = 32;

  Filter(const mmdb::Reader& reader, AnswerForm form, BufferedOutput& out)
      : reader_(reader), answers_(reader, form, out.verbose()), out_(out) {}

  // Answers up to kBatch lines, in order. Nearly every line is an address
  // literal: those are parsed and looked up first, one after another, so
  // that the processor overlaps their walks' memory reads (a third off the
  // time of a line), and then all lines are answered. A database truncated
  // under the run ends it in those walks with the batch's answers not yet
  // written: the error line then follows the answers of the batches before.
  void Answer(std::span<const LineSplitter::Line> lines) {
    std::array<std::string_view, kBatch> texts;
    std::array<std::optional<mmdb::IpAddress>, kBatch> addresses;
    std::array<Result<std::optional<std::size_t>>, kBatch> found;
    const std::size_t count = std::min(lines.size(), kBatch);
    for (std::size_t i = 0; i < count; ++i) {
      if (lines[i].too_long) continue;
      texts[i] = TrimLine(lines[i].text);
      addresses[i] = mmdb::ParseIpAddress(texts[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (addresses[i]) found[i] = reader_.Find(addresses[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (addresses[i]) {
        out_.Verbose({"Ip search for: ", texts[i]});
        write(found[i]);
      } else {
        answerOther(lines[i], texts[i]);
      }
    }
  }

  bool failed() const { return failed_; }

 private:
  // A line that is no address literal: empty, a name, or an error.
  void answerOther(const LineSplitter::Line& line, std::string_view text) {
    if (line.too_long) {
      fail("line longer than " + std::to_string(LineSplitter::kMaxLine) + " bytes");
      return;
    }
    if (text.empty()) {
      out_.Append("\n");
      return;
    }
    if (text.find('\0') != std::string_view::npos) {
      fail("line holds a NUL byte");
      return;
    }
    auto target = Target::Resolve(text, &names_);
    if (!target) {
      fail(target.error().message);
      return;
    }
    out_.Verbose({"Ip search for: ", target->shown()});
    write(reader_.Find(target->ip()));
  }

  void write(const Result<std::optional<std::size_t>>& found) {
    if (!found) {
      fail(found.error().message);
      return;
    }
    if (!*found) {
      out_.Append(answers_.NotFound());
      return;
    }
    auto answer = answers_.Answer(**found);
    if (!answer) {
      fail(answer.error().message);
      return;
    }
    out_.Append(*answer);
  }

  void fail(std::string_view reason) {
    out_.Line({"Error: ", reason});
    failed_ = true;
  }

  const mmdb::Reader& reader_;
  AnswerCache answers_;
  NameCache names_;
  BufferedOutput& out_;
  bool failed_ = false;
};

// Whether a read of `fd` would wait: then what is buffered goes out first.
bool wouldWait(int fd) {
  pollfd ready{fd, POLLIN, 0};
  int n;
  while ((n = ::poll(&ready, 1, 0)) < 0 && errno == EINTR) {
  }
  return n == 0;
}

// The output the read-fault exit writes out before its error line.
constinit const BufferedOutput* fault_output = nullptr;
void writeFaultOutput() {
  if (fault_output != nullptr) fault_output->FlushInSignalHandler();
}

Result<BulkOutcome> answerLines(std::string_view dir, AnswerForm form, BufferedOutput& out) {
  constexpr int in = 0;
  Database database;
  if (auto opened = database.Open(dir, out); !opened) {
    out.Flush();
    return std::unexpected(std::move(opened.error()));
  }
  mmdb::Reader& reader = *database.reader();
  Filter filter(reader, form, out);
  LineSplitter lines;
  // Last, as they are what the run can do without.
  reader.BuildPrefixTables();
  fault_output = &out;
  platform::MappedFile::BeforeReadFaultExit(writeFaultOutput);

  std::array<LineSplitter::Line, Filter::kBatch> batch;
  std::size_t batched = 0;
  auto answerBatch = [&] {
    filter.Answer(std::span(batch.data(), batched));
    batched = 0;
  };
  int read_error = 0;
  for (;;) {
    while (auto line = lines.Next()) {
      batch[batched++] = *line;
      if (batched == batch.size()) answerBatch();
    }
    answerBatch();
    if (!out.empty() && wouldWait(in) && !out.Flush()) break;
    if (out.failure() != 0) break;
    const std::span<char> space = lines.Space();
    const ssize_t n = ::read(in, space.data(), space.size());
    if (n > 0) {
      lines.Filled(static_cast<std::size_t>(n));
    } else if (n == 0) {
      while (auto line = lines.Finish()) {
        batch[batched++] = *line;
        if (batched == batch.size()) answerBatch();
      }
      answerBatch();
      break;
    } else if (errno == EAGAIN) {
      // A descriptor left non-blocking by whoever passed it on.
      pollfd ready{in, POLLIN, 0};
      ::poll(&ready, 1, -1);
    } else if (errno != EINTR) {
      read_error = errno;
      break;
    }
  }
  out.Flush();
  platform::MappedFile::BeforeReadFaultExit(nullptr);
  fault_output = nullptr;

  if (const int error = out.failure(); error != 0) {
    if (error == EPIPE) return BulkOutcome::kOutputClosed;
    return std::unexpected(
        Error{"write standard output: " + SystemReason(error), /*as_log_line=*/true});
  }
  if (read_error != 0) return Fail("read standard input: " + SystemReason(read_error));
  return filter.failed() ? BulkOutcome::kSomeFailed : BulkOutcome::kAllAnswered;
}

}  // namespace

Result<BulkOutcome> BulkLookup(std::string_view dir, AnswerForm form, bool verbose) {
  // What a run keeps (its buffers, the caches of answers and names) is
  // small, but memory may still run out, under a tight ulimit say. The run
  // then ends with the answers written so far and one error line, never
  // with an abort.
  std::optional<BufferedOutput> out;
  try {
    out.emplace(verbose, 1);
    return answerLines(dir, form, *out);
  } catch (const std::bad_alloc&) {
    platform::MappedFile::BeforeReadFaultExit(nullptr);
    fault_output = nullptr;
    if (out) out->Flush();
    // Written from here, as building an error text would need memory too.
    // The text is what the C library says for ENOMEM.
    WriteOutLine("Error: cannot allocate memory");
    return BulkOutcome::kOutOfMemory;
  }
}

}  // namespace marlowkest::lookup
