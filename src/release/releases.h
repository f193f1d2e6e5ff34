// Choosing the newest binary release from GitHub's list of releases. The
// request itself belongs to `Latest`; everything here is pure, so it can be
// tested and fuzzed on bodies made in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace marlowkest::release {

// The upper-case members keep the names the release interface has always
// had, which callers know; members added since follow the usual style.
struct Asset {
  std::string BrowserDownloadURL;
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Size = 0;
  std::string digest;  // as GitHub gives it: "sha256:" and 64 hex digits
};

struct ReleaseEntry {
  std::string Name;
  std::string Tag;
  bool Prerelease = false;
  std::vector<Asset> Assets;
};

// A candidate: the release's tag and the asset chosen from it.
struct Release {
  std::string Name;  // the asset's name
  std::string Tag;
  std::string URL;
  std::int64_t Size = 0;
  std::string digest;
};

// Reads a releases list body leniently and never throws: a body that is not
// well-formed JSON (nested deeper than 64 levels, or holding more than 100000
// releases and assets together, far beyond any real list, counts as such), or
// not an array, gives an empty list; a value of the wrong JSON type, or an
// integer outside the signed 64-bit range, leaves its field empty, false or
// zero and the rest is still read; an array element that is not an object
// gives an entry with every field empty. Unknown keys are ignored.
std::vector<ReleaseEntry> DecodeReleases(std::string_view body);

// The file name of the executable a release carries for this platform:
// "<name>_<tag>_linux_amd64.bz2", the tag exactly as given.
std::string AssetName(std::string_view name, std::string_view tag);

// The newest release in `releases` whose tag is a valid version, that is not
// a pre-release (by its tag or by its flag) unless `include_prereleases`, and
// that carries an asset named exactly AssetName(name, tag); the first such
// asset of the release is taken. Of releases that rank equal the earlier in
// the list wins. Fails with "No binary releases found" when none qualifies.
Result<Release> ChooseLatest(const std::vector<ReleaseEntry>& releases, std::string_view name,
                             bool include_prereleases);

// True when `a` is a valid version and `b` either ranks below it or is not a
// valid version.
bool GreaterThan(std::string_view a, std::string_view b);

}  // namespace marlowkest::release
