/*
 * Cleans paths in one pass over their text, without asking the file system; joining glues two
 * parts and sends the result through the same cleaning.
 */
#include "platform/fs.h"

#include <stdlib.h>

namespace marlowkest::platform {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // Length of `out` that a ".." may not back up past: the root, or the
  // leading ".." elements of a relative path.
  size_t floor = out.size();
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(i, end - i);
    i = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        size_t cut = out.rfind('/');
        // In "/a/.." the last slash is at 0, below the floor of 1, so the cut moves to 1 and the
        // root stays.
        if (cut == std::string::npos || cut < floor) cut = floor;
        out.resize(cut);
        if (out.size() > floor && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out.append("..");
        // Raised so that the next ".." is added too: "../.." stays whole.
        floor = out.size();
      }
      continue;
    }
    // A bare root already ends in the separator.
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out.append(element);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  // Joining an empty first part would put "/" in front and make a relative `b` absolute.
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a).push_back('/');
  joined.append(b);
  return CleanPath(joined);
}

std::string TempDir() {
  const char* dir = getenv("TMPDIR");
  // Returned as set, not cleaned: a trailing "/" stays.
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

}  // namespace marlowkest::platform
