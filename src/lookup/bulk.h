// The lookup as a filter: one answer line for each line of the input, in
// order, with the database opened once.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "lookup/lookup.h"
#include "lookup/resolver.h"

namespace marlowkest::lookup {

enum class BulkOutcome {
  kAllAnswered,
  kSomeFailed,    // each failed line got its "Error:" line in its place
  kOutputClosed,  // the reader of the output went away; the run ended there
  kOutOfMemory,   // the run ended with "Error: cannot allocate memory" after
                  // the answers written so far
};

inline constexpr unsigned kMaxThreads = 16;
// Some 550 000 lines of addresses a thread.
inline constexpr std::uint64_t kTrieInput = 8u << 20;
// Mapping and checking the sample's trie file takes some 3.5 ms of one
// processor (17 MiB checksummed, 263 000 nodes checked), which the lines
// of one thread repay after some 200 000 (4 MB): measured with the file
// taken from the first block against taken from 8 MiB, random lines on one
// CPU took 11.9 against 8.3 ms for 50 000 lines, 14.5 against 11.9 for
// 100 000, 19.5 against 20.1 for 200 000 and 28.0 against 34.4 for
// 400 000; on eight CPUs, where the checks run beside the workers, the
// file from the first block was as fast or faster at every length.
inline constexpr std::uint64_t kTrieFileInput = 4u << 20;

// Where a run reads and writes, and how.
struct BulkOptions {
  int in = 0;
  int out = 1;
  // Threads that answer a busy input: 0 for as many as there are CPUs the
  // process may run on. (Capped at kMaxThreads.)
  unsigned threads = 0;
  // How names are resolved: empty for the system's resolver.
  Resolver resolve;
  // An input of at least this many bytes, divided by the threads, and of
  // more than a block, is answered from the trie in the file beside the
  // database once it is checked, when there is one to take
  // (mmdb/trie_file.h): the same answers, faster once there are enough
  // lines to pay for the checks, which the threads beside the first share.
  // 0: from the first block.
  std::uint64_t trie_file_input = kTrieFileInput;
  // An input of at least this many bytes a thread that has no trie file to
  // take is answered from a trie of the database's tree, built while the
  // first lines are answered: the same answers, faster once there are
  // enough lines to pay for the build (on one CPU some 40 ms of a million
  // lines' 100). 0: never.
  std::uint64_t trie_input = kTrieInput;
};

// Opens the database (writing "Opening <path>" as a verbose line), then
// reads standard input to its end and writes on standard output, for each
// line, exactly what the lookup of its text writes: the answer line, or
// "Error: <reason>" in its place, with the verbose lines before it when
// they are wanted. A line is trimmed first (TrimLine), and an empty one
// gets an empty line; lines too long for any address or name, and lines
// holding a NUL byte, are errors. A line is always looked up, never run as
// a command. Answers are buffered, and written out whenever the input has
// no more bytes waiting, so that a program can write one line and wait for
// its answer.
//
// Short of memory, the run goes without the reader's prefix tables (the
// same answers, a little slower); when even its buffers and caches do not
// fit, it ends with an error line after the answers so far.
//
// Fails with the open's text, without reading the input; with "read
// standard input: <reason>" after answering the lines before; and, as a log
// line, when writing fails for another reason than a closed pipe.
//
// When the input holds more than a block (a file, a busy pipe), the lines
// are answered on several threads, one per CPU the process may run on (at
// most kMaxThreads); the output is the same, in the same order. A long
// input (BulkOptions::trie_file_input) also has the trie file beside the
// database ("<database>.trie") mapped, and is answered from it once it is,
// when the file is a regular one of the database's owner and file system
// that no one else may write, and was made from exactly the bytes of the
// database the run has open; anything else there is ignored, without a
// message.
//
// One run at a time in a process: a run points the process-wide exit on a
// read fault in the mapped database (a file truncated under it) at its
// output, so that the answers so far are written before the error line.
Result<BulkOutcome> BulkLookup(std::string_view dir, AnswerForm form, bool verbose,
                               const BulkOptions& options = {});

}  // namespace marlowkest::lookup
