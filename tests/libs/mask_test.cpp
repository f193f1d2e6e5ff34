#include "libs/mask.h"

#include <gtest/gtest.h>

#include <string>

namespace marlowkest::libs {
namespace {

struct Case {
  std::string text;
  std::string key;
  std::string masked;
};

// What a server says: each form of the key, every time it appears, once the
// key is long enough to be one.
TEST(MaskKey, HidesEveryFormOfTheKeyEveryTimeItAppears) {
  const Case cases[] = {
      {"refused; key Ab12Cd34 again: Ab12Cd34", "Ab12Cd34",
       "refused; key xxxxxxxxxx again: xxxxxxxxxx"},
      {"license_key=Ab12Cd34%0D&suffix", "Ab12Cd34\r", "license_key=xxxxxxxxxx&suffix"},
      {"license_key=ab12cd34%0d", "ab12cd34\r", "license_key=xxxxxxxxxx"},
      {"parse \"Ab\\t12Cd34\": bad", "Ab\t12Cd34", "parse \"xxxxxxxxxx\": bad"},
      {"quoted \"Ab\\\"12Cd34\" and encoded Ab%2212Cd34", "Ab\"12Cd34",
       "quoted \"xxxxxxxxxx\" and encoded xxxxxxxxxx"},
      {"raw Ab12Cd34\xff key and Ab12Cd34\\xff escaped", "Ab12Cd34\xff",
       "raw xxxxxxxxxx key and xxxxxxxxxx escaped"},
      {"Ab+1%2Cd3 Ab%2B1%252Cd3 Ab%2b1%252Cd3", "Ab+1%2Cd3", "xxxxxxxxxx xxxxxxxxxx xxxxxxxxxx"},
      {"AbCdEfGhAbCdEfGh", "AbCdEfGh", "xxxxxxxxxxxxxxxxxxxx"},
      {"Bad credentials: ghp_0123456789abcdefABCDEF", "ghp_0123456789abcdefABCDEF",
       "Bad credentials: xxxxxxxxxx"},
      // Shorter than any key: a server's words are not searched for it.
      {"nothing to hide", "", "nothing to hide"},
      {"invalid license key c", "c", "invalid license key c"},
      {"key Ab12Cd3 refused", "Ab12Cd3", "key Ab12Cd3 refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskKey(c.text, c.key), c.masked);
  }
}

// The key in the download address, wherever a message names it, and
// nothing else of the message, whatever the key is.
TEST(MaskQueryValues, HidesTheParameterAndLeavesTheRestAlone) {
  const std::string hint =
      "\nMaxMind refused the license key: check LICENSEKEY (and ACCOUNTID, if set); see "
      "https://github.com/brevond/marlowkest#database-updates";
  const Case cases[] = {
      {"Get \"https://h/app/geoip_download?edition_id=GeoLite2-Country&license_key=c&suffix=tar"
       ".gz\": 401 Unauthorized" +
           hint,
       "c",
       "Get \"https://h/app/geoip_download?edition_id=GeoLite2-Country&license_key=xxxxxxxxxx&"
       "suffix=tar.gz\": 401 Unauthorized" +
           hint},
      {"https://h/p?license_key=GeoLite2-Country", "GeoLite2-Country",
       "https://h/p?license_key=xxxxxxxxxx"},
      {"https://h/p?license_key=Ab%2B12%25Cd#f https://h/q;license_key=Ab%2B12%25Cd;x=1",
       "Ab+12%Cd", "https://h/p?license_key=xxxxxxxxxx#f https://h/q;license_key=xxxxxxxxxx;x=1"},
      // The value ends at the closing quote and at a blank; an empty one is
      // masked too.
      {"\"https://h/p?license_key=abc\": stopped", "abc",
       "\"https://h/p?license_key=xxxxxxxxxx\": stopped"},
      {"https://h/p?license_key= and", "", "https://h/p?license_key=xxxxxxxxxx and"},
      // Only the parameter of that name: not one whose name ends so, nor the
      // words of a message.
      {"https://h/p?my_license_key=abc&license_key=abc", "abc",
       "https://h/p?my_license_key=abc&license_key=xxxxxxxxxx"},
      {"license_key=abc is not an address", "abc", "license_key=abc is not an address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskQueryValues(c.text, "license_key"), c.masked);
  }
}

}  // namespace
}  // namespace marlowkest::libs
