#include "base/output.h"

#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <string>

namespace marlowkest {

namespace {

// Writes all of the `count` pieces, retrying short writes and EINTR; a short
// write leaves the rest to finish piece by piece.
void writeVector(int fd, iovec* vector, std::size_t count) {
  std::size_t first = 0;
  while (first < count) {
    ssize_t n = ::writev(fd, vector + first, static_cast<int>(count - first));
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    auto written = static_cast<std::size_t>(n);
    while (first < count && written >= vector[first].iov_len) written -= vector[first++].iov_len;
    if (first < count) {
      vector[first].iov_base = static_cast<char*>(vector[first].iov_base) + written;
      vector[first].iov_len -= written;
    }
  }
}

}  // namespace

void WriteIgnoringErrors(int fd, std::string_view text) {
  iovec piece{const_cast<char*>(text.data()), text.size()};
  writeVector(fd, &piece, 1);
}

void WriteOut(std::string_view text) { WriteIgnoringErrors(1, text); }
void WriteErr(std::string_view text) { WriteIgnoringErrors(2, text); }

void WriteLine(int fd, std::initializer_list<std::string_view> pieces) {
  std::array<iovec, 8> vector;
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
  writeVector(fd, vector.data(), count);
}

void Output::prefixedVerbose(std::initializer_list<std::string_view> pieces) {
  std::string line(verbose_prefix_);
  for (std::string_view piece : pieces) line.append(piece);
  Line(line);
}

}  // namespace marlowkest
