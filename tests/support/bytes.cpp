/*
 * Makes test data that repeats exactly for a seed, since the standard fixes mt19937's sequence,
 * and damages one byte, throwing when its index is out of range.
 */
#include "support/bytes.h"

#include <random>

namespace marlowkest::testing {

std::string RandomBytes(std::size_t size, unsigned seed, unsigned alphabet) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() % alphabet);
  return bytes;
}

std::string Flipped(std::string bytes, std::size_t at) {
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x55);
  return bytes;
}

}  // namespace marlowkest::testing
