/*
 * Compares the two decimal numbers in JOURNAL_STREAM with the descriptor's own device and inode;
 * an unset or malformed variable, or a failed fstat, gives false.
 */
#include "platform/journal.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace marlowkest::platform {

bool IsJournalStream(int fd) {
  const char* value = getenv("JOURNAL_STREAM");
  if (value == nullptr) return false;
  const std::string_view text(value);
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0, inode = 0;
  // The number must fill all of `digits`: "8:12x" fails, and so does "8:1:2", split at its first
  // colon.
  const auto read = [](std::string_view digits, std::uint64_t& number) {
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return !digits.empty() && error == std::errc() && end == digits.data() + digits.size();
  };
  if (!read(text.substr(0, colon), device) || !read(text.substr(colon + 1), inode)) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  // Inode numbers repeat across devices, so both must match.
  return st.st_dev == device && st.st_ino == inode;
}

}  // namespace marlowkest::platform
