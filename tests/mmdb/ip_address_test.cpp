/*
 * Pins down how address text is read and printed: fixed tables state accepted forms, canonical
 * output and refusals, and a comparison with the C library's inet_pton covers many thousands of
 * generated texts. Each generated text goes through ParseIpAddress and through AddressParser with
 * and without SSSE3, and all must agree on validity and bytes. The results meet in IpAddress,
 * whose v4 flag tells whether the first 4 or all 16 bytes count. Zoned text such as fe80::1%eth0
 * is refused by the plain parser and accepted by ParseZonedIpAddress.
 */
#include "mmdb/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mmdb/address_parser.h"

namespace marlowkest::mmdb {
namespace {

TEST(MmdbAddressTest, ParsesAndFormatsCanonically) {
  struct Case {
    const char* text;
    bool v4;
    const char* canonical;
  };
  const Case cases[] = {
      {"8.8.8.8", true, "8.8.8.8"},
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"2001:0db8:0:0::1", false, "2001:db8::1"},
      {"2001:DB8::ABCD", false, "2001:db8::abcd"},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"1::", false, "1::"},
      {"2001:db8:0:1:1:1:1:1", false, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"2001:db8:0:0:1:0:0:1", false, "2001:db8::1:0:0:1"},     // first of equal runs
      {"0:0:1:0:0:0:1:0", false, "0:0:1::1:0"},                 // longest run
      {"::ffff:1.2.3.4", false, "::ffff:102:304"},
      {"::1.2.3.4", false, "::102:304"},
      {"64:ff9b::192.0.2.33", false, "64:ff9b::c000:221"},
      {"0000:0000:0000:0000:0000:ffff:255.255.255.255", false, "::ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto address = ParseIpAddress(c.text);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->v4, c.v4);
    EXPECT_EQ(FormatIpAddress(*address), c.canonical);
  }
  auto v4 = ParseIpAddress("1.2.3.4");
  ASSERT_TRUE(v4);
  EXPECT_EQ((std::vector<int>(v4->bytes.begin(), v4->bytes.begin() + 4)),
            (std::vector<int>{1, 2, 3, 4}));
}

// The parser is our own but must read exactly what glibc's inet_pton reads:
// tricky texts, then many random ones over the characters that matter.
TEST(MmdbAddressTest, AgreesWithTheCLibrary) {
  // True means that all parsers and inet_pton agree, whether they accept or refuse the text; it
  // does not mean that the text is valid.
  auto agree = [](const std::string& text) {
    std::uint8_t expected[16] = {};
    // inet_pton needs the family up front. A valid IPv6 text has a colon and a valid IPv4 text has
    // none, so the colon decides it.
    const bool has_colon = text.find(':') != std::string::npos;
    const bool valid = inet_pton(has_colon ? AF_INET6 : AF_INET, text.c_str(), expected) == 1;
    const auto parsed = ParseIpAddress(text);
    if (parsed.has_value() != valid) return false;
    // The filter's parser, on the baseline processor and with SSSE3 where
    // this one has it, gives the same: for the text alone, and for the text
    // as a line with more lines after it, which that parser may read.
    std::string lines = text + "\n" + std::string(AddressParser::kReadAhead, '1');
    // Puts a separator at every second place after the newline, so the following bytes look like
    // more address: after an 8-character text comes :1.1:1. A parser that counts them in gives a
    // wrong answer.
    for (std::size_t i = text.size() + 1; i < lines.size(); i += 2)
      lines[i] = i % 4 == 1 ? ':' : '.';
    struct Place {
      std::string_view text;
      const char* readable;
    };
    // The first place ends where the text ends, leaving nothing to read ahead; the second offers
    // kReadAhead more bytes after the newline. Both hold views, so text and lines must stay
    // unchanged from here on.
    const Place places[] = {{text, text.data() + text.size()},
                            {std::string_view(lines).substr(0, text.size()),
                             std::as_const(lines).data() + lines.size()}};
    // Without SSSE3 on this processor, the baseline simply runs twice.
    for (bool ssse3 : {false, AddressParser::HasSsse3()}) {
      for (const Place& place : places) {
        IpAddress address;
        if (AddressParser(ssse3).Parse(place.text, place.readable, address) != valid) return false;
        if (valid &&
            (address.v4 != !has_colon ||
             !std::equal(expected, expected + (has_colon ? 16 : 4), address.bytes.begin())))
          return false;
      }
    }
    // Has to come before the last comparison, since parsed is empty for a refused text.
    if (!valid) return true;
    return std::equal(expected, expected + (has_colon ? 16 : 4), parsed->bytes.begin());
  };
  const char* tricky[] = {
      "0.0.0.0",
      "1.2.3.4.",
      ".1.2.3.4",
      "1..2.3",
      "255.255.255.256",
      "00.1.2.3",
      "1.2.3.00",
      "1.2.3.0",
      "::",
      ":",
      ":::",
      "::1:",
      ":1::",
      "1:",
      "1::",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8::",
      "1::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1.2.3.4:5",
      "::1.2.3",
      "1.2.3.4::",
      "00000::",
      "0000::",
      "::ffff:01.2.3.4",
      "a:B:c:D:e:F:0:1",
      "1::2::3",
      "::ffff:1.2.3.4.5",
      "g::",
      "1:2:3:4:5:6::1.2.3.4",
      "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
      "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
      "2001:0db8:85a3:0000:0000:8a2e:0370:7334:",
      "2001:0db8:85a3:0000:0000:8a2e:0370:7334:1",
      "2001:0db8:85a3:00000:0000:8a2e:0370:7334",
      "2001:db8:85a3::8a2e:370:7334",
      "2001:db8:85a3::8a2e::7334",
      "2001:db8:85a3:::7334",
      "ABCD:EF01:2345:6789:abcd:ef01:2345:6789",
      "abcd:ef01:2345:6789:abcd:ef01:2345:678g",
      "1:2:3:4:5:6:7:8:9",
      "::ffff:1.2.3.4",
      "12345678901234567890123456789012345678",
      "1:2:3:4:5:6:7:8 ",
      "::1:2:3:4:5:6:7",
      "1:2:3::5:6:7:8",
      "1:2:3:4:5:6:7:8:",
      ":1:2:3:4:5:6:7:8",
      "1:2:3:4::5:6:7:8",
      ":1",
      "1:",
      "::0:",
      "0:0:0:0:0:0:0:0",
      "fFfF::FfFf",
  };
  for (const char* text : tricky) EXPECT_TRUE(agree(text)) << text;
  // Every split of a dotted quad into octets of one to four digits, with
  // octets at and past the bounds and with leading zeros.
  const char* octets[] = {"0", "7", "10", "99", "100", "255", "256", "01", "1000"};
  // This makes 9^4 = 6561 texts, of which the 6^4 = 1296 without 256, 01 or 1000 are valid.
  for (const char* a : octets) {
    for (const char* b : octets) {
      for (const char* c : octets) {
        for (const char* d : octets) {
          const std::string text = std::string(a) + "." + b + "." + c + "." + d;
          ASSERT_TRUE(agree(text)) << text;
        }
      }
    }
  }
  // IPv6 texts of 6 to 9 groups of 0 to 5 digits, with "::" in any place
  // or none.
  std::mt19937 groups(24);
  for (int round = 0; round < 20000; ++round) {
    const auto count = 6 + groups() % 4;
    const auto gap = groups() % (count + 2);  // count + 1: none
    std::string text;
    for (unsigned i = 0; i < count; ++i) {
      // Before a later group one extra colon is enough, as the next line adds the other; before
      // the first group both are needed. A gap equal to count is handled after the loop.
      if (i == gap) text += i == 0 ? "::" : ":";
      if (i > 0) text += ":";
      // Draws up to 4 digits, and up to 5 in every seventh round, so that overlong groups turn up
      // but stay rare. Zero digits leave an empty group, a second source of adjoining colons.
      for (auto n = groups() % (round % 7 == 0 ? 6 : 5); n > 0; --n) {
        text += "0123456789abcdefABCDEF"[groups() % 22];
      }
    }
    if (gap == count) text += "::";
    ASSERT_TRUE(agree(text)) << text;
  }
  // Random texts: characters, and pieces that build near-valid forms.
  std::mt19937 random(2026);
  const std::string_view alphabet = "0123456789abcdefABCDEF:.:.:0g";
  const std::string_view pieces[] = {"0", "1",  "ff", "fFfF",    "12345",     "00", "01",
                                     ":", "::", ".",  "1.2.3.4", "256.0.0.1", "9:", "0:"};
  int valid = 0;
  // Even rounds draw up to 43 single characters, odd rounds up to 13 pieces. The fixed seed
  // repeats the same texts in each run, so a failure can be reproduced.
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    if (round % 2 == 0) {
      text.resize(random() % 44);
      for (char& c : text) c = alphabet[random() % alphabet.size()];
    } else {
      for (auto n = random() % 14; n > 0; --n) text += pieces[random() % std::size(pieces)];
    }
    ASSERT_TRUE(agree(text)) << text;
    valid += ParseIpAddress(text).has_value();
  }
  EXPECT_GT(valid, 1000);  // the loop must reach valid forms too, not only errors
}

