#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "release/config.h"

namespace marlowkest::release {

// What a self-update that did not fail did.
struct UpdateOutcome {
  std::string tag;  // the newest release
  // Set when another update (a self-update, a package upgrade) put a new
  // file at the executable's path after this one started: that file is left
  // in place and `tag` was not installed.
  std::string replaced_path;
};

// Replaces the running executable with the newest release of `config`'s
// repository when it ranks above `config`'s program version. The download is installed only when
// its SHA-256 matches the digest the release publishes for it, it
// decompresses to an x86-64 Linux executable, and that executable passes
// its start check (CheckStarts) from beside the one it replaces. One self-update at a time
// replaces a given executable; a second waits (saying so as a verbose line
// of `out`) for at most `config`'s lock wait, and then replaces
// nothing when the first installed a new file.
Result<UpdateOutcome> Update(const Config& config, Output& out);

// When a Debian package installed the executable at `executable` (dpkg
// lists it in `dpkg_info_dir`), the line saying that the package manager updates it;
// self-update then replaces nothing.
std::optional<std::string> PackageManagerNotice(const std::string& executable,
                                                const std::string& dpkg_info_dir);

// Runs the new program at `staged` once as it will run when installed, and
// fails unless it ends with status 0 within `limit`: "The new program <tag>
// does not start here (<why>); not installing it", where <why> is the first
// line it wrote, or else how it ended ("killed by SIGSEGV", "exit status
// 127", "still running after 5 seconds").
Result<void> CheckStarts(const std::string& staged, std::string_view tag,
                         std::chrono::seconds limit);

}  // namespace marlowkest::release
