#include "release/releases.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "semver/semver.h"

namespace marlowkest::release {

bool IncludePrereleases = false;

namespace {

using Json = nlohmann::json;

// A releases list is five levels deep (list, release, assets, asset,
// uploader). The parser itself copes with deep nesting, but every level costs
// it memory, tens of times the bytes of the body.
constexpr std::size_t kMaxJsonDepth = 64;

// Whether no array or object in `body` nests deeper than kMaxJsonDepth.
// Brackets inside strings do not count. On a malformed body the answer only
// has to hold up to the first error, which is as far as the parser reads.
bool nestingWithinLimit(std::string_view body) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : body) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

// Readers of one field of a JSON object; a missing key or a value of another
// type gives the empty value.
std::string textField(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

bool flagField(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Fractions, exponents and integers beyond the signed 64-bit range are no
// int64 value: zero rather than a value rounded or wrapped.
std::int64_t integerField(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

Asset decodeAsset(const Json& value) {
  Asset asset;
  if (!value.is_object()) return asset;
  asset.BrowserDownloadURL = textField(value, "browser_download_url");
  asset.ID = integerField(value, "id");
  asset.Name = textField(value, "name");
  asset.Size = integerField(value, "size");
  asset.Digest = textField(value, "digest");
  return asset;
}

ReleaseEntry decodeRelease(const Json& value) {
  ReleaseEntry entry;
  if (!value.is_object()) return entry;
  entry.Name = textField(value, "name");
  entry.Tag = textField(value, "tag_name");
  entry.Prerelease = flagField(value, "prerelease");
  const auto assets = value.find("assets");
  if (assets != value.end() && assets->is_array()) {
    entry.Assets.reserve(assets->size());
    for (const Json& asset : *assets) entry.Assets.push_back(decodeAsset(asset));
  }
  return entry;
}

}  // namespace

std::vector<ReleaseEntry> DecodeReleases(std::string_view body) {
  std::vector<ReleaseEntry> releases;
  if (!nestingWithinLimit(body)) return releases;
  // No callback, no exceptions: a malformed body comes back as "discarded".
  const Json document = Json::parse(body.begin(), body.end(), nullptr, false);
  if (!document.is_array()) return releases;
  releases.reserve(document.size());
  for (const Json& value : document) releases.push_back(decodeRelease(value));
  return releases;
}

std::string AssetName(std::string_view name, std::string_view tag) {
  std::string asset;
  asset.reserve(name.size() + tag.size() + 20);
  asset.append(name).append("_").append(tag).append("_linux_amd64.bz2");
  return asset;
}

Result<Release> ChooseLatest(const std::vector<ReleaseEntry>& releases, std::string_view name,
                             bool include_prereleases) {
  Release chosen;
  bool found = false;
  for (const ReleaseEntry& entry : releases) {
    if (!semver::IsValid(entry.Tag)) continue;
    if (!include_prereleases && (entry.Prerelease || !semver::Prerelease(entry.Tag).empty())) {
      continue;
    }
    const std::string expected = AssetName(name, entry.Tag);
    const auto asset = std::find_if(entry.Assets.begin(), entry.Assets.end(),
                                    [&](const Asset& a) { return a.Name == expected; });
    if (asset == entry.Assets.end()) continue;
    // Only a strictly newer release replaces the choice, so the earlier of
    // two equal ones stays; any valid tag ranks above the empty start.
    if (semver::Compare(entry.Tag, chosen.Tag) == 1) {
      chosen =
          Release{asset->Name, entry.Tag, asset->BrowserDownloadURL, asset->Size, asset->Digest};
    }
    found = true;
  }
  if (!found) return Fail("No binary releases found");
  return chosen;
}

bool GreaterThan(std::string_view a, std::string_view b) { return semver::Compare(a, b) == 1; }

}  // namespace marlowkest::release
