#include "platform/path.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

namespace marlowkest::platform {
namespace {

// Cleans the `size` characters at `path` in place and gives the new length.
// The result is never longer than the input, and every character is written
// at or before the place it was read from, so one buffer serves both; only
// the empty path grows (to "."), which needs one byte of room.
std::size_t cleanInPlace(char* path, std::size_t size) {
  if (size == 0) {
    path[0] = '.';
    return 1;
  }
  const bool rooted = path[0] == '/';
  std::size_t length = rooted ? 1 : 0;
  // Length of the result that a ".." may not back up past: the root, or the
  // leading ".." elements of a relative path.
  std::size_t floor = length;
  std::size_t i = 0;
  while (i < size) {
    const std::size_t start = i;
    while (i < size && path[i] != '/') ++i;
    const std::string_view element(path + start, i - start);
    ++i;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (length > floor) {
        std::size_t cut = length;
        while (cut > floor && path[cut - 1] != '/') --cut;
        length = cut > floor ? cut - 1 : floor;
      } else if (!rooted) {
        if (length > 0) path[length++] = '/';
        path[length++] = '.';
        path[length++] = '.';
        floor = length;
      }
      continue;
    }
    if (length > (rooted ? 1u : 0u)) path[length++] = '/';
    memmove(path + length, element.data(), element.size());
    length += element.size();
  }
  if (length == 0) {
    path[0] = '.';
    return 1;
  }
  return length;
}

}  // namespace

JoinedPath::JoinedPath(std::string_view a, std::string_view b) {
  const bool both = !a.empty() && !b.empty();
  const std::size_t raw = a.size() + (both ? 1 : 0) + b.size();
  char* out = inline_.data();
  if (raw + 1 > inline_.size()) {
    heap_.resize(raw + 1);
    out = heap_.data();
  }
  memcpy(out, a.data(), a.size());
  if (both) out[a.size()] = '/';
  memcpy(out + raw - b.size(), b.data(), b.size());
  // Two empty parts join to the empty path, not to ".".
  size_ = raw == 0 ? 0 : cleanInPlace(out, raw);
  out[size_] = '\0';
  data_ = out;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  std::string out(path);
  out.resize(cleanInPlace(out.data(), out.size()));
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  return std::string(JoinedPath(a, b).view());
}

std::string TempDir() {
  const char* dir = getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

std::pair<std::string, std::string> SplitPath(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  std::string_view dir = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  return {CleanPath(dir), std::string(path.substr(slash + 1))};
}

}  // namespace marlowkest::platform
