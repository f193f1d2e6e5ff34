// Output without buffering: every piece is handed to the kernel before the
// next one is produced, so standard output and standard error interleave on a
// terminal in the order the program wrote them, and nothing is lost when the
// process ends with _exit or exit. Only the filter of many lines buffers, in
// a BufferedOutput (buffered_output.h) that it flushes itself.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace marlowkest {

// Writes all of `text` to the descriptor, retrying short writes and EINTR,
// and waiting while a non-blocking descriptor is full.
// Output errors (a closed pipe, a full disk) do not stop the run: the first
// on standard output is kept for StandardOutputFailure, so that the run can
// end saying so on standard error; those on standard error are ignored,
// there being nowhere left to report them.
void WriteIgnoringErrors(int fd, std::string_view text);

// The errno of the first write to standard output (descriptor 1) through
// these functions or Output that failed, or 0.
int StandardOutputFailure();

void WriteOut(std::string_view text);
void WriteErr(std::string_view text);

// The pieces and a line break, in one write (a pipe gets the line whole).
void WriteLine(int fd, std::initializer_list<std::string_view> pieces);
inline void WriteLine(int fd, std::string_view text) { WriteLine(fd, {text}); }
inline void WriteOutLine(std::string_view text) { WriteLine(1, {text}); }
inline void WriteOutLine(std::initializer_list<std::string_view> pieces) { WriteLine(1, pieces); }
inline void WriteErrLine(std::string_view text) { WriteLine(2, {text}); }

// Where a command writes its lines: standard output, each line handed to
// the kernel whole the moment it is complete. A bulk lookup puts a buffer in
// its place. Verbose lines are diagnostics that go the same way, before the
// answer or error they explain, and only when asked for.
class Output {
 public:
  explicit Output(bool verbose) : verbose_(verbose) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // The pieces and a line break.
  virtual void Line(std::initializer_list<std::string_view> pieces) { WriteLine(1, pieces); }
  void Line(std::string_view text) { Line({text}); }

  // As Line, when verbose lines are wanted; given in pieces, the line is
  // never built when it is not shown.
  void Verbose(std::initializer_list<std::string_view> pieces) {
    if (!verbose_) return;
    if (verbose_prefix_.empty()) {
      Line(pieces);
    } else {
      prefixedVerbose(pieces);
    }
  }
  void Verbose(std::string_view text) { Verbose({text}); }
  bool verbose() const { return verbose_; }
  // Put before every verbose line (the journal's info priority, say).
  void SetVerbosePrefix(std::string_view prefix) { verbose_prefix_ = prefix; }

 protected:
  ~Output() = default;

 private:
  void prefixedVerbose(std::initializer_list<std::string_view> pieces);

  bool verbose_;
  std::string_view verbose_prefix_;
};

// Standard output, unbuffered.
class StandardOutput final : public Output {
 public:
  using Output::Output;
};

}  // namespace marlowkest
