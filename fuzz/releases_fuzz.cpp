// libFuzzer target: an arbitrary releases list body through decoding and the
// choice of the newest release. Besides not crashing, the decoder must agree
// with a plain reading of the whole document, the choice must keep its
// promises, and the version order must stay antisymmetric on whatever tags
// the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "release/releases.h"
#include "semver/semver.h"

namespace {

using namespace marlowkest;

void check(bool ok) {
  if (!ok) std::abort();
}

// The reference: the document parsed whole, then read field by field. Inputs
// are small, so neither its memory nor the cap on entries matters here.
using Json = nlohmann::json;

std::size_t depth(const Json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const Json& element : value) deepest = std::max(deepest, depth(element));
    return deepest + 1;
  }
  return 0;
}

std::string text(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

std::int64_t integer(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  return it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::vector<release::ReleaseEntry> readWhole(std::string_view body) {
  std::vector<release::ReleaseEntry> releases;
  const Json document = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!document.is_array() || depth(document) > 64) return releases;
  for (const Json& value : document) {
    release::ReleaseEntry& entry = releases.emplace_back();
    if (!value.is_object()) continue;
    entry.Name = text(value, "name");
    entry.Tag = text(value, "tag_name");
    const auto pre = value.find("prerelease");
    entry.Prerelease = pre != value.end() && pre->is_boolean() && pre->get<bool>();
    const auto assets = value.find("assets");
    if (assets == value.end() || !assets->is_array()) continue;
    for (const Json& element : *assets) {
      release::Asset& asset = entry.Assets.emplace_back();
      if (!element.is_object()) continue;
      asset = {text(element, "browser_download_url"), integer(element, "id"), text(element, "name"),
               integer(element, "size"), text(element, "digest")};
    }
  }
  return releases;
}

bool same(const std::vector<release::ReleaseEntry>& a,
          const std::vector<release::ReleaseEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Tag != b[i].Tag || a[i].Prerelease != b[i].Prerelease ||
        a[i].Assets.size() != b[i].Assets.size()) {
      return false;
    }
    for (std::size_t j = 0; j < a[i].Assets.size(); ++j) {
      const release::Asset& x = a[i].Assets[j];
      const release::Asset& y = b[i].Assets[j];
      if (x.BrowserDownloadURL != y.BrowserDownloadURL || x.ID != y.ID || x.Name != y.Name ||
          x.Size != y.Size || x.digest != y.digest) {
        return false;
      }
    }
  }
  return true;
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
  check(same(releases, readWhole(body)));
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
