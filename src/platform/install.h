// Putting a verified file in place of an installed one, atomically.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/file.h"

namespace marlowkest::platform {

struct InstallOptions {
  // Permission bits of a file installed where none was (before the umask).
  int new_file_mode = 0644;
  // Keeps the replaced file reachable as "<target>.old" (a hard link) until
  // the new one is in place, then removes it.
  bool keep_old_until_done = false;
  // The new file's modification time; the time of the install when empty.
  std::optional<std::time_t> modified;
};

// Copies `source` from its start into a new, uniquely named hidden file
// beside `target` (".<name>.new" and nine digits), flushes it to disk and
// renames it over `target`: whoever opens `target` meanwhile gets the whole
// old file or the whole new one, and a failure leaves `target` as it was,
// with no replacement file behind.
//
// What the administrator set is kept: the new file gets the old one's
// permission bits, group and (where the process may set it) owner, and when
// `target` is a symbolic link, the file it leads to is replaced and the
// link stays. Errors name `target`: "open <target>: <reason>", and the same
// with "write", "sync", "close" or "rename".
Result<void> InstallFile(const std::string& target, const File& source,
                         const std::string& source_path, const InstallOptions& options = {});

// Removes the hidden replacement files that an interrupted InstallFile of
// `target` left beside it (the caller holds the target's lock, so none of
// them is being written).
void RemoveStaleReplacements(const std::string& target);

}  // namespace marlowkest::platform
