/*
 * Makes repeatable test data, damages it at a chosen byte and digests it; the functions do not
 * depend on one another.
 */
#include "support/bytes.h"

#include <random>
#include <stdexcept>
#include <string_view>

#include "libs/sha256.h"

namespace marlowkest::testing {

std::string RandomBytes(std::size_t size, unsigned seed, unsigned alphabet) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // The standard fixes mt19937's sequence, so a seed gives the same bytes everywhere. The alphabet
  // must not be 0.
  for (char& c : bytes) c = static_cast<char>(generator() % alphabet);
  return bytes;
}

std::string Flipped(std::string bytes, std::size_t at) {
  // at() throws std::out_of_range for a position past the end.
  bytes.at(at) = static_cast<char>(bytes.at(at) ^ 0x55);
  return bytes;
}

std::string Sha256Hex(const std::string& bytes) {
  auto hash = libs::Sha256::Create();
  if (!hash) throw std::runtime_error(hash.error().message);
  hash->Update(std::string_view(bytes));
  return hash->HexDigest();
}

}  // namespace marlowkest::testing
