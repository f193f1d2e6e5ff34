// Reading a file that another one vouches for: a file kept beside a trusted
// one (a cache made from it, say) is read only when no one could have put
// it there whom the trusted file's own place does not already trust.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "platform/mapped_file.h"

namespace marlowkest::platform {

// A file that OpenFileAsTrusted found as trusted, its size then, and the
// path it was opened at.
struct TrustedFile {
  File file;
  std::uint64_t size = 0;
  std::string path;
};

// The file named as the file that `path` leads to (its links resolved)
// with `suffix` added, beside that file, opened as OpenFileAsTrusted does.
// A path that cannot be resolved is taken as it is.
std::optional<TrustedFile> OpenTrustedFileBeside(const std::string& path, std::string_view suffix,
                                                 const OpenedFileStatus& trusted, std::size_t most);

// The file at `path`, open for reading, when it is as trusted as the file
// that `trusted` describes: a regular file (a symbolic link at `path` is
// not followed), on the same file system, of the same owner, writable by
// no one but its owner, and of at most `most` bytes. Nothing otherwise,
// and nothing either when it cannot be opened: the caller goes without,
// and no message says why. Never waits on a named pipe or takes a
// terminal as the controlling one.
std::optional<TrustedFile> OpenFileAsTrusted(const char* path, const OpenedFileStatus& trusted,
                                             std::size_t most);

// All of `file` mapped, through the descriptor that was checked (so a file
// swapped at the path since is never read), when it still has the size it
// had then: nothing for one that grew or shrank meanwhile, an empty one or
// one that cannot be mapped. The mapping is read in place: what the caller
// verifies in it, it must keep from leading it outside, as the file's
// owner can still change it (as they can the trusted file), and a file
// cut short under the run faults as any mapping does
// (MappedFile::ExitOnReadFault).
std::optional<MappedFile> MapTrustedFile(const TrustedFile& file);

}  // namespace marlowkest::platform
