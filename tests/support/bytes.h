// Byte strings for tests: random data, data damaged on purpose, digests.
#pragma once

#include <cstddef>
#include <string>

namespace marlowkest::testing {

// `size` bytes drawn from a generator seeded with `seed`, each below
// `alphabet` (a small alphabet makes data that compresses well).
std::string RandomBytes(std::size_t size, unsigned seed, unsigned alphabet = 256);

// `bytes` with the byte at `at` changed (its bits XOR 0x55).
std::string Flipped(std::string bytes, std::size_t at);

// The SHA-256 digest of `bytes` in lower-case hex, as a release publishes
// it; throws when libcrypto cannot be loaded.
std::string Sha256Hex(const std::string& bytes);

}  // namespace marlowkest::testing
