#include "lookup/bulk.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/buffered_output.h"
#include "base/quote.h"
#include "base/upcalls.h"
#include "lookup/lines.h"
#include "lookup/name_cache.h"
#include "lookup/pipeline.h"
#include "lookup/resolver.h"
#include "mmdb/address_parser.h"
#include "mmdb/country_trie.h"
#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "mmdb/trie_file.h"
#include "platform/cpu.h"
#include "platform/event_count.h"
#include "platform/mapped_file.h"
#include "platform/stream.h"
#include "platform/thread.h"
#include "platform/trusted_file.h"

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
// kMaxRecords; records met after that are decoded each time. The answers
// lie one after another in one array, with room to read
// BufferedOutput::kPadding bytes from each.
class AnswerCache {
 public:
  static constexpr std::size_t kMaxRecords = 4096;

  AnswerCache(const mmdb::Reader& reader, AnswerForm form, bool verbose)
      : reader_(reader), form_(form), verbose_(verbose), slots_(kSlots) {
    std::string not_found;
    TextOutput text(verbose, not_found);
    WriteAnswer(mmdb::CountryRecord{}, form, text);
    not_found_ = keep(not_found);
  }

  // What the lookup writes for an address the database holds nothing for,
  // with BufferedOutput::kPadding bytes readable from its start.
  std::string_view NotFound() const { return view(not_found_); }

  // What it writes for the record at `offset`, or the reader's refusal.
  // The text is valid until the next call, and padded as NotFound's.
  Result<std::string_view> Answer(std::size_t offset) {
    // Open addressing, at most half full: a probe ends at the record or
    // at an empty slot.
    std::size_t at = (offset * 0x9e3779b97f4a7c15ull) >> (64 - kSlotBits);
    while (slots_[at].offset != offset && slots_[at].offset != kEmpty) at = (at + 1) & (kSlots - 1);
    Slot& slot = slots_[at];
    if (slot.offset == offset) return view(slot.answer);
    auto record = reader_.CountryAt(offset);
    if (!record) return std::unexpected(std::move(record.error()));
    uncached_.clear();
    TextOutput text(verbose_, uncached_);
    WriteAnswer(*record, form_, text);
    if (records_ == kMaxRecords) {
      padded_.assign(uncached_.begin(), uncached_.end());
      padded_.resize(uncached_.size() + BufferedOutput::kPadding);
      return std::string_view(padded_.data(), uncached_.size());
    }
    slot.offset = offset;
    slot.answer = keep(uncached_);
    ++records_;
    return view(slot.answer);
  }

 private:
  static constexpr unsigned kSlotBits = 13;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;
  static_assert(kMaxRecords <= kSlots / 2);
  static constexpr std::size_t kEmpty = SIZE_MAX;  // no record lies there
  struct Text {
    std::size_t start = 0;
    std::size_t size = 0;
  };
  struct Slot {
    std::size_t offset = kEmpty;
    Text answer;
  };

  Text keep(std::string_view answer) {
    const Text text{used_, answer.size()};
    texts_.resize(used_ + answer.size() + BufferedOutput::kPadding);
    std::memcpy(texts_.data() + used_, answer.data(), answer.size());
    used_ += answer.size();
    return text;
  }
  std::string_view view(Text text) const { return {texts_.data() + text.start, text.size}; }

  const mmdb::Reader& reader_;
  AnswerForm form_;
  bool verbose_;
  std::vector<Slot> slots_;
  std::vector<char> texts_;  // the answers kept, then kPadding bytes
  std::size_t used_ = 0;
  Text not_found_;
  std::size_t records_ = 0;
  std::string uncached_;
  std::vector<char> padded_;  // an answer not kept, then kPadding bytes
};

