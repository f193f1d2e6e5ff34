// Which texts the resolver is never asked about.
#include "lookup/resolver.h"

#include <gtest/gtest.h>

#include <string>

namespace marlowkest::lookup {
namespace {

TEST(CouldBeHostNameTest, OnlyTextsShapedLikeHostNames) {
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const struct {
    std::string text;
    bool could_be;
  } cases[] = {
      {"localhost", true},
      {"example.com", true},
      {"example.com.", true},  // the root's dot
      {"GET", true},           // a word is a name as far as its shape goes
      {"_dmarc.example.org", true},
      {"xn--caf-dma.example", true},
      {"3com.com", true},
      {"host1", true},
      {"1.example.com", true},
      {label63 + ".com", true},
      {name253, true},
      {name253 + ".", true},
      {"", false},
      {".", false},
      {"foo bar", false},
      {"GET /index.html", false},
      {"1.2.3.4.5", false},  // all-numeric last label
      {"1358120334", false},
      {"example.123", false},
      {"a..b", false},
      {".example.com", false},
      {"example.com..", false},
      {std::string(64, 'a') + ".com", false},
      {name253 + "b", false},
      {"exa$mple.com", false},
      {"host:80", false},
      {"caf\xc3\xa9.example", false},
      {"tab\there", false},
      {std::string("nul\0x", 5), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CouldBeHostName(c.text), c.could_be);
  }
}

}  // namespace
}  // namespace marlowkest::lookup
