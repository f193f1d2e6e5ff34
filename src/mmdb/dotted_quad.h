// The first pass over a dotted quad's text, shared by the single lookup's
// parser and the filter's.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <string_view>

namespace marlowkest::mmdb::detail {

// What the pass finds: each byte's value as a digit (above 9 for a dot and
// for the zeros after the text), and a bit for each dot.
struct QuadScan {
  __m128i values;
  unsigned dots;
};

// The characters of a text of 7 to 15 bytes (the lengths of "0.0.0.0" and
// "255.255.255.255") classified all at once in a
// 16-byte vector (SSE2, which every x86-64 processor has); false unless
// every one is a digit or a dot and there are exactly three dots.
inline bool ScanDottedQuad(std::string_view text, QuadScan& scan) {
  const std::size_t size = text.size();
  if (size < 7 || size > 15) return false;
  // The text and zeros after it, from two overlapping loads that stay
  // inside it.
  std::uint64_t low, high = 0;
  if (size >= 8) {
    std::memcpy(&low, text.data(), 8);
    if (size > 8) {
      std::memcpy(&high, text.data() + size - 8, 8);
      high >>= 8 * (16 - size);
    }
  } else {
    std::uint32_t first, last;
    std::memcpy(&first, text.data(), 4);
    std::memcpy(&last, text.data() + 3, 4);
    low = first | std::uint64_t{last >> 8} << 32;
  }
  const __m128i chars = _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
  scan.values = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const auto digits = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(scan.values, _mm_set1_epi8(9)), scan.values)));
  scan.dots = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, _mm_set1_epi8('.'))));
  if ((digits | scan.dots) != (1u << size) - 1) return false;
  // Exactly three dots: clearing the lowest set bit three times leaves
  // none, and twice leaves one. (No popcount: the instruction is not in
  // every x86-64 processor, and the library call costs more.)
  const unsigned after_first = scan.dots & (scan.dots - 1);
  const unsigned after_second = after_first & (after_first - 1);
  return after_second != 0 && (after_second & (after_second - 1)) == 0;
}

}  // namespace marlowkest::mmdb::detail