// The answers of a run from the database's trie, made on a thread of its
// own while the tree answers the first lines. The trie comes from the file
// that db-update keeps beside the database, when that file is as trusted as
// the database and was made from exactly these bytes: mapping and checking
// it takes some 3.5 ms of one CPU (kTrieFileInput says when that pays
// off). Without it the trie is built from the tree, which takes some 20
// to 40 milliseconds and pays off only after a few hundred thousand lines,
// so only a run that asks for it (Start's `build`, or Build) builds. The
// text of each distinct answer is made once, with the trie, so no thread
// decodes a record for it.
class TrieAnswers {
 public:
  // `database` is the run's, open and in place for as long as this lives.
  // The file's checks may use `helpers` threads beside the trie's own.
  TrieAnswers(Database& database, AnswerForm form, bool verbose, unsigned helpers)
      : reader_(*database.reader()),
        database_path_(database.path()),
        database_status_(database.file_status()),
        form_(form),
        verbose_(verbose),
        helpers_(helpers) {}
  TrieAnswers(const TrieAnswers&) = delete;
  TrieAnswers& operator=(const TrieAnswers&) = delete;
  ~TrieAnswers() { Stop(); }

  // Looks for the trie file (once), and starts the thread that maps and
  // checks it when there is one. Without a file to take, the thread builds
  // the trie when `build` is true or Build was called meanwhile, or ends.
  // Without a thread for it, the tree answers.
  void Start(bool build) {
    if (started_) return;
    started_ = true;
    if (!database_path_.empty()) {
      file_ = platform::OpenTrustedFileBeside(std::string(database_path_), mmdb::kTrieFileSuffix,
                                              database_status_, mmdb::kMaxTrieFileSize);
    }
    if (!file_ && !build) {
      // Nothing to do until Build.
      wish_.store(kEnd);
      state_.store(kDone);
      return;
    }
    if (build) wish_.store(kBuild);
    if (!thread_.Start(&TrieAnswers::run, this)) state_.store(kDone);
  }

  // Has the trie built when no file gives it: by the thread when it is
  // still reading the file, by a new one when there was no file or the
  // thread ended without a trie.
  void Build() {
    if (!started_) {
      Start(true);
      return;
    }
    int wish = kUndecided;
    if (wish_.compare_exchange_strong(wish, kBuild) || wish == kBuild) return;
    changed_.WaitUntil([this] { return state_.load() != kWorking; });
    if (state_.load() != kDone) return;  // a fault, which Stop ends the run for
    thread_.Join();
    file_.reset();
    wish_.store(kBuild);
    state_.store(kWorking);
    if (!thread_.Start(&TrieAnswers::run, this)) state_.store(kDone);
  }

  // Whether the thread met a read fault (the file was truncated under the
  // run), which the thread that asks is to exit for.
  bool faulted() const { return state_.load(std::memory_order_relaxed) == kFaulted; }

  // The trie and its answers once there, or null.
  struct Ready {
    std::unique_ptr<const mmdb::CountryTrie> trie;
    std::vector<char> texts;  // each answer's text, then BufferedOutput::kPadding bytes
    std::array<std::string_view, 256> answers;  // by the trie's numbers; kAskTree's empty
  };
  const Ready* ready() const { return ready_.load(std::memory_order_acquire); }

  // Ends the thread's work: at once when a build is still going. A fault
  // on the thread ends the run here as the fault would have.
  void Stop() {
    if (!started_) return;
    cancel_.store(true);
    changed_.WaitUntil([this] { return state_.load() != kWorking; });
    if (state_.load() == kFaulted) platform::MappedFile::ExitAsOnReadFault();
    thread_.Join();
  }

  // Marks the thread's work as faulted when the read fault is on its
  // thread; it then sleeps until another thread ends the process.
  static bool OnTrieThread() {
    if (working_ == nullptr) return false;
    working_->state_.store(kFaulted);
    // A futex's wake-up, a system call that a signal handler may make.
    working_->changed_.Notify(true);
    for (;;) platform::SleepInSignalHandler(1000);
  }

 private:
  enum State { kWorking, kDone, kFaulted };
  // Whether to build without a file: the thread and Build settle it once,
  // so that either the thread builds or it ends and Build starts another.
  enum Wish { kUndecided, kBuild, kEnd };

  static void run(void* context) {
    auto& self = *static_cast<TrieAnswers*>(context);
    working_ = &self;
    try {
      std::unique_ptr<const mmdb::CountryTrie> trie;
      trie = self.fromFile();
      int wish = kUndecided;
      if (!trie && !self.wish_.compare_exchange_strong(wish, kEnd) && !self.cancel_.load()) {
        trie = mmdb::CountryTrie::Build(self.reader_, self.cancel_, mmdb::CountryTrie::HasPopcnt());
      }
      if (trie) self.built_ = self.answersOf(std::move(trie));
    } catch (const std::bad_alloc&) {
      // The trie is only faster: the tree answers.
    }
    working_ = nullptr;
    if (self.built_) self.ready_.store(self.built_.get(), std::memory_order_release);
    self.state_.store(kDone);
    self.changed_.Notify(true);
  }

