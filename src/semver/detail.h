// The parse behind the public version functions, exposed for tests.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace marlowkest::semver::detail {

// A version text taken apart. Numbers stay digit texts.
struct ParsedVersion {
  std::string major;
  std::string minor;       // "0" for vMAJOR
  std::string patch;       // "0" for either shorthand
  std::string shorthand;   // ".0.0" for vMAJOR, ".0" for vMAJOR.MINOR, else empty
  std::string prerelease;  // without the leading "-"
  std::string build;       // with the leading "+"
  // Why the text is not a version; empty when it is. Informational only.
  std::string reason;
};

// The parsed version and whether `v` is valid. When it is not, the fields
// read before the failure keep their values and the later ones stay empty.
std::pair<ParsedVersion, bool> parse(std::string_view v);

}  // namespace marlowkest::semver::detail
