/*
 * Checks path cleaning and joining as work on strings alone, against tables of exact results;
 * JoinPath and JoinedPath run through the same cases and must agree.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace marlowkest::platform {
namespace {

TEST(PathTest, CleanIsLexical) {
  // A ".." removes the name before it: "abc/def/../ghi/../jkl" loses def, then ghi, and leaves
  // "abc/jkl". With no name left to remove, a relative path keeps the "..", while one from the
  // root drops it, so "/../abc" is "/abc".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"abc", "abc"},
      {"abc/def/", "abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"/", "/"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"..", ".."},
      {"../", ".."},
      {"../../abc", "../../abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const auto& [path, clean] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CleanPath(path), clean);
  }
}

TEST(PathTest, JoinSkipsEmptyPartsAndCleans) {
  struct Case {
    std::string_view a, b, joined;
  };
  // An empty part adds no slash, and two empty parts stay empty, although CleanPath turns "" into
  // ".".
  const Case cases[] = {
      {"", "", ""},          {"a", "", "a"},
      {"", "b", "b"},        {"a", "b", "a/b"},
      {"a/", "b", "a/b"},    {"/", "a", "/a"},
      {"a", "../b", "b"},    {"./sample/", "GeoLite2-Country.mmdb", "sample/GeoLite2-Country.mmdb"},
      {"..", "..", "../.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    EXPECT_EQ(JoinPath(c.a, c.b), c.joined);
    const JoinedPath joined(c.a, c.b);
    EXPECT_EQ(joined.view(), c.joined);
    // The view carries its own length, so the terminator is checked separately, one past the last
    // character.
    EXPECT_EQ(joined.c_str()[c.joined.size()], '\0');
  }
}

// Long paths join on the heap, just as short ones do inline, and one whose
// parts are long but which cleans to a short path is exact too.
TEST(PathTest, JoinedPathOverflowsToTheHeap) {
  // With "/f" added these come to 256, 257, 258 and 5002 characters.
  for (std::size_t length : {254u, 255u, 256u, 5000u}) {
    const std::string deep(length, 'd');
    EXPECT_EQ(JoinedPath(deep, "").view(), deep);
    EXPECT_EQ(JoinedPath(deep, "f").view(), deep + "/f");
  }
  std::string climbing = "top";
  // Each "/x/.." cancels itself, so 5003 characters clean down to "top".
  for (int i = 0; i < 1000; ++i) climbing += "/x/..";
  EXPECT_EQ(JoinedPath(climbing, "f").view(), "top/f");
}

}  // namespace
}  // namespace marlowkest::platform
