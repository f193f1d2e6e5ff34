#include "mmdb/address_parser.h"

#include <cpuid.h>
#include <tmmintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "mmdb/dotted_quad.h"

namespace marlowkest::mmdb {
namespace {

// For each split of a dotted quad into octets of one to three digits (81 of
// them, numbered by the lengths in base 3): the shuffle that puts octet k's
// digits at bytes 4k to 4k + 2, its last digit last and zeros before, and
// the positions of the first digits of octets longer than one digit, where
// a zero is a leading zero.
struct Split {
  std::array<std::uint8_t, 16> shuffle;
  std::uint16_t leading;
};

constexpr std::array<Split, 81> kSplits = [] {
  std::array<Split, 81> splits{};
  for (unsigned index = 0; index < 81; ++index) {
    Split split{};
    split.shuffle.fill(0x80);  // a byte of zeros
    unsigned start = 0;
    unsigned rest = index;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned length = rest / 27 + 1;
      rest = rest % 27 * 3;
      for (unsigned d = 0; d < length; ++d) {
        split.shuffle[4 * k + 3 - length + d] = static_cast<std::uint8_t>(start + d);
      }
      if (length > 1) split.leading = static_cast<std::uint16_t>(split.leading | 1u << start);
      start += length + 1;
    }
    splits[index] = split;
  }
  return splits;
}();

// An IPv6 text of hex digits and colons alone (no dotted quad), parsed with
// its characters classified and valued 16 at a time (SSE2, which every
// x86-64 processor has) and each group read at once: true with the address
// when the text is valid; false otherwise, and the full parser then decides.
bool parseIpv6Plain(std::string_view text, IpAddress& address) {
  const std::size_t size = text.size();
  if (size < 2 || size > 39) return false;
  // The text after 4 bytes of zeros, so that the 4 bytes before any
  // group's end can be read.
  constexpr unsigned kStart = 4;
  alignas(16) char chars[48] = {};
  std::memcpy(chars + kStart, text.data(), size);
  alignas(16) std::uint8_t values[48];
  std::uint64_t hex = 0, colons = 0;
  for (unsigned at = 0; at < 48; at += 16) {
    const __m128i c = _mm_load_si128(reinterpret_cast<const __m128i*>(chars + at));
    const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
    const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
    const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
    const __m128i value =
        _mm_or_si128(_mm_and_si128(is_digit, digit),
                     _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10))));
    _mm_store_si128(reinterpret_cast<__m128i*>(values + at), value);
    hex |= static_cast<std::uint64_t>(
               static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter))))
           << at;
    colons |= static_cast<std::uint64_t>(
                  static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(':')))))
              << at;
  }
  const unsigned end = kStart + static_cast<unsigned>(size);
  const std::uint64_t inside = ((std::uint64_t{1} << size) - 1) << kStart;
  if ((hex | colons) != inside || (hex & colons) != 0) return false;

  std::uint16_t groups[8];
  unsigned count = 0;
  int gap = -1;  // the number of groups before "::"
  unsigned at = kStart;
  if ((colons >> kStart & 1) != 0) {
    if ((colons >> (kStart + 1) & 1) == 0) return false;
    gap = 0;
    at = kStart + 2;
  }
  while (at < end) {
    const std::uint64_t after = colons >> at << at;
    const unsigned next = after != 0 ? static_cast<unsigned>(__builtin_ctzll(after)) : end;
    const unsigned length = next - at;
    if (length - 1 > 3 || count == 8) return false;  // 1 to 4 digits, at most 8 groups
    // The group's digits, the first in the lowest byte, without the bytes
    // before it; then as one number.
    std::uint32_t digits;
    std::memcpy(&digits, values + next - 4, sizeof digits);
    digits &= ~std::uint32_t{0} << (8 * (4 - length));
    const std::uint32_t pairs = (digits & 0x00ff00ffu) << 4 | (digits >> 8 & 0x00ff00ffu);
    groups[count++] = static_cast<std::uint16_t>((pairs & 0xffff) << 8 | pairs >> 16);
    if (next == end) break;
    at = next + 1;
    if (at == end) return false;  // one colon at the end
    if ((colons >> at & 1) != 0) {
      if (gap >= 0) return false;  // a second "::"
      gap = static_cast<int>(count);
      ++at;
    }
  }
  if (gap < 0 ? count != 8 : count > 7) return false;
  // The groups in their places, "::" standing for the zeros between.
  std::uint16_t words[8] = {};
  const unsigned before = gap < 0 ? count : static_cast<unsigned>(gap);
  for (unsigned i = 0; i < count; ++i) words[i < before ? i : 8 - count + i] = groups[i];
  for (std::size_t i = 0; i < 8; ++i) {
    address.bytes[2 * i] = static_cast<std::uint8_t>(words[i] >> 8);
    address.bytes[2 * i + 1] = static_cast<std::uint8_t>(words[i]);
  }
  address.v4 = false;
  return true;
}

}  // namespace

bool AddressParser::Parse(std::string_view text, IpAddress& address) const {
  if (ssse3_) {
    if (parseIpv4(text, address)) return true;
  } else if (text.size() <= 15 && ParseIpAddress(text, address)) {
    return true;  // every dotted quad, and the shortest IPv6 texts
  }
  return parseIpv6Plain(text, address) || ParseIpAddress(text, address);
}

bool AddressParser::HasSsse3() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_SSSE3) != 0;
}

__attribute__((target("ssse3"))) bool AddressParser::parseIpv4(std::string_view text,
                                                               IpAddress& address) {
  detail::QuadScan scan;
  if (!detail::ScanDottedQuad(text, scan)) return false;
  const std::size_t size = text.size();
  const unsigned dots = scan.dots;
  const __m128i values = scan.values;
  const unsigned second_on = dots & (dots - 1);
  const unsigned third_on = second_on & (second_on - 1);
  // The lengths from the dots' positions: each 1 to 3 (no two dots side by
  // side, none first or last).
  const auto first = static_cast<unsigned>(__builtin_ctz(dots));
  const auto second = static_cast<unsigned>(__builtin_ctz(second_on));
  const auto third = static_cast<unsigned>(__builtin_ctz(third_on));
  const unsigned lengths[4] = {first, second - first - 1, third - second - 1,
                               static_cast<unsigned>(size) - third - 1};
  unsigned index = 0;
  for (unsigned length : lengths) {
    if (length - 1 > 2) return false;
    index = index * 3 + length - 1;
  }
  const Split& split = kSplits[index];
  const auto zeros =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(values, _mm_setzero_si128())));
  if ((zeros & split.leading) != 0) return false;

  const __m128i placed = _mm_shuffle_epi8(
      values, _mm_loadu_si128(reinterpret_cast<const __m128i*>(split.shuffle.data())));
  // 100 a + 10 b and c + 0 for each octet, then their sum.
  const __m128i pairs = _mm_maddubs_epi16(placed, _mm_set1_epi32(0x00010a64));
  const __m128i octets = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010001));
  if (_mm_movemask_epi8(_mm_cmpgt_epi32(octets, _mm_set1_epi32(255))) != 0) return false;
  const __m128i words = _mm_packs_epi32(octets, octets);
  const __m128i bytes = _mm_packus_epi16(words, words);
  const auto quad = static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes));
  std::memcpy(address.bytes.data(), &quad, sizeof quad);
  address.v4 = true;
  return true;
}

}  // namespace marlowkest::mmdb
