#include "base/output.h"

#include <array>
#include <cstddef>
#include <string>

#include "base/write.h"

namespace marlowkest {

void WriteIgnoringErrors(int fd, std::string_view text) { (void)WriteFully(fd, text); }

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
  (void)WriteFully(fd, vector.data(), count);
}

void Output::prefixedVerbose(std::initializer_list<std::string_view> pieces) {
  std::string line(verbose_prefix_);
  for (std::string_view piece : pieces) line.append(piece);
  Line(line);
}

}  // namespace marlowkest
