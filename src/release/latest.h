#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/http.h"
#include "release/releases.h"

namespace marlowkest::release {

struct LatestRelease {
  std::string Tag;
  std::string Name;  // the asset's file name
  std::string URL;
};

// The newest binary release of `repository` (owner/name on GitHub) that
// carries the executable of program `name` for this platform, asked for
// with `http` (a time limit, say). Fails with the HTTPS client's error, or
// "No binary releases found".
Result<LatestRelease> Latest(std::string_view repository, std::string_view name,
                             const platform::HttpOptions& http = {});

// As Latest, with every field of the chosen release (its digest included).
Result<Release> FindLatest(std::string_view repository, std::string_view name,
                           const platform::HttpOptions& http = {});

}  // namespace marlowkest::release
