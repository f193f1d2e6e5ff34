#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/output.h"
#include "platform/file.h"
#include "platform/http.h"
#include "platform/install.h"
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

// Stores the body of a GET of `address` in `file` (at `path`), refusing one
// larger than `max_bytes`, and gives the SHA-256 of what was
// stored, in lower-case hex.
Result<std::string> DownloadToFile(std::string_view address, const platform::File& file,
                                   const std::string& path, const platform::HttpOptions& http,
                                   std::uint64_t max_bytes);

// Replaces the file `dst` with a copy of `src` (read from its start through
// the open `src_file`), keeping the permission bits, owner and group of
// `dst`. The copy is written beside `dst` under a hidden unique name and
// renamed over it, so `dst` always names a complete file: the old one or
// the new one. The old file stays reachable as "<dst>.old" until the new
// one is in place. `check`, when given, is called with the path of the
// complete copy before the rename; its error leaves `dst` as it was.
Result<void> ReplaceFile(const platform::InstallTarget& dst, const std::string& src,
                         const platform::File& src_file,
                         const std::function<Result<void>(const std::string& staged)>& check = {});

// Runs the new program at `staged` once as it will run when installed, and
// fails unless it ends with status 0 within `limit`: "The new program <tag>
// does not start here (<why>); not installing it", where <why> is the first
// line it wrote, or else how it ended ("killed by SIGSEGV", "exit status
// 127", "still running after 5 seconds").
Result<void> CheckStarts(const std::string& staged, std::string_view tag,
                         std::chrono::seconds limit);

}  // namespace marlowkest::release