TEST(MmdbAddressTest, RejectsEverythingElse) {
  // Zones, prefix lengths, brackets and surrounding spaces are not stripped, so a caller has to
  // remove them first.
  const char* rejected[] = {
      "",          "1.2.3",        "1.2.3.4.5",     "010.8.8.8",    "1.2.3.04",
      "0x7f.1",    "0x7f.0.0.1",   "256.1.1.1",     "1.2.3.4%eth0", "1.2.3.4 ",
      " 1.2.3.4",  "fe80::1%eth0", "fe80::1%1",     ":::",          "1:2:3:4:5:6:7:8:9",
      "12345::",   "::ffff:1.2.3", "1::2::3",       "example.com",  "[::1]",
      "localhost", "1.2.3.4/24",   "2001:db8::/32", "-1.2.3.4",
  };
  for (const char* text : rejected) {
    EXPECT_FALSE(ParseIpAddress(text).has_value()) << text;
  }
  // A terminator inside the text must not let its prefix through.
  EXPECT_FALSE(ParseIpAddress(std::string_view("1.2.3.4\0junk", 12)).has_value());
  EXPECT_FALSE(ParseIpAddress(std::string(100, '1')).has_value());
}

TEST(MmdbAddressTest, ZonedAddresses) {
  // The zone starts at the first percent sign and may hold more of them; it does not show in the
  // formatted result.
  const std::pair<const char*, const char*> zoned[] = {
      {"fe80::1%eth0", "fe80::1"},
      {"2001:4860:4860::8888%1", "2001:4860:4860::8888"},
      {"::ffff:1.2.3.4%eth0", "::ffff:102:304"},
      {"fe80::1%%", "fe80::1"},
      {"fe80::1%eth0%1", "fe80::1"},
  };
  for (const auto& [text, address] : zoned) {
    SCOPED_TRACE(text);
    const auto parsed = ParseZonedIpAddress(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_FALSE(parsed->v4);
    EXPECT_EQ(FormatIpAddress(*parsed), address);
  }
  // An empty zone, no zone at all, or a zone after an IPv4 address is refused.
  const char* rejected[] = {
      "fe80::1%", "1.2.3.4%eth0", "%eth0",        "%", "", "fe80::1",
      "1.2.3.4",  "fe80::g%eth0", "eth0%fe80::1",
  };
  for (const char* text : rejected) EXPECT_FALSE(ParseZonedIpAddress(text).has_value()) << text;
}

}  // namespace
}  // namespace marlowkest::mmdb
