/*
 * Checks version parsing, pre-release extraction and ordering against tables of texts. The parse
 * table compares what detail::parse leaves in each field, for rejected texts as well as accepted
 * ones, and holds IsValid to the same verdict. Ordering is tested in three ways: pairs with a
 * known result, a sorted chain in which position gives the result, and a mixed list of good and
 * bad texts on which only the laws of an ordering are checked. Failure messages carry the texts
 * concerned, since many rows share one check.
 */
#include "semver/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "semver/detail.h"

namespace marlowkest::semver {
namespace {

using namespace std::string_view_literals;

// One row of the parse table. The fields are compared whether or not the text is valid, so a
// rejected text also pins down how far parsing got and why it stopped.
struct ParseCase {
  std::string_view text;
  bool valid;
  detail::ParsedVersion fields;
};

// Arguments are passed on by position, in the order of the fields in ParsedVersion. The shorthand
// is the part the text left out: "v1.2" gives patch "0" and shorthand ".0". The build keeps its
// leading "+" but the pre-release loses its "-", so "v1.2.3-rc.1+build.5" gives "rc.1" and
// "+build.5".
detail::ParsedVersion fields(std::string major, std::string minor, std::string patch,
                             std::string shorthand = "", std::string prerelease = "",
                             std::string build = "", std::string reason = "") {
  return {std::move(major),      std::move(minor), std::move(patch), std::move(shorthand),
          std::move(prerelease), std::move(build), std::move(reason)};
}

// The reason comes first because every failure has one, followed by the fields read before it.
// "v1.2.3-rc+" fails at the build, so 1, 2, 3 and "rc" are still expected. Shorthand and build
// cannot be given: a rejected text must leave both empty, even "v1-rc1", which stops after the
// major number.
detail::ParsedVersion failure(std::string reason, std::string major = "", std::string minor = "",
                              std::string patch = "", std::string prerelease = "") {
  return fields(std::move(major), std::move(minor), std::move(patch), "", std::move(prerelease), "",
                std::move(reason));
}

TEST(SemverParse, FieldsAndReasons) {
  // Leading zeros are refused in the three numbers and in all-digit pre-release identifiers, so
  // "rc.01" fails, but "0a" and the build "+001" pass. The "v" is optional, so "nightly" fails at
  // the major number and not at the prefix. The last row needs its sv suffix: a plain literal
  // would be cut at the NUL and become the valid "v1.2.3".
  const ParseCase cases[] = {
      // Full versions, with and without the "v".
      {"0.2.3", true, fields("0", "2", "3")},
      {"v0.2.3", true, fields("0", "2", "3")},
      {"v0.0.0", true, fields("0", "0", "0")},
      {"v10.20.30", true, fields("10", "20", "30")},
      {"v123456789012345678901234567890.0.1", true,
       fields("123456789012345678901234567890", "0", "1")},
      // Shorthands.
      {"v1", true, fields("1", "0", "0", ".0.0")},
      {"1", true, fields("1", "0", "0", ".0.0")},
      {"v0", true, fields("0", "0", "0", ".0.0")},
      {"v1.2", true, fields("1", "2", "0", ".0")},
      {"1.2", true, fields("1", "2", "0", ".0")},
      // Pre-release and build parts.
      {"v1.2.3-x", true, fields("1", "2", "3", "", "x")},
      {"v1.2.3-1", true, fields("1", "2", "3", "", "1")},
      {"v1.2.3-0", true, fields("1", "2", "3", "", "0")},
      {"v1.2.3-0a", true, fields("1", "2", "3", "", "0a")},
      {"v1.2.3--", true, fields("1", "2", "3", "", "-")},
      {"v1.2.3-alpha-beta.x.7.z.92", true, fields("1", "2", "3", "", "alpha-beta.x.7.z.92")},
      {"v1.2.3-rc.1+build.5", true, fields("1", "2", "3", "", "rc.1", "+build.5")},
      {"v1.2.3-a+b-c.0", true, fields("1", "2", "3", "", "a", "+b-c.0")},
      {"v1.2.3+001", true, fields("1", "2", "3", "", "", "+001")},
      {"v1.2.3+linux.amd64.7", true, fields("1", "2", "3", "", "", "+linux.amd64.7")},
      // Every reason, with the fields read before the failure.
      {"", false, failure("missing v prefix")},
      {"v", false, failure("bad major version")},
      {"V1.2.3", false, failure("bad major version")},
      {"vv1.2.3", false, failure("bad major version")},
      {"v01.2.3", false, failure("bad major version")},
      {"v00", false, failure("bad major version")},
      {"v-1.2.3", false, failure("bad major version")},
      {"v+1.2.3", false, failure("bad major version")},
      {" v1.2.3", false, failure("bad major version")},
      {"nightly", false, failure("bad major version")},
      {"v1-rc1", false, failure("bad minor prefix", "1")},
      {"v1+build", false, failure("bad minor prefix", "1")},
      {"v1x", false, failure("bad minor prefix", "1")},
      {"v1.", false, failure("bad minor version", "1")},
      {"v1.02", false, failure("bad minor version", "1")},
      {"v1..2", false, failure("bad minor version", "1")},
      {"v1.2-rc1", false, failure("bad patch prefix", "1", "2")},
      {"v1.2+build", false, failure("bad patch prefix", "1", "2")},
      {"v1.2.", false, failure("bad patch version", "1", "2")},
      {"v1.2.03", false, failure("bad patch version", "1", "2")},
      {"v1.2.x", false, failure("bad patch version", "1", "2")},
      {"v1.2.3-", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-rc..1", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-rc.", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-.rc", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-rc.01", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-00", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-rc_1", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-+b", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3-r\xc3\xa9", false, failure("bad prerelease", "1", "2", "3")},
      {"v1.2.3+", false, failure("bad build", "1", "2", "3")},
      {"v1.2.3+a..b", false, failure("bad build", "1", "2", "3")},
      {"v1.2.3+a+b", false, failure("bad build", "1", "2", "3")},
      {"v1.2.3+.a", false, failure("bad build", "1", "2", "3")},
      {"v1.2.3+a.", false, failure("bad build", "1", "2", "3")},
      {"v1.2.3+a/b", false, failure("bad build", "1", "2", "3")},
      {"v1.2.3-rc+", false, failure("bad build", "1", "2", "3", "rc")},
      {"v1.2.3-rc.1+a+b", false, failure("bad build", "1", "2", "3", "rc.1")},
      {"v1.2.3.4", false, failure("junk on end", "1", "2", "3")},
      {"v1.2.3 ", false, failure("junk on end", "1", "2", "3")},
      {"v1.2.3a", false, failure("junk on end", "1", "2", "3")},
      {"v1.2.3\0"sv, false, failure("junk on end", "1", "2", "3")},
  };
  for (const ParseCase& c : cases) {
    // The string is built from the view's pointer and length, so an embedded NUL stays in the
    // trace.
    SCOPED_TRACE("text \"" + std::string(c.text) + "\"");
    const auto [p, valid] = detail::parse(c.text);
    EXPECT_EQ(valid, c.valid);
    // The public answer must match the parser's own flag.
    EXPECT_EQ(IsValid(c.text), c.valid);
    EXPECT_EQ(p.major, c.fields.major);
    EXPECT_EQ(p.minor, c.fields.minor);
    EXPECT_EQ(p.patch, c.fields.patch);
    EXPECT_EQ(p.shorthand, c.fields.shorthand);
    EXPECT_EQ(p.prerelease, c.fields.prerelease);
    EXPECT_EQ(p.build, c.fields.build);
    // For valid rows the expected reason is empty, so this also catches a reason left behind by a
    // successful parse.
    EXPECT_EQ(p.reason, c.fields.reason);
  }
}

TEST(SemverPrerelease, OnlyOfValidVersions) {
  // The parser and Prerelease differ on purpose for "v1.2.3-rc+": the parse table expects the
  // field "rc" to be kept, yet here the result must be empty because the whole text is invalid. An
  // empty result therefore does not tell a release from an invalid text.
  const struct {
    std::string_view text;
    std::string_view prerelease;
  } cases[] = {
      {"v1.2.3-x", "x"},
      {"v1.2.3-1", "1"},
      {"v1.2.3-0", "0"},
      {"v1.2.3-0a", "0a"},
      {"1.0.0-rc.1", "rc.1"},
      {"v1.0.0-rc.1+build.5", "rc.1"},
      {"v1.0.0", ""},
      {"v1.0.0+build-5", ""},
      {"v1", ""},
      // Invalid texts have no pre-release, whatever they contain.
      {"v1-rc1", ""},
      {"v1.2-rc.1", ""},
      {"v1.2.3-rc.01", ""},
      {"v1.2.3-rc+", ""},
      {"v1.2.3-rc.1.", ""},
      {"V1.2.3-rc.1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prerelease(c.text), c.prerelease) << "text \"" << c.text << "\"";
  }
}

TEST(SemverCompare, Examples) {
  // Invalid texts are equal to each other and below every valid one, so "nightly" against "latest"
  // is 0 and "" against "v0.0.1" is -1. Build parts do not count. All-digit identifiers compare as
  // numbers, putting 9 below 10, while "9a" and "10a" compare as text, where '9' is above '1',
  // giving 1. Long numbers must not be compared as plain text either: twenty nines are below a 1
  // with twenty zeros.
  const struct {
    std::string_view v;
    std::string_view w;
    int want;
  } cases[] = {
      {"v1.2.3", "1.2.3", 0},
      {"v1.10.0", "v1.9.9", 1},
      {"v2", "v2.0.0", 0},
      {"v2.1", "2.1.0", 0},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-alpha", "v1.0.0-beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      {"v1.0.0+build.5", "v1.0.0", 0},
      {"v1.0.0-rc.1+a", "v1.0.0-rc.1+b", 0},
      {"", "v0.0.1", -1},
      {"v01.2.3", "v1.2.3", -1},
      {"nightly", "latest", 0},
      {"", "nightly", 0},
      // Each number decides when the ones before it are equal.
      {"v2.0.0", "v1.99.99", 1},
      {"v1.2.0", "v1.1.9", 1},
      {"v1.1.10", "v1.1.9", 1},
      {"v0.10.0", "v0.9.1", 1},
      // Numbers beyond any machine integer.
      {"v18446744073709551616.0.0", "v18446744073709551615.0.0", 1},
      {"v99999999999999999999.0.0", "v100000000000000000000.0.0", -1},
      {"v1.0.0-99999999999999999999", "v1.0.0-100000000000000000000", -1},
      // Pre-release identifiers: numeric below alphanumeric, ASCII order, a
      // prefix below its extensions.
      {"v1.0.0-1", "v1.0.0-a", -1},
      {"v1.0.0-9", "v1.0.0-10", -1},
      {"v1.0.0-9a", "v1.0.0-10a", 1},
      {"v1.0.0-B", "v1.0.0-a", -1},
      {"v1.0.0-alpha", "v1.0.0-alpha-1", -1},
      {"v1.0.0-a.b.c", "v1.0.0-a.b", 1},
      {"v1.0.0-rc.1", "v0.9.9", 1},
  };
  for (const auto& c : cases) {
    // The result must be exactly -1, 0 or 1; the right sign alone is not enough.
    EXPECT_EQ(Compare(c.v, c.w), c.want) << "\"" << c.v << "\" vs \"" << c.w << "\"";
  }
}

// The precedence chain of Semantic Versioning 2.0.0, section 11.
TEST(SemverCompare, PrecedenceChain) {
  // Must stay strictly ascending with no two equal versions, because the expected result comes
  // from position alone. A new entry such as "v1.0.0+b" beside "v1.0.0" would fail, as the two
  // compare equal.
  const std::vector<std::string_view> chain = {
      "v1.0.0-alpha", "v1.0.0-alpha.1", "v1.0.0-alpha.beta",
      "v1.0.0-beta",  "v1.0.0-beta.2",  "v1.0.0-beta.11",
      "v1.0.0-rc.1",  "v1.0.0",         "v1.0.1",
      "v1.1.0-0",     "v1.1.0",         "v2.0.0"};
  // Both loops cover the whole chain, so the 12 versions give 144 comparisons: each pair in both
  // directions and each version with itself.
  for (std::size_t i = 0; i < chain.size(); ++i) {
    for (std::size_t j = 0; j < chain.size(); ++j) {
      // For example, i = 3 and j = 5 compare beta with beta.11 and want -1; swapped, they want 1.
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(Compare(chain[i], chain[j]), want) << chain[i] << " vs " << chain[j];
    }
  }
}

// Needs no expected results, only the laws any ordering obeys, so a text can be added anywhere in
// the list.
TEST(SemverCompare, ConsistentOrderOverAllPairs) {
  // Ties matter here as much as differences: "v1", "v1.0", "v1.0.0" and "1.0.0+b.1" are all equal,
  // as are the invalid texts. The work grows with the cube of the list; these 34 texts already
  // make about 39,000 triples.
  const std::string_view texts[] = {
      "",
      "v",
      "latest",
      "V1.2.3",
      "v01.2.3",
      "v1.2.3-",
      "v0",
      "0.0.0",
      "v0.0.1",
      "v0.2.3",
      "0.2.3",
      "v0.2.3+x",
      "v0.10.0",
      "v0.9.1",
      "v1",
      "v1.0",
      "v1.0.0",
      "1.0.0+b.1",
      "v1.0.0-0",
      "v1.0.0-1",
      "v1.0.0-a",
      "v1.0.0-a.1",
      "v1.0.0-a.b",
      "v1.0.0-rc.1",
      "v1.0.0-A",
      "v1.0.0--",
      "v1.0.0-0a",
      "v1.2.3-rc.1+b",
      "v2",
      "v2.0.0-rc",
      "v10.0.0",
      "v99999999999999999999",
      "v100000000000000000000",
      "v1.2.3.4",
  };
  for (std::string_view v : texts) {
    EXPECT_EQ(Compare(v, v), 0) << v;
    for (std::string_view w : texts) {
      // Swapping the arguments must negate the result, which also means that a tie one way is a
      // tie the other way.
      EXPECT_EQ(Compare(v, w), -Compare(w, v)) << "\"" << v << "\" vs \"" << w << "\"";
      // Transitive too, so that choosing the newest of a list does not depend
      // on the list's order.
      for (std::string_view x : texts) {
        // Using <= brings ties into the check. If v equals w and w equals x, this triple gives v
        // <= x and the reversed triple gives x <= v, so equality has to carry over as well.
        // Triples that do not meet the condition say nothing and are skipped.
        if (Compare(v, w) <= 0 && Compare(w, x) <= 0) {
          EXPECT_LE(Compare(v, x), 0) << v << " <= " << w << " <= " << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace marlowkest::semver