  // The trie of the file beside the database, or null when it is not to
  // be taken. Why a file is not taken is never said: it only makes the run
  // slower, and db-update writes it anew. The file is mapped, not read: a
  // private copy of its 7 MiB costs more in page faults than all of its
  // checks (5 to 12 ms against some 3 ms of one CPU here), and the trie's
  // queries keep inside it even if its owner rewrites it in place. Its
  // checks, which read it and the database whole, are shared with
  // threads of their own when the run has the CPUs for them.
  std::unique_ptr<const mmdb::CountryTrie> fromFile() {
    if (!file_) return nullptr;
    auto mapped = platform::MapTrustedFile(*file_);
    if (!mapped || cancel_.load()) return nullptr;
    // A file cut short under the run ends it as the database would.
    file_shown_ = std::string(ShowText(file_->path, file_escaped_));
    mapped->ExitOnReadFault(file_shown_, 1);
    file_.reset();
    return mmdb::TrieFromFile(
        std::move(*mapped), reader_, database_status_.modified_seconds,
        database_status_.modified_nanoseconds, mmdb::CountryTrie::HasPopcnt(),
        [this](std::span<const std::function<void()>> jobs) { runJobs(jobs); });
  }

  // Runs `jobs` on this thread and on up to helpers_ more, each taking the
  // next job that none has taken. A read fault on a helper is the trie
  // thread's own (OnTrieThread).
  void runJobs(std::span<const std::function<void()>> jobs) {
    struct Shared {
      std::span<const std::function<void()>> jobs;
      std::atomic<std::size_t> next{0};
      TrieAnswers* owner;
    } shared{jobs, {}, this};
    auto work = [](void* context) {
      auto& each = *static_cast<Shared*>(context);
      working_ = each.owner;
      for (std::size_t i; (i = each.next.fetch_add(1)) < each.jobs.size();) each.jobs[i]();
    };
    std::array<platform::Thread, kMaxHelpers> helpers;
    for (unsigned i = 0; i < std::min(helpers_, kMaxHelpers); ++i) {
      if (!helpers[i].Start(work, &shared)) break;
    }
    work(&shared);
    for (platform::Thread& helper : helpers) helper.Join();
  }

  std::unique_ptr<Ready> answersOf(std::unique_ptr<const mmdb::CountryTrie> trie) const {
    auto ready = std::make_unique<Ready>();
    // The texts as the lookup writes them; not-found's is number 0.
    std::string text;
    std::vector<std::size_t> ends;
    for (std::size_t number = 0; number <= trie->answers().size(); ++number) {
      TextOutput out(verbose_, text);
      WriteAnswer(number == 0 ? mmdb::CountryRecord{} : trie->answers()[number - 1], form_, out);
      ends.push_back(text.size());
    }
    ready->texts.assign(text.begin(), text.end());
    ready->texts.resize(text.size() + BufferedOutput::kPadding);
    std::size_t start = 0;
    for (std::size_t number = 0; number < ends.size(); ++number) {
      ready->answers[number] = {ready->texts.data() + start, ends[number] - start};
      start = ends[number];
    }
    // A mapped file that its owner changed after it was checked may give
    // any number: those beyond the answers answer as not found.
    for (std::size_t number = ends.size(); number < ready->answers.size(); ++number) {
      ready->answers[number] = ready->answers[0];
    }
    ready->trie = std::move(trie);
    return ready;
  }

  // The most threads a file's checks use beside the trie's own: the
  // checksums of a country database and its file (17 MB) take some 2 ms of
  // one CPU, the structure's check some 1 ms.
  static constexpr unsigned kMaxHelpers = 3;

