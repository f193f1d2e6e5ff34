#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http.h"
#include "release/releases.h"

namespace marlowkest::release {

// A page of GitHub's release list (30 releases with their assets and notes)
// is tens of kilobytes, rarely more than one megabyte; a body beyond this is
// no release list and is refused before it is read any further.
inline constexpr size_t kMaxReleaseListBytes = size_t{10} << 20;

// The newest binary release of `repository` (owner/name on GitHub) that
// carries the executable of program `name` for this platform, asked for
// with `http` (the program's client settings, and a time limit, say): its
// tag, the asset's name, address and digest. Fails with the HTTPS client's
// error, or "No binary releases found".
Result<Release> Latest(std::string_view repository, std::string_view name,
                       const platform::HttpOptions& http);

}  // namespace marlowkest::release
