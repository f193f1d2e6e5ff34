#include "libs/url.h"

#include <gtest/gtest.h>

namespace marlowkest::libs {
namespace {

struct ParseCase {
  std::string address;
  Url want;
};

TEST(ParseUrl, SplitsAbsoluteAddresses) {
  const ParseCase cases[] = {
      {"https://download.maxmind.com/app/geoip_download?edition_id=GeoLite2-Country&"
       "license_key=k3y&suffix=tar.gz",
       {"https", "", "", "download.maxmind.com", "/app/geoip_download",
        "edition_id=GeoLite2-Country&license_key=k3y&suffix=tar.gz", ""}},
      // The scheme is case-insensitive; the host keeps its letters.
      {"HTTPS://Example.COM:8443/a%20b/c?x=%zz#top%21",
       {"https", "", "", "Example.COM:8443", "/a b/c", "x=%zz", "top!"}},
      {"https://127.0.0.1:47443", {"https", "", "", "127.0.0.1:47443", "", "", ""}},
      {"http://[::1]:80/", {"http", "", "", "[::1]:80", "/", "", ""}},
      {"http://[fe80::1%25eth0]/", {"http", "", "", "[fe80::1%eth0]", "/", "", ""}},
      {"https://user:p%40ss@host/", {"https", "", "user:p%40ss", "host", "/", "", ""}},
      // The last "@" ends the user information.
      {"https://a@b@host/", {"https", "", "a@b", "host", "/", "", ""}},
      {"https://h%C3%A9.example/", {"https", "", "", "h\xc3\xa9.example", "/", "", ""}},
      {"file:///etc/passwd", {"file", "", "", "", "/etc/passwd", "", ""}},
      {"mailto:someone@example.com?subject=x",
       {"mailto", "someone@example.com", "", "", "", "subject=x", ""}},
      // Only the first "?" and "#" separate.
      {"https://h/p?a=1?b#f#g", {"https", "", "", "h", "/p", "a=1?b", "f#g"}},
      {"https://h/p#f?q", {"https", "", "", "h", "/p", "", "f?q"}},
      {"https://h:/p", {"https", "", "", "h:", "/p", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto url = ParseUrl(c.address);
    ASSERT_TRUE(url.has_value()) << url.error().message;
    EXPECT_EQ(url->scheme, c.want.scheme);
    EXPECT_EQ(url->opaque, c.want.opaque);
    EXPECT_EQ(url->userinfo, c.want.userinfo);
    EXPECT_EQ(url->host, c.want.host);
    EXPECT_EQ(url->path, c.want.path);
    EXPECT_EQ(url->raw_query, c.want.raw_query);
    EXPECT_EQ(url->fragment, c.want.fragment);
  }
}

TEST(ParseUrl, ReportsMalformedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(parse "": empty url)"},
      {"download.maxmind.com/app", R"(parse "download.maxmind.com/app": missing protocol scheme)"},
      {":foo", R"(parse ":foo": missing protocol scheme)"},
      {"1http://h/", R"(parse "1http://h/": first path segment in URL cannot contain colon)"},
      {"https://h/a%zzb", R"(parse "https://h/a%zzb": invalid URL escape "%zz")"},
      {"https://h/a%4", R"(parse "https://h/a%4": invalid URL escape "%4")"},
      {"https://h/a%", R"(parse "https://h/a%": invalid URL escape "%")"},
      {"https://h/#%g1", R"(parse "https://h/#%g1": invalid URL escape "%g1")"},
      {"https://h/\x01", R"(parse "https://h/\x01": invalid control character in URL)"},
      {"https://h/\x7f", R"(parse "https://h/\x7f": invalid control character in URL)"},
      {std::string("https://h/\0x", 12),
       R"(parse "https://h/\x00x": invalid control character in URL)"},
      {"https://h/\n", R"(parse "https://h/\n": invalid control character in URL)"},
      {"https://h:x/", R"(parse "https://h:x/": invalid port ":x" after host)"},
      {"https://h:8o/", R"(parse "https://h:8o/": invalid port ":8o" after host)"},
      {"https://[::1/", R"(parse "https://[::1/": missing ']' in host)"},
      {"https://[::1]x/", R"(parse "https://[::1]x/": invalid port "x" after host)"},
      {"https://a b/", R"(parse "https://a b/": invalid character " " in host name)"},
      {"https://a{b/", R"(parse "https://a{b/": invalid character "{" in host name)"},
      // A host escapes only bytes beyond ASCII.
      {"https://%41/", R"(parse "https://%41/": invalid URL escape "%41")"},
      {"https://us er@h/", R"(parse "https://us er@h/": invalid userinfo)"},
      {"https://u%zz@h/", R"(parse "https://u%zz@h/": invalid URL escape "%zz")"},
      // Quotes and backslashes in the address are escaped in the message.
      {"https://h/\"\\%", R"(parse "https://h/\"\\%": invalid URL escape "%")"},
  };
  for (const auto& [address, message] : cases) {
    SCOPED_TRACE(address);
    auto url = ParseUrl(address);
    ASSERT_FALSE(url.has_value());
    EXPECT_EQ(url.error().message, message);
  }
}

TEST(QueryValue, GivesTheFirstDecodedValue) {
  struct Case {
    std::string query;
    std::string key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"edition_id=GeoLite2-Country&license_key=k3y&suffix=tar.gz", "license_key", "k3y"},
      {"a=1;license_key=k3y", "license_key", "k3y"},
      {"k=a+b%20c%2B", "k", "a b c+"},
      {"k=1&k=2", "k", "1"},
      {"k=1=2", "k", "1=2"},
      {"k=", "k", ""},
      {"k", "k", ""},
      {"&&k=v&", "k", "v"},
      {"%6B=v", "k", "v"},
      {"a+b=v", "a b", "v"},
      // A pair with a malformed escape is skipped, not taken as the first.
      {"k=%zz&k=ok", "k", "ok"},
      {"k%=x&k=ok", "k", "ok"},
      {"kk=1&K=2", "k", std::nullopt},
      {"", "k", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " / " + c.key);
    Url url;
    url.raw_query = c.query;
    EXPECT_EQ(QueryValue(url, c.key), c.want);
  }
}

}  // namespace
}  // namespace marlowkest::libs
