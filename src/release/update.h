#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace marlowkest::release {

// Replaces the running executable with the newest release of `repository`
// when it ranks above `current_version`, and gives the release's tag. The
// download is installed only when its SHA-256 matches the digest the release
// publishes for it.
Result<std::string> Update(std::string_view repository, std::string_view name,
                           std::string_view current_version);

// Stores the body of a GET of `address` in `path` (created 0666 before the
// umask, never through a symbolic link, only once a response arrived) and
// gives the SHA-256 of what was stored, in lower-case hex.
Result<std::string> DownloadToFile(std::string_view address, const std::string& path);

// Replaces the file `dst` with a copy of `src`, then removes `src`. The copy
// is written beside `dst` as "<name>.new" with the permission bits of `dst`
// and renamed over it, so `dst` always names a complete file: the old one or
// the new one. The old file stays reachable as "<name>.old" until the new
// one is in place.
Result<void> ReplaceFile(const std::string& dst, const std::string& src);

}  // namespace marlowkest::release
