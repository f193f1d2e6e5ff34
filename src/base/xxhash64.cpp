/*
 * Computes XXH64 in one pass over bytes held in memory: 32-byte stripes go through four
 * accumulators, the tail follows in steps of 8, 4 and 1 bytes, and a final mix ends it. The
 * algorithm fixes the constants, the rotations and the order of steps, so a change to one of them
 * gives checksums that no longer match those of other XXH64 implementations.
 */
#include "base/xxhash64.h"

#include <bit>
#include <cstring>

namespace marlowkest {
namespace {

constexpr std::uint64_t kPrime1 = 0x9E3779B185EBCA87ull;
constexpr std::uint64_t kPrime2 = 0xC2B2AE3D27D4EB4Full;
constexpr std::uint64_t kPrime3 = 0x165667B19E3779F9ull;
constexpr std::uint64_t kPrime4 = 0x85EBCA77C2B2AE63ull;
constexpr std::uint64_t kPrime5 = 0x27D4EB2F165667C5ull;

// The algorithm reads its input as little-endian numbers, which is how an
// x86-64 processor loads them.
std::uint64_t load64(const std::byte* p) {
  // Copied with memcpy because p may have any alignment; reading through a cast pointer would be
  // undefined behaviour.
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}
std::uint32_t load32(const std::byte* p) {
  std::uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

std::uint64_t round(std::uint64_t accumulator, std::uint64_t input) {
  accumulator += input * kPrime2;
  return std::rotl(accumulator, 31) * kPrime1;
}

std::uint64_t mergeRound(std::uint64_t accumulator, std::uint64_t value) {
  accumulator ^= round(0, value);
  return accumulator * kPrime1 + kPrime4;
}

}  // namespace

std::uint64_t Xxh64(std::span<const std::byte> bytes) {
  constexpr std::uint64_t seed = 0;
  const std::byte* p = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t hash;
  if (left >= 32) {
    // Four lanes over 32-byte stripes, which the processor runs side by side.
    std::uint64_t v1 = seed + kPrime1 + kPrime2;
    std::uint64_t v2 = seed + kPrime2;
    std::uint64_t v3 = seed;
    std::uint64_t v4 = seed - kPrime1;
    do {
      v1 = round(v1, load64(p));
      v2 = round(v2, load64(p + 8));
      v3 = round(v3, load64(p + 16));
      v4 = round(v4, load64(p + 24));
      p += 32;
      left -= 32;
    } while (left >= 32);
    hash = std::rotl(v1, 1) + std::rotl(v2, 7) + std::rotl(v3, 12) + std::rotl(v4, 18);
    hash = mergeRound(hash, v1);
    hash = mergeRound(hash, v2);
    hash = mergeRound(hash, v3);
    hash = mergeRound(hash, v4);
  } else {
    hash = seed + kPrime5;
  }
  // The full length goes in, not what is left after the stripes.
  hash += static_cast<std::uint64_t>(bytes.size());
  // At most 31 bytes remain here: 31 are taken as three steps of 8, one of 4 and three of 1.
  for (; left >= 8; p += 8, left -= 8) {
    hash ^= round(0, load64(p));
    hash = std::rotl(hash, 27) * kPrime1 + kPrime4;
  }
  if (left >= 4) {
    hash ^= static_cast<std::uint64_t>(load32(p)) * kPrime1;
    hash = std::rotl(hash, 23) * kPrime2 + kPrime3;
    p += 4;
    left -= 4;
  }
  for (; left > 0; ++p, --left) {
    hash ^= static_cast<std::uint64_t>(*p) * kPrime5;
    hash = std::rotl(hash, 11) * kPrime1;
  }
  // The shifts bring high bits down into the low ones; a multiplication carries changes only
  // upwards.
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

}  // namespace marlowkest
