// Version texts ordered by Semantic Versioning 2.0.0 precedence
// (https://semver.org). A leading "v" is optional ("1.2.3" and "v1.2.3" are
// the same version; only the lower-case letter counts), and the shorthands
// vMAJOR and vMAJOR.MINOR stand for vMAJOR.0.0 and vMAJOR.MINOR.0.
//
// Every function is pure and never fails: a text that is not a version is a
// result, ranked below every valid version and equal to every other invalid
// text. Numbers are compared as digit texts, so any count of digits orders
// correctly.
#pragma once

#include <string>
#include <string_view>

namespace marlowkest::semver {

// -1, 0 or +1 as `v` ranks below, equal to or above `w`. Build metadata and
// the shorthand form take no part: v1.0.0+a ranks equal to v1, and v1.2.3
// equal to 1.2.3.
int Compare(std::string_view v, std::string_view w);

// Whether `v` is a version text, with or without the leading "v".
bool IsValid(std::string_view v);

// The pre-release identifiers of `v` without the leading "-" ("rc.1" for
// v1.0.0-rc.1); empty when `v` has none or is not a valid version.
std::string Prerelease(std::string_view v);

}  // namespace marlowkest::semver
