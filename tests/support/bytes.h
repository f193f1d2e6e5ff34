// Byte strings for tests: random data and data damaged on purpose.
#pragma once

#include <cstddef>
#include <string>

namespace marlowkest::testing {

// `size` bytes drawn from a generator seeded with `seed`, each below
// `alphabet` (a small alphabet makes data that compresses well).
std::string RandomBytes(std::size_t size, unsigned seed, unsigned alphabet = 256);

// `bytes` with the byte at `at` changed (its bits XOR 0x55).
std::string Flipped(std::string bytes, std::size_t at);

}  // namespace marlowkest::testing