  const mmdb::Reader& reader_;
  std::string_view database_path_;
  platform::OpenedFileStatus database_status_;
  // The trie file's path as a read fault's message shows it, which must
  // outlive its mapping (in built_, below).
  std::string file_shown_;
  std::string file_escaped_;
  AnswerForm form_;
  bool verbose_;
  unsigned helpers_;
  bool started_ = false;
  // The trie file found by Start, mapped and closed by the thread.
  std::optional<platform::TrustedFile> file_;
  std::atomic<int> wish_{kUndecided};
  std::atomic<bool> cancel_{false};
  platform::EventCount changed_;  // state_ changed
  std::atomic<int> state_{kWorking};
  std::unique_ptr<Ready> built_;
  std::atomic<const Ready*> ready_{nullptr};
  platform::Thread thread_;
  static constinit thread_local TrieAnswers* working_;
};

constinit thread_local TrieAnswers* TrieAnswers::working_ = nullptr;

class Filter {
 public:
  // Lines answered together: see Answer.
  static constexpr std::size_t kBatch = 32;

  Filter(const mmdb::Reader& reader, AnswerForm form, NameCache& names, BufferedOutput& out,
         const TrieAnswers* trie, const mmdb::AddressParser& parser)
      : reader_(reader),
        parser_(parser),
        answers_(reader, form, out.verbose()),
        names_(names),
        out_(&out),
        trie_(trie) {}

  // Writes the following answers to `out` (in the same verbose form).
  void WriteTo(BufferedOutput& out) { out_ = &out; }

