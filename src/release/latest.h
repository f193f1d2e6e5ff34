#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "libs/http.h"
#include "release/config.h"
#include "release/releases.h"

namespace marlowkest::release {

// A page of GitHub's release list (30 releases with their assets and notes)
// is tens of kilobytes, rarely more than one megabyte; a body beyond this is
// no release list and is refused before it is read any further.
inline constexpr size_t kMaxReleaseListBytes = size_t{10} << 20;

// The newest binary release of `config`'s repository (owner/name on GitHub)
// that carries the executable of its program for this platform (a
// pre-release only when `config` admits them), asked for of its API with
// its client options (a time limit among them, say): its tag, the asset's
// name, address and digest. GITHUB_TOKEN, when set, goes with the query
// (and with nothing else) as a bearer token, which raises GitHub's limit of
// 60 queries an hour per address. Fails with the HTTPS client's error (for a
// refusal of the spent rate limit with a second line saying until when, and
// what raises it), or "No binary releases found"; no message shows the
// token.
Result<Release> Latest(const Config& config);

// The value of GITHUB_TOKEN ("" when unset); one that holds a space or a
// control character, which no token has, fails.
Result<std::string> GitHubToken();

}  // namespace marlowkest::release
