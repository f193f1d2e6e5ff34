// XXH64, the 64-bit xxHash checksum (https://github.com/Cyan4973/xxHash,
// whose description of the algorithm this follows), for telling apart
// files that ought to be the same: it reads some ten gigabytes a second
// and any change of a byte changes it.
// No guard against a file made to match on purpose: whoever may write the
// file checked is trusted already.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace marlowkest {

// The checksum of `bytes`, with the seed 0.
std::uint64_t Xxh64(std::span<const std::byte> bytes);

}  // namespace marlowkest
