#include "base/xxhash64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

namespace marlowkest {
namespace {

// Known answers (from the reference implementation's xxhsum -H1) for
// prefixes of one text, so that each path is taken: under one stripe, whole
// stripes, and the 8-, 4- and 1-byte tails after them.
TEST(Xxh64, GivesTheReferenceChecksums) {
  std::string text;
  while (text.size() < 150) text += "The quick brown fox jumps over the lazy dog; 0123456789";
  const struct {
    std::size_t length;
    std::uint64_t checksum;
  } cases[] = {
      {0, 0xef46db3751d8e999},   {1, 0x5b4d6af247a3cf7b},  {3, 0x4108f90b5de14d15},
      {4, 0xcdf13a49d263200f},   {7, 0xc6fce9d72e310949},  {8, 0xd07b38a78a153b0b},
      {12, 0xb2ed38017844f789},  {31, 0x3f8d95ab32c127d9}, {32, 0xe2bbc9136629a4ee},
      {33, 0x6d92fe2ebab7db31},  {47, 0xd48b56225ab057fc}, {63, 0x1ee5a23c8f00807c},
      {64, 0xa854f3a0a59ba1a4},  {65, 0x7f9989efb36469e6}, {100, 0xda74f3bb79ceb7d6},
      {150, 0x4cb639316688d8ee},
  };
  for (const auto& c : cases) {
    const auto bytes = std::as_bytes(std::span(text.data(), c.length));
    EXPECT_EQ(Xxh64(bytes), c.checksum) << c.length << " bytes";
  }
}

}  // namespace
}  // namespace marlowkest
