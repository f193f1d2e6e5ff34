// Putting a verified file in place of an installed one, atomically.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/output.h"
#include "platform/file.h"
#include "platform/lock.h"

namespace marlowkest::platform {

struct InstallOptions {
  // Permission bits of a file installed where none was (before the umask).
  int new_file_mode = 0644;
  // Keeps the replaced file reachable as "<target>.old" (a hard link) until
  // the new one is in place, then removes it; a signal that ends the run
  // meanwhile removes it too.
  bool keep_old_until_done = false;
  // The new file's modification time; the time of the install when empty,
  // or when the file system stores another in its place (one that holds no
  // date so late clamps it).
  std::optional<std::time_t> modified;
  // Called with the path of the complete replacement, closed and with its
  // final mode, before anything else changes: an error fails the install
  // with the target and its directory as they were.
  std::function<Result<void>(const std::string& staged)> before_rename;
};

// The latest second that ext4 can store (10 May 2446), the earliest limit
// of the file systems that hold dates past 2038.
inline constexpr std::time_t kLatestFileTime = 15'032'385'535;

// Whether `time` is a modification time that a file can be given and keep
// as it is, and that stands for a real date: after the first second of 1970
// (libcurl reads any earlier date as that second) up to kLatestFileTime. A
// file system that stops earlier is found out by InstallFile itself.
bool IsStorableFileTime(std::time_t time);

// An installed name and the file that installing over it replaces: the
// name itself, or the file its symbolic links lead to (the links stay).
struct InstallTarget {
  std::string named;  // as the user gave it; messages name it
  std::string real;   // what is replaced, with no link on its way
  // The directory that holds `real`, open (O_PATH) as the walk that found
  // it reached it: the lock, the replacement and the rename go through it,
  // so a directory that is renamed, or replaced by a link, after the walk
  // is not where the file goes. When it is not open, `real`'s directory is
  // opened by its path.
  File dir;
};

// Walks `named` one element at a time, as the kernel would, and follows the
// symbolic links on the way (in its directories as at its end) that
// whoever made them could not have planted: a link is followed when it
// belongs to root or to the user the process runs as, or when the
// directory holding it can be written by no one else (owned by one of
// them, no group or other write permission). Each link's owner and text
// are read from the link itself, opened once, so a link put in its place
// meanwhile is not followed. Another user's link in a directory others can
// write fails, naming the link: "<link> is a symbolic link of another user
// (uid N) in a directory others can write; not following it". Links are
// not followed further than the kernel would (40). A missing `named` is a
// new file; a link that leads nowhere fails with "open <named>: no such
// file or directory"; what is there but no regular file (a device, a FIFO,
// a directory, a socket) fails with "<named> is a character device, not a
// regular file; not replacing it" ("leads to" when links led there).
// Nothing is written.
Result<InstallTarget> ResolveInstallTarget(const std::string& named);

// The rule of ResolveInstallTarget for links, applied to every link on the
// way to `path` as far as it exists, before anything is made there (the
// missing directories of a database directory, say): fails with the same
// message for another user's link in a directory others can write, and
// with nothing else, so that what is missing or no directory fails later
// as it would have.
Result<void> CheckLinksOnTheWay(const std::string& path);

// The start of every install: `named` resolved (ResolveInstallTarget), and
// the lock beside the file it leads to taken, waiting at most `wait_limit`
// for another update of it (saying "Waiting for another update of <named>
// to finish" as a verbose line of `out` when there is a wait).
struct LockedTarget {
  InstallTarget target;
  FileLock lock;
};
Result<LockedTarget> LockInstallTarget(const std::string& named, std::chrono::seconds wait_limit,
                                       Output& out);

// Copies `source` from its start into a new, uniquely named hidden file
// beside `target.real` (".<name>.new" and nine digits), flushes it to disk
// and renames it over `target.real`: whoever opens the target meanwhile gets
// the whole old file or the whole new one, and a failure leaves it as it
// was, with no replacement file behind.
//
// What the administrator set is kept: the new file gets the old one's
// permission bits, group and (where the process may set it) owner, and a
// symbolic link at `target.named` stays. Errors name `target.named`:
// "open <named>: <reason>", and the same with "write", "sync", "close" or
// "rename".
Result<void> InstallFile(const InstallTarget& target, const File& source,
                         const std::string& source_path, const InstallOptions& options = {});

// Removes the hidden replacement files that an interrupted InstallFile left
// beside `target.real` (the caller holds the lock of `target.real`, so none
// of them is being written).
void RemoveStaleReplacements(const InstallTarget& target);

}  // namespace marlowkest::platform
