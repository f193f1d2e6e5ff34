// Reading a file that another one vouches for: a file kept beside a trusted
// one (a cache made from it, say) is read only when no one could have put
// it there whom the trusted file's own place does not already trust.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/mapped_file.h"

namespace marlowkest::platform {

// All bytes of the file at `path` when it is as trusted as the file that
// `trusted` describes: a regular file (a symbolic link at `path` is not
// followed), on the same file system, of the same owner, writable by no
// one but its owner, and of at most `most` bytes, whose size stayed what
// fstat said while it was read. Nothing otherwise, and nothing either when
// it cannot be opened or read, or when `cancel` became true meanwhile:
// the caller goes without, and no message says why. Never waits on a named
// pipe or takes a terminal as the controlling one.
//
// The bytes are read once, through the descriptor that was checked, so a
// file swapped at the path after the check is never read, and what the
// caller verifies in them is what it uses.
std::optional<std::vector<std::byte>> ReadFileAsTrusted(const char* path,
                                                        const OpenedFileStatus& trusted,
                                                        std::size_t most,
                                                        const std::atomic<bool>& cancel);

}  // namespace marlowkest::platform
