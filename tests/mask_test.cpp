/*
 * Runs a table of texts and keys through MaskKey and compares the whole result.
 */
#include "platform/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace marlowkest::platform {
namespace {

TEST(MaskKey, HidesEveryFormOfTheKeyEveryTimeItAppears) {
  struct Case {
    std::string text;
    std::string key;
    std::string masked;
  };
  // A key is found as it stands, percent-encoded in either case of hex digit, or
  // backslash-escaped, and becomes ten x's whatever its length. "AbAbAb" with key "Ab" therefore
  // gives thirty. An empty key would match at every position, so it must leave the text alone.
  const Case cases[] = {
      {"Get \"https://h/x?license_key=Ab12&s=1\": refused; key Ab12 again: Ab12", "Ab12",
       "Get \"https://h/x?license_key=xxxxxxxxxx&s=1\": refused; key xxxxxxxxxx again: xxxxxxxxxx"},
      {"license_key=Ab12%0D&suffix", "Ab12\r", "license_key=xxxxxxxxxx&suffix"},
      {"license_key=ab12%0d", "ab12\r", "license_key=xxxxxxxxxx"},
      {"parse \"Ab\\t12\": bad", "Ab\t12", "parse \"xxxxxxxxxx\": bad"},
      {"quoted \"Ab\\\"12\" and encoded Ab%2212", "Ab\"12",
       "quoted \"xxxxxxxxxx\" and encoded xxxxxxxxxx"},
      {"raw \xff key and \\xff escaped", "\xff", "raw xxxxxxxxxx key and xxxxxxxxxx escaped"},
      {"nothing to hide", "", "nothing to hide"},
      {"AbAbAb", "Ab", "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskKey(c.text, c.key), c.masked);
  }
}

}  // namespace
}  // namespace marlowkest::platform