  // Answers up to kBatch lines, in order. Nearly every line is an address
  // literal: those are parsed and looked up first, one after another, so
  // that the processor overlaps their walks' memory reads (a third off the
  // time of a line), and then all lines are answered. A database truncated
  // under the run ends it in those walks with the batch's answers not yet
  // written: the error line then follows the answers of the batches before.
  // The bytes up to `readable` may be read after each line's text.
  void Answer(std::span<const LineSplitter::Line> lines, const char* readable) {
    if (trie_ != nullptr) {
      if (trie_->faulted()) platform::MappedFile::ExitAsOnReadFault();
      if (const TrieAnswers::Ready* ready = trie_->ready()) {
        answerFromTrie(lines, readable, *ready);
        return;
      }
    }
    auto& texts = batch_.texts;
    auto& addresses = batch_.addresses;
    auto& found = found_;
    std::uint32_t parsed = 0;  // bit i: line i is an address literal
    const std::size_t count = std::min(lines.size(), kBatch);
    for (std::size_t i = 0; i < count; ++i) {
      if (lines[i].too_long) continue;
      texts[i] = TrimLine(lines[i].text);
      if (parser_.Parse(texts[i], readable, addresses[i])) parsed |= std::uint32_t{1} << i;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((parsed >> i & 1) != 0) found[i] = reader_.Find(addresses[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((parsed >> i & 1) != 0) {
        out_->Verbose({"Ip search for: ", texts[i]});
        write(found[i]);
      } else {
        answerOther(lines[i], texts[i]);
      }
    }
  }

  // Answers the lines of a text whose every line ends with a line feed.
  void AnswerLines(std::string_view text) {
    LineCursor cursor(text);
    std::array<LineSplitter::Line, kBatch> batch;
    for (;;) {
      const std::size_t count = cursor.Next(batch);
      if (count == 0) return;
      Answer(std::span(batch.data(), count), text.data() + text.size());
    }
  }

  bool failed() const { return failed_; }

 private:
  // The lines answered from the trie, and those it leaves to the tree (few
  // in a real database) one by one. As with the tree, the lines are
  // parsed first and then looked up one after another, which lets the
  // processor overlap the lookups' reads of memory.
  void answerFromTrie(std::span<const LineSplitter::Line> lines, const char* readable,
                      const TrieAnswers::Ready& ready) {
    if (answerAddresses(lines, readable, ready)) return;
    const mmdb::CountryTrie& trie = *ready.trie;
    auto& texts = batch_.texts;
    auto& addresses = batch_.addresses;
    auto& numbers = batch_.numbers;
    std::uint32_t parsed = 0;  // bit i: line i is an address literal
    const std::size_t count = std::min(lines.size(), kBatch);
    for (std::size_t i = 0; i < count; ++i) {
      if (lines[i].too_long) continue;
      texts[i] = TrimLine(lines[i].text);
      if (parser_.Parse(texts[i], readable, addresses[i])) parsed |= std::uint32_t{1} << i;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((parsed >> i & 1) != 0) numbers[i] = trie.Find(addresses[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if ((parsed >> i & 1) == 0) {
        answerOther(lines[i], texts[i]);
        continue;
      }
      out_->Verbose({"Ip search for: ", texts[i]});
      if (numbers[i] != mmdb::CountryTrie::kAskTree) [[likely]] {
        out_->AppendPadded(ready.answers[numbers[i]]);
      } else {
        write(reader_.Find(addresses[i]));
      }
    }
  }

  // The common batch, answered with no check a line but the parse's: every
  // line an address literal with nothing to trim, every one answered by
  // the trie with a short text, no verbose lines, and room in the buffer.
  // Each answer is then one copy of kPadding bytes. False, with nothing
  // written, for any other batch.
  bool answerAddresses(std::span<const LineSplitter::Line> lines, const char* readable,
                       const TrieAnswers::Ready& ready) {
    if (&ready != short_answers_of_) {
      short_answers_of_ = &ready;
      short_answers_ =
          !out_->verbose() && std::ranges::all_of(ready.answers, [](std::string_view answer) {
            return answer.size() <= BufferedOutput::kPadding;
          });
    }
    if (!short_answers_) return false;
    auto& addresses = batch_.addresses;
    auto& numbers = batch_.numbers;
    const std::size_t count = std::min(lines.size(), kBatch);
    for (std::size_t i = 0; i < count; ++i) {
      if (lines[i].too_long || !parser_.Parse(lines[i].text, readable, addresses[i])) return false;
    }
    bool ask = false;
    for (std::size_t i = 0; i < count; ++i) {
      numbers[i] = ready.trie->Find(addresses[i]);
      ask |= numbers[i] == mmdb::CountryTrie::kAskTree;
    }
    char* const start = out_->Room(count * BufferedOutput::kPadding);
    if (ask || start == nullptr) return false;
    char* at = start;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string_view answer = ready.answers[numbers[i]];
      std::memcpy(at, answer.data(), BufferedOutput::kPadding);
      at += answer.size();
    }
    out_->Wrote(static_cast<std::size_t>(at - start));
    return true;
  }

  // A line that is no address literal: empty, a name, or an error.
  void answerOther(const LineSplitter::Line& line, std::string_view text) {
    if (line.too_long) {
      fail("line longer than " + std::to_string(LineSplitter::kMaxLine) + " bytes");
      return;
    }
    if (text.empty()) {
      out_->Append("\n");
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
    out_->Verbose({"Ip search for: ", target->shown()});
    write(reader_.Find(target->ip()));
  }

  void write(const Result<std::optional<std::size_t>>& found) {
    if (!found) {
      fail(found.error().message);
      return;
    }
    const std::optional<std::size_t>& record = *found;
    if (!record) {
      out_->AppendPadded(answers_.NotFound());
      return;
    }
    auto answer = answers_.Answer(*record);
    if (!answer) {
      fail(answer.error().message);
      return;
    }
    out_->AppendPadded(*answer);
  }

  void fail(std::string_view reason) {
    out_->Line({"Error: ", reason});
    failed_ = true;
  }

  const mmdb::Reader& reader_;
  const mmdb::AddressParser& parser_;
  AnswerCache answers_;
  NameCache& names_;
  BufferedOutput* out_;
  const TrieAnswers* trie_;
  // A batch's lines as Answer and answerFromTrie read them, kept here so
  // that no batch fills them with zeros first.
  struct Batch {
    std::array<std::string_view, kBatch> texts;
    std::array<mmdb::IpAddress, kBatch> addresses;
    std::array<std::uint8_t, kBatch> numbers;
  } batch_;
  std::array<Result<std::optional<std::size_t>>, kBatch> found_;  // the tree's
  // Whether every answer of the trie's Ready at short_answers_of_ is short
  // enough for answerAddresses.
  const TrieAnswers::Ready* short_answers_of_ = nullptr;
  bool short_answers_ = false;
  bool failed_ = false;
};

// Reads once into `lines`, at most `most` bytes: the count, 0 at the end,
// or -errno.
ssize_t readSome(int in, LineSplitter& lines, std::size_t most) {
  const std::span<char> space = lines.Space();
  return platform::ReadWaiting(in, space.first(std::min(space.size(), most)));
}

// The filter's answerer of a pipeline's worker: a Filter of its own (its
// caches need no lock), answering into the chunk's slot.
class FilterChunks final : public ChunkAnswerer {
 public:
  template <class... Args>
  explicit FilterChunks(Args&&... args) : filter_(std::forward<Args>(args)...) {}
  void Answer(std::string_view text, BufferedOutput& out) override {
    filter_.WriteTo(out);
    filter_.AnswerLines(text);
  }
  bool failed() const { return filter_.failed(); }

 private:
  Filter filter_;
};

// The output the read-fault exit writes out before its error line, when no
// pipeline's worker met the fault.
constinit const BufferedOutput* fault_output = nullptr;

void writeFaultOutput() {
  // The trie's thread writes nothing and lets the next thread that answers
  // a line end the run.
  TrieAnswers::OnTrieThread();
  if (!Pipeline::WriteFaultOutput() && fault_output != nullptr) {
    fault_output->FlushInSignalHandler();
  }
}

// What the code below calls up into while the filter runs (base/upcalls.h).
constexpr Upcalls kUpcalls = {.output_full = &Pipeline::OutputFull,
                              .write_pending = &writeFaultOutput};

// Where `in` is read from when it is a regular file with bytes still to
// be read, and how many there are; `ahead` 0 otherwise.
struct FileAhead {
  off_t at = -1;
  std::uint64_t ahead = 0;
};
FileAhead bytesAhead(int in) {
  struct stat status;
  if (::fstat(in, &status) != 0 || !S_ISREG(status.st_mode)) return {};
  const off_t at = ::lseek(in, 0, SEEK_CUR);
  if (at < 0 || at >= status.st_size) return {};
  return {at, static_cast<std::uint64_t>(status.st_size - at)};
}

// The threads of a run, once it has them: the filters of the workers
// first, as they must outlive the pipeline's threads.
struct Threads {
  std::deque<FilterChunks> filters;
  std::optional<Pipeline> pipeline;
  bool failed() const {
    return std::ranges::any_of(filters, [](const FilterChunks& f) { return f.failed(); });
  }
};

// The end of a run: the trie's build stopped, the answers written, and the
// outcome of the lines, the writes and the reads.
Result<BulkOutcome> finishRun(TrieAnswers& trie, BufferedOutput& out, const Filter& filter,
                              const Threads& threaded, int read_error) {
  trie.Stop();
  out.Flush();
  RegisterUpcalls(nullptr);
  fault_output = nullptr;

  int write_error = out.failure();
  if (write_error == 0 && threaded.pipeline) write_error = threaded.pipeline->failure();
  const bool some_failed = filter.failed() || threaded.failed();
  if (write_error != 0) {
    if (write_error == EPIPE) return BulkOutcome::kOutputClosed;
    return std::unexpected(
        Error{"write standard output: " + SystemReason(write_error), MessageKind::kLogLine});
  }
  if (read_error != 0) return Fail("read standard input: " + SystemReason(read_error));
  return some_failed ? BulkOutcome::kSomeFailed : BulkOutcome::kAllAnswered;
}

Result<BulkOutcome> answerLines(std::string_view dir, AnswerForm form, const BulkOptions& options,
                                BufferedOutput& out) {
  const int in = options.in;
  Database database;
  if (auto opened = database.Open(dir, out); !opened) {
    out.Flush();
    return std::unexpected(std::move(opened.error()));
  }
  mmdb::Reader& reader = *database.reader();
  NameCache names(options.resolve);
  unsigned threads =
      std::min(options.threads != 0 ? options.threads : platform::UsableCpuCount(), kMaxThreads);
  TrieAnswers trie(database, form, out.verbose(), threads - 1);
  const mmdb::AddressParser parser;
  Filter filter(reader, form, names, out, &trie, parser);
  LineSplitter lines;
  fault_output = &out;
  RegisterUpcalls(&kUpcalls);
  // The trie's file is taken for an input long enough to pay for it: a
  // file at once, a pipe once it has brought as much and a read fills a
  // block. Without the file the trie is built for a file long enough, and
  // for a pipe once it has brought as much: enough lines for each thread
  // to pay for the build.
  const FileAhead file = bytesAhead(in);
  const std::uint64_t ahead = file.ahead;
  std::uint64_t until_file = options.trie_file_input / threads;
  std::uint64_t until_trie = options.trie_input * threads;
  const bool file_now = ahead > LineSplitter::kBlock && ahead >= until_file;
  const bool build_now = until_trie != 0 && ahead >= until_trie;
  if (build_now) until_trie = 0;
  if (file_now || build_now) trie.Start(build_now);
  // A file of more than a block goes to the threads from its first line,
  // and they start while the prefix tables are built.
  Threads threaded;
  auto startThreads = [&] {
    threaded.pipeline.emplace(out.verbose(), options.out);
    auto next = [&]() -> ChunkAnswerer& {
      return threaded.filters.emplace_back(reader, form, names, out, &trie, parser);
    };
    if (threaded.pipeline->Start(threads, next)) return true;
    threaded.pipeline.reset();
    threads = 1;
    return false;
  };
  // A worker that ran out of memory stopped the run: it ends as one
  // thread's would.
  auto runThreads = [&](off_t offset) {
    const int read_error = threaded.pipeline->Run(in, lines, offset);
    if (threaded.pipeline->out_of_memory()) throw std::bad_alloc();
    return read_error;
  };
  const bool threaded_from_start =
      threads > 1 && ahead > LineSplitter::kBlock && out.Flush() && startThreads();
  // Last, as they are what the run can do without; not at all when the
  // trie answers from the first line (the tree then answers only the rare
  // lines that the trie leaves to it, and names), which saves their build:
  // some 5 million instructions and 1.5 MB of pages touched.
  if (trie.ready() == nullptr) reader.BuildPrefixTables();
  // From a file's first line, the workers read their chunks themselves.
  if (threaded_from_start) return finishRun(trie, out, filter, threaded, runThreads(file.at));

  int read_error = 0;
  for (;;) {
    filter.AnswerLines(lines.NextLines());
    if (!out.empty() && platform::WouldWait(in) && !out.Flush()) break;
    if (out.failure() != 0) break;
    // One thread answers while the input comes in pieces (a program that
    // writes a line and waits, a terminal); once a read fills a whole
    // block, more is waiting, and the lines go to as many threads as
    // there are CPUs to run them.
    const ssize_t n = readSome(in, lines, LineSplitter::kBlock);
    if (n < 0) {
      read_error = static_cast<int>(-n);
      break;
    }
    if (n == 0) {
      for (std::string_view last; !(last = lines.FinishLines()).empty();) filter.AnswerLines(last);
      break;
    }
    lines.Filled(static_cast<std::size_t>(n));
    const bool full_block = static_cast<std::size_t>(n) == LineSplitter::kBlock;
    until_file -= std::min<std::uint64_t>(until_file, static_cast<std::uint64_t>(n));
    if (full_block && until_file == 0) trie.Start(false);
    if (until_trie > 0) {
      until_trie -= std::min<std::uint64_t>(until_trie, static_cast<std::uint64_t>(n));
      if (until_trie == 0) trie.Build();
    }
    if (threads > 1 && full_block) {
      // This block's lines too, so that none of them holds up the rest.
      if (!out.Flush()) break;
      // The threads' reads are not counted: a pipe busy enough for them
      // has the file's checks start now (they run beside the threads) when
      // what is still to come before them is no more than the threads'
      // ring holds at once.
      if (until_file <= std::uint64_t{threads} * 2 * Pipeline::kChunk) trie.Start(false);
      if (startThreads()) {
        read_error = runThreads(-1);
        break;
      }
      filter.AnswerLines(lines.NextLines());
    }
  }
  return finishRun(trie, out, filter, threaded, read_error);
}

}  // namespace

Result<BulkOutcome> BulkLookup(std::string_view dir, AnswerForm form, bool verbose,
                               const BulkOptions& options) {
  // What a run keeps (its buffers, the caches of answers and names) is
  // small, but memory may still run out, under a tight ulimit say. The run
  // then ends with the answers written so far and one error line, never
  // with an abort.
  std::optional<BufferedOutput> out;
  try {
    out.emplace(verbose, options.out);
    return answerLines(dir, form, options, *out);
  } catch (const std::bad_alloc&) {
    RegisterUpcalls(nullptr);
    fault_output = nullptr;
    if (out) out->Flush();
    // Written from here, as building an error text would need memory too.
    // The text is what the C library says for ENOMEM.
    WriteLine(options.out, "Error: cannot allocate memory");
    return BulkOutcome::kOutOfMemory;
  }
}

}  // namespace marlowkest::lookup
