#include "release/releases.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "semver/semver.h"

namespace marlowkest::release {

namespace {

using Json = nlohmann::json;

// A releases list is five levels deep (list, release, assets, asset,
// uploader); anything nested much deeper is no list of ours.
constexpr std::size_t kMaxJsonDepth = 64;

// Releases and assets together. A page holds 30 releases by default (100 at
// most), each with a handful of assets, so a list with more entries than
// this is no answer of GitHub's. Without a cap, a body of tiny elements
// ("[0,0,0,...") would decode into some fifty times its own size.
constexpr std::size_t kMaxEntries = 100'000;

// Fills the list straight from the parser's events, so that memory follows
// what is kept rather than everything the body holds: values of unknown keys
// are seen and dropped. It gives what a reader of the whole document would:
// of a repeated key the last value counts, a value of the wrong type leaves
// its field empty, a non-object element gives an empty entry. A handler that
// returns false stops the parser, and the body counts as malformed.
class ReleaseListReader {
 public:
  std::vector<ReleaseEntry> releases;

  bool null() { return begin(Kind::kScalar).has_value(); }
  bool boolean(bool value) {
    if (!begin(Kind::kScalar)) return false;
    if (inRelease() && field_ == Field::kPrerelease) releases.back().Prerelease = value;
    return true;
  }
  bool number_integer(Json::number_integer_t value) {
    if (!begin(Kind::kScalar)) return false;
    if (std::int64_t* target = integerTarget()) *target = value;
    return true;
  }
  // Beyond the signed 64-bit range an integer is no int64 value: zero rather
  // than a value wrapped.
  bool number_unsigned(Json::number_unsigned_t value) {
    if (!begin(Kind::kScalar)) return false;
    std::int64_t* target = integerTarget();
    if (target != nullptr &&
        value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      *target = static_cast<std::int64_t>(value);
    }
    return true;
  }
  // Fractions, exponents and integers beyond 64 bits, which the parser reads
  // as these, leave an integer field zero rather than a value rounded.
  bool number_float(Json::number_float_t, const Json::string_t&) {
    return begin(Kind::kScalar).has_value();
  }
  bool string(Json::string_t& value) {
    if (!begin(Kind::kScalar)) return false;
    // Copied, not moved: the parser's buffer has the capacity of the longest
    // text so far, notes of some kilobytes say, which a short field would
    // keep.
    if (std::string* target = textTarget()) *target = value;
    return true;
  }
  bool binary(Json::binary_t&) { return begin(Kind::kScalar).has_value(); }

  bool start_object(std::size_t) { return open(Kind::kObject); }
  bool start_array(std::size_t) { return open(Kind::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    if (inRelease()) {
      field_ = name == "name"         ? Field::kName
               : name == "tag_name"   ? Field::kTag
               : name == "prerelease" ? Field::kPrerelease
               : name == "assets"     ? Field::kAssets
                                      : Field::kNone;
    } else if (inAsset()) {
      field_ = name == "browser_download_url" ? Field::kURL
               : name == "id"                 ? Field::kID
               : name == "name"               ? Field::kName
               : name == "size"               ? Field::kSize
               : name == "digest"             ? Field::kDigest
                                              : Field::kNone;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Kind { kScalar, kObject, kArray };
  // What an open array or object is: the list, a release, its assets, one
  // asset, or anything else, whose contents are skipped.
  enum class Place { kList, kRelease, kAssets, kAsset, kOther };
  // The key last seen in the innermost release or asset.
  enum class Field { kNone, kName, kTag, kPrerelease, kAssets, kURL, kID, kSize, kDigest };

  bool inRelease() const { return !open_.empty() && open_.back() == Place::kRelease; }
  bool inAsset() const { return !open_.empty() && open_.back() == Place::kAsset; }

  // A value of `kind` begins. In the list and in an assets array it is a new
  // entry; in a release or an asset it is the value of the last key, whose
  // field starts again from empty. Gives the place a container opened here
  // is, or nothing when the body is no list of ours.
  std::optional<Place> begin(Kind kind) {
    if (open_.empty()) {
      if (kind != Kind::kArray) return std::nullopt;
      return Place::kList;
    }
    switch (open_.back()) {
      case Place::kList:
        if (++entries_ > kMaxEntries) return std::nullopt;
        releases.emplace_back();
        return kind == Kind::kObject ? Place::kRelease : Place::kOther;
      case Place::kAssets:
        if (++entries_ > kMaxEntries) return std::nullopt;
        releases.back().Assets.emplace_back();
        return kind == Kind::kObject ? Place::kAsset : Place::kOther;
      case Place::kRelease:
      case Place::kAsset:
        clearField();
        return field_ == Field::kAssets && kind == Kind::kArray ? Place::kAssets : Place::kOther;
      case Place::kOther:
        break;
    }
    return Place::kOther;
  }

  bool open(Kind kind) {
    if (open_.size() == kMaxJsonDepth) return false;
    const auto place = begin(kind);
    if (!place) return false;
    open_.push_back(*place);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  void clearField() {
    if (std::string* text = textTarget()) text->clear();
    if (std::int64_t* integer = integerTarget()) *integer = 0;
    if (inRelease() && field_ == Field::kPrerelease) releases.back().Prerelease = false;
    if (inRelease() && field_ == Field::kAssets) releases.back().Assets.clear();
  }

  // Where a value of the last key goes, when it is of the field's type.
  std::string* textTarget() {
    if (inRelease()) {
      if (field_ == Field::kName) return &releases.back().Name;
      if (field_ == Field::kTag) return &releases.back().Tag;
    } else if (inAsset()) {
      Asset& asset = releases.back().Assets.back();
      if (field_ == Field::kURL) return &asset.BrowserDownloadURL;
      if (field_ == Field::kName) return &asset.Name;
      if (field_ == Field::kDigest) return &asset.digest;
    }
    return nullptr;
  }
  std::int64_t* integerTarget() {
    if (!inAsset()) return nullptr;
    Asset& asset = releases.back().Assets.back();
    if (field_ == Field::kID) return &asset.ID;
    if (field_ == Field::kSize) return &asset.Size;
    return nullptr;
  }

  std::vector<Place> open_;  // the open containers, outermost first
  Field field_ = Field::kNone;
  std::size_t entries_ = 0;  // releases and assets begun
};

}  // namespace

std::vector<ReleaseEntry> DecodeReleases(std::string_view body) {
  ReleaseListReader reader;
  if (!Json::sax_parse(body.begin(), body.end(), &reader)) return {};
  return std::move(reader.releases);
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
          Release{asset->Name, entry.Tag, asset->BrowserDownloadURL, asset->Size, asset->digest};
    }
    found = true;
  }
  if (!found) return Fail("No binary releases found");
  return chosen;
}

bool GreaterThan(std::string_view a, std::string_view b) { return semver::Compare(a, b) == 1; }

}  // namespace marlowkest::release
