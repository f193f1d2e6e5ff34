/*
 * Checks two text helpers by table: each row's input goes through the helper and the whole result
 * is compared, so a change elsewhere in the text fails too. A failed row prints its input, and the
 * rows after it still run.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace marlowkest {
namespace {

struct TextCase {
  std::string text;
  std::string want;
};

// Messages of the kinds libcurl and libarchive give, shown after ": ".
TEST(LowerInitial, LowersOrdinaryWordsAndKeepsAcronymsAndNames) {
  // Only the first word decides: its capital is lowered when no other capital follows in it, so
  // "Bzip2" changes while "DoH" and "I/O" stay. A one-letter word also stays.
  const TextCase cases[] = {
      {"Could not resolve host: example.invalid", "could not resolve host: example.invalid"},
      {"Truncated tar archive", "truncated tar archive"},
      {"Failed to connect to 127.0.0.1 port 1", "failed to connect to 127.0.0.1 port 1"},
      {"Can't allocate memory", "can't allocate memory"},
      {"Couldn't connect to server", "couldn't connect to server"},
      {"Non-regular file cannot be sparse", "non-regular file cannot be sparse"},
      {"Bzip2 data", "bzip2 data"},
      // The first word ends at a colon as at a space.
      {"Recv: reset", "recv: reset"},
      {"Timeout", "timeout"},
      {"SSL certificate problem: unable to get local issuer certificate",
       "SSL certificate problem: unable to get local issuer certificate"},
      {"OpenSSL SSL_read: error", "OpenSSL SSL_read: error"},
      {"DoH request", "DoH request"},
      {"I/O error", "I/O error"},
      {"A libcurl function was given a bad argument",
       "A libcurl function was given a bad argument"},
      {"SSL: no alternative certificate subject name",
       "SSL: no alternative certificate subject name"},
      {"schannel: failed", "schannel: failed"},
      {"", ""},
      {"X", "X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerInitial(c.text), c.want) << c.text;
  }
}

TEST(LowerPercentEscapes, LowersOnlyTheHexDigitsOfEscapes) {
  // Both characters after a "%" must be hex digits, so "%4G" keeps its G. In "%%AB" the first "%"
  // starts no escape, yet the second must still be tried.
  const TextCase cases[] = {
      {"a%2Bb%3D%C3%A9", "a%2bb%3d%c3%a9"},
      {"ABC%ZZ%4G", "ABC%ZZ%4G"},
      // An escape cut short at the end stays as it is.
      {"x%A", "x%A"},
      {"%%AB", "%%ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerPercentEscapes(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace marlowkest
