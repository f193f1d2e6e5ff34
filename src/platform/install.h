// Putting a verified file in place of an installed one, atomically.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "platform/file.h"
#include "platform/lock.h"

namespace marlowkest::platform {

// A file's owner, group and permission bits.
struct FileAttributes {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;  // the permission bits, set-id and sticky bits with them
};

struct InstallOptions {
  // Permission bits of a file installed where none was (before the umask).
  int new_file_mode = 0644;
  // What the new file gets in place of the replaced file's attributes (or,
  // where there was none, of new_file_mode): for a file that belongs with
  // another one and must be as trusted as that one. The owner where the
  // process may give it, the group where it is one of the user's.
  std::optional<FileAttributes> attributes;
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

// A resolved target and the lock that keeps other updates off it.
struct LockedTarget {
  InstallTarget target;
  FileLock lock;
};

// The start of every install: `named` resolved (ResolveInstallTarget), and
// the lock beside the file it leads to taken, waiting at most `wait_limit`
// for another update of it (saying "Waiting for another update of <named>
// to finish" as a verbose line of `out` when there is a wait). Fails as
// those two do (FileLock::Acquire).
Result<LockedTarget> LockInstallTarget(const std::string& named, std::chrono::seconds wait_limit,
                                       Output& out);

// What InstallFile put in place, as the new file's own descriptor gave it
// once it was complete: its attributes, and its modification time to the
// nanosecond (the time asked for, or that of the install).
struct InstalledFile {
  FileAttributes attributes;
  std::int64_t modified_seconds = 0;
  std::uint32_t modified_nanoseconds = 0;
};

// Copies `source` from its start into a new, uniquely named hidden file
// beside `target.real` (".<name>.new" and nine digits), flushes it to disk
// and renames it over `target.real`: whoever opens the target meanwhile gets
// the whole old file or the whole new one, and a failure leaves it as it
// was, with no replacement file behind (so does an exception that passes
// through, std::bad_alloc from `before_rename`, say).
//
// What the administrator set is kept: the new file gets the old one's
// permission bits, group and (where the process may set it) owner, and a
// symbolic link at `target.named` stays. Errors name `target.named`:
// "open <named>: <reason>", and the same with "write", "sync", "close" or
// "rename". Gives what it installed.
Result<InstalledFile> InstallFile(const InstallTarget& target, const File& source,
                                  const std::string& source_path,
                                  const InstallOptions& options = {});

// Removes the hidden replacement files that an interrupted InstallFile left
// beside `target.real` (the caller holds the lock of `target.real`, so none
// of them is being written). Best effort: one that cannot be removed stays
// for a later run, and the install goes on.
void RemoveStaleReplacements(const InstallTarget& target);

// The target of a file that is kept beside `target.real`, named as it is
// with `suffix` added, in the same directory, reached as the walk reached
// it (never walked again): a file that belongs with the installed one and
// goes where it went. `named` is the new file's real path.
Result<InstallTarget> TargetBeside(const InstallTarget& target, std::string_view suffix);

// The installed file `target.real`, opened for reading through the
// directory the walk reached, its attributes and its modification time
// from that descriptor. A link there is not followed and nothing that is
// no regular file is read (opening a FIFO does not wait). Errors read
// "open <named>: <reason>".
struct OpenedFile {
  File file;
  InstalledFile status;
  std::uint64_t size = 0;
};
Result<OpenedFile> OpenInstalled(const InstallTarget& target);

// Removes the file kept beside `target.real` (named as TargetBeside names
// it) when it is a regular file, not a link or a directory: a file that
// belongs to no installed file any more. Best effort, and it allocates
// nothing, so that a run that ran out of memory can still do it: one that
// cannot be removed stays.
void RemoveBeside(const InstallTarget& target, std::string_view suffix);

}  // namespace marlowkest::platform
