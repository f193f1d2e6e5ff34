// libFuzzer target: an arbitrary releases list body through decoding and the
// choice of the newest release. Besides not crashing, the choice must keep
// its promises, and the version order must stay antisymmetric on whatever
// tags the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "release/releases.h"
#include "semver/semver.h"

namespace {

using namespace marlowkest;

void check(bool ok) {
  if (!ok) std::abort();
}

void checkChoice(const std::vector<release::ReleaseEntry>& releases, bool include_prereleases) {
  const auto chosen = release::ChooseLatest(releases, "marlowkest", include_prereleases);
  if (!chosen) {
    check(chosen.error().message == "No binary releases found");
    return;
  }
  check(semver::IsValid(chosen->Tag));
  check(chosen->Name == release::AssetName("marlowkest", chosen->Tag));
  if (!include_prereleases) check(semver::Prerelease(chosen->Tag).empty());
  // Nothing that qualifies ranks above the choice.
  for (const release::ReleaseEntry& entry : releases) {
    if (!semver::IsValid(entry.Tag)) continue;
    if (!include_prereleases && (entry.Prerelease || !semver::Prerelease(entry.Tag).empty())) {
      continue;
    }
    for (const release::Asset& asset : entry.Assets) {
      if (asset.Name == release::AssetName("marlowkest", entry.Tag)) {
        check(semver::Compare(entry.Tag, chosen->Tag) <= 0);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto releases = release::DecodeReleases(body);
  checkChoice(releases, false);
  checkChoice(releases, true);

  // The raw input as a version text, and the decoded tags against each other.
  check(semver::Compare(body, body) == 0);
  check(semver::Compare(body, "v1.0.0") == -semver::Compare("v1.0.0", body));
  const std::size_t n = releases.size() < 16 ? releases.size() : 16;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      check(semver::Compare(releases[i].Tag, releases[j].Tag) ==
            -semver::Compare(releases[j].Tag, releases[i].Tag));
    }
  }
  return 0;
}
