#include "base/output.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "base/settings.h"

namespace marlowkest {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriteOut(std::string_view text) { WriteAll(1, text); }
void WriteErr(std::string_view text) { WriteAll(2, text); }

void WriteLine(int fd, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text).push_back('\n');
  WriteAll(fd, line);
}

void Verbose(std::string_view text) {
  if (settings().verbose) WriteOutLine(text);
}

void Verbose(std::initializer_list<std::string_view> pieces) {
  if (!settings().verbose) return;
  std::string line;
  for (std::string_view piece : pieces) line.append(piece);
  WriteOutLine(line);
}

}  // namespace marlowkest
