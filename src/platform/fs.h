// Paths and files: the small set of file-system operations the actions share.
#pragma once

#include <string>
#include <string_view>

namespace marlowkest::platform {

// The shortest path naming the same file by lexical processing alone: runs of
// "/" become one, "." elements go, ".." removes the element before it (a
// leading ".." of a relative path stays, one right after the root is
// dropped), and no trailing "/" remains. The empty path becomes ".".
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/" and cleaned; "" when all are empty.
std::string JoinPath(std::string_view a, std::string_view b);

// TMPDIR when it is set and non-empty, else "/tmp".
std::string TempDir();

}  // namespace marlowkest::platform
