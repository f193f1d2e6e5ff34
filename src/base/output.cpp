/*
 * Hands text straight to a descriptor and keeps the first errno met on descriptor 1 for a later
 * query. Prefixed verbose lines go through the virtual Line, so they end up wherever the Output at
 * hand sends its lines.
 */
#include "base/output.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <string>

#include "base/write.h"

namespace marlowkest {
namespace {

// Set once; the filter's threads may write verbose lines meanwhile.
std::atomic<int> output_failure{0};

void noteFailure(int fd, int error) {
  if (fd != 1 || error == 0) return;
  int none = 0;
  // The exchange succeeds only from 0: after ENOSPC, a later EPIPE leaves ENOSPC stored.
  output_failure.compare_exchange_strong(none, error, std::memory_order_relaxed);
}

}  // namespace

void WriteIgnoringErrors(int fd, std::string_view text) { noteFailure(fd, WriteFully(fd, text)); }

int StandardOutputFailure() { return output_failure.load(std::memory_order_relaxed); }

void WriteOut(std::string_view text) { WriteIgnoringErrors(1, text); }
void WriteErr(std::string_view text) { WriteIgnoringErrors(2, text); }

void WriteLine(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 8> vector;
  // One of the 8 slots is kept for the line break, so 7 pieces still go out by vector while 8 are
  // joined first.
  if (pieces.size() >= vector.size()) {
    std::string line;
    for (std::string_view piece : pieces) line.append(piece);
    line.push_back('\n');
    WriteIgnoringErrors(fd, line);
    return;
  }
  std::size_t count = 0;
  for (std::string_view piece : pieces) {
    vector[count++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  static constexpr char kNewline = '\n';
  vector[count++] = {const_cast<char*>(&kNewline), 1};
  noteFailure(fd, WriteFully(fd, vector.data(), count));
}

void Output::prefixedVerbose(std::initializer_list<std::string_view> pieces) {
  std::string line(verbose_prefix_);
  for (std::string_view piece : pieces) line.append(piece);
  Line(line);
}

}  // namespace marlowkest
