#include "mmdb/address_parser.h"

#include <cpuid.h>
#include <tmmintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace marlowkest::mmdb {
namespace {

// For each split of a dotted quad into octets of one to three digits (81 of
// them): the positions of its dots with a bit for its length above them,
// which names the split; the shuffle that puts octet k's digits at bytes
// 4k to 4k + 2, its last digit last and zeros before; and the positions of
// the first digits of octets longer than one digit, where a zero is a
// leading zero. The splits lie in a table by a hash of their names that
// gives each its own entry (checked when the table is made), so that a
// text's dots find their split, or an entry whose name differs, in one
// multiplication and one load: any other number or placing of dots has no
// entry of its own.
struct Split {
  std::array<std::uint8_t, 16> shuffle;
  std::uint32_t name;
  std::uint16_t leading;
};

constexpr unsigned kSplitBits = 8;
constexpr std::uint32_t kSplitHash = 0xe07bdb9f;

constexpr unsigned splitEntry(std::uint32_t name) {
  return static_cast<std::uint32_t>(name * kSplitHash) >> (32 - kSplitBits);
}

constexpr std::array<Split, std::size_t{1} << kSplitBits> kSplits = [] {
  std::array<Split, std::size_t{1} << kSplitBits> splits{};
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
      // A dot after each octet; after the last, the bit of the length.
      split.name |= 1u << (start - 1);
    }
    Split& entry = splits[splitEntry(split.name)];
    // Not a constant expression, so the table fails to compile, when two
    // splits share an entry.
    if (entry.name != 0) throw "two splits of a dotted quad hash alike";
    entry = split;
  }
  return splits;
}();

// 0xff for each of the first `size` bytes of a 16-byte piece at `at`
// (a multiple of 16 up to 32) of a text of `size` bytes (at most 48), 0
// after: loaded from kFirstBytes + 48 - size + at.
constexpr auto kFirstBytes = [] {
  std::array<std::uint8_t, 96> bytes{};
  for (std::size_t i = 0; i < 48; ++i) bytes[i] = 0xff;
  return bytes;
}();

__attribute__((target("ssse3"))) inline __m128i firstBytes(std::size_t size, unsigned at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstBytes.data() + 48 - size + at));
}

// A dotted quad of `size` bytes at `text`, from which 16 bytes may be read.
__attribute__((target("ssse3"))) inline bool parseIpv4Ssse3(const char* text, std::size_t size,
                                                            IpAddress& address) {
  if (size - 7 > 8) return false;  // 7 to 15 bytes
  const __m128i chars =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text)), firstBytes(size, 0));
  // Each byte's value as a digit: above 9 for a dot and the zeros after.
  const __m128i values = _mm_sub_epi8(chars, _mm_set1_epi8('0'));
  const auto digits = static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(values, _mm_set1_epi8(9)), values)));
  const auto dots =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chars, _mm_set1_epi8('.'))));
  if ((digits | dots) != (1u << size) - 1) return false;
  const std::uint32_t name = dots | 1u << size;
  const Split& split = kSplits[splitEntry(name)];
  if (split.name != name) return false;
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

// 16 characters of an IPv6 text classified (SSE2, which every x86-64
// processor has): each one's value as a hex digit (0 for any other), and a
// bit for each hex digit and for each colon.
struct HexClasses {
  __m128i values;
  unsigned hex;
  unsigned colons;
};

inline HexClasses classifyHex(__m128i c) {
  const __m128i digit = _mm_sub_epi8(c, _mm_set1_epi8('0'));
  const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
  const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
  return {_mm_or_si128(_mm_and_si128(is_digit, digit),
                       _mm_and_si128(is_letter, _mm_add_epi8(letter, _mm_set1_epi8(10)))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(is_digit, is_letter))),
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(c, _mm_set1_epi8(':'))))};
}

// For the colons among 4 bytes, a bit each: the mask of the bytes after the
// last of them (all 4 when there is none).
constexpr auto kAfterLastColon = [] {
  std::array<std::uint32_t, 16> masks{};
  for (unsigned colons = 0; colons < 16; ++colons) {
    unsigned after = 0;  // the first byte after the last colon
    for (unsigned byte = 0; byte < 4; ++byte) {
      if ((colons >> byte & 1) != 0) after = byte + 1;
    }
    masks[colons] = after == 4 ? 0 : ~std::uint32_t{0} << (8 * after);
  }
  return masks;
}();

// An IPv6 text of hex digits and colons alone (no dotted quad) of `size`
// bytes at `text`, from which 48 bytes may be read: true with the address
// when it is valid; false otherwise, and the full parser then decides.
// Each group is found from the colons and its digits read at once; the
// groups are made into numbers together.
__attribute__((target("ssse3"), noinline)) bool parseIpv6Ssse3(const char* text, std::size_t size,
                                                               IpAddress& address) {
  if (size - 2 > 37) return false;  // 2 to 39 bytes
  // The digits' values after 4 bytes of zeros, so that the 4 bytes before
  // any group's end can be read.
  constexpr unsigned kStart = 4;
  alignas(16) std::uint8_t values[kStart + 48] = {};
  std::uint64_t hex = 0, colons = 0;
  for (unsigned at = 0; at < 48; at += 16) {
    const __m128i c = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at)),
                                    firstBytes(size, at));
    const HexClasses classes = classifyHex(c);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(values + kStart + at), classes.values);
    hex |= std::uint64_t{classes.hex} << at;
    colons |= std::uint64_t{classes.colons} << at;
  }
  const std::uint64_t all = (std::uint64_t{1} << size) - 1;
  if ((hex | colons) != all || (hex & colons) != 0) return false;
  // Colons side by side: at most one "::", no ":::"; a single colon
  // neither first nor last.
  const std::uint64_t doubled = colons & colons >> 1;
  if ((doubled & (doubled - 1)) != 0) return false;
  if ((colons & 3) == 1 || (colons >> (size - 2)) == 2) return false;
  // The groups: runs of digits, each 1 to 4 long (no five in a row).
  if ((hex & hex >> 1 & hex >> 2 & hex >> 3 & hex >> 4) != 0) return false;
  std::uint64_t ends = hex & ~(hex >> 1);
  const unsigned gap_at = doubled != 0 ? static_cast<unsigned>(__builtin_ctzll(doubled)) : 64;
  // The colons as the values are placed, after kStart bytes.
  const std::uint64_t bounds = colons << kStart;
  // Room for as many groups as a text can have (20 of one digit), the
  // first eight zeros for the groups that "::" stands for.
  alignas(16) std::uint32_t digits[24];
  std::memset(digits, 0, 8 * sizeof digits[0]);
  unsigned count = 0, before = 0;
  while (ends != 0) {
    const auto end = static_cast<unsigned>(__builtin_ctzll(ends));
    ends &= ends - 1;
    // The 4 bytes that end with the group's last digit, the first in the
    // lowest byte, without those up to the last colon among them.
    std::uint32_t group;
    std::memcpy(&group, values + kStart + end - 3, sizeof group);
    digits[count++] = group & kAfterLastColon[bounds >> (end + 1) & 15];
    before += end < gap_at;
  }
  if (doubled == 0 ? count != 8 : count > 7) return false;
  if (doubled != 0 && count > before) {
    // The groups after "::" to the end, zeros between.
    const unsigned shift = 8 - count;
    for (unsigned i = count; i-- > before;) {
      digits[i + shift] = digits[i];
      digits[i] = 0;
    }
  }
  // Each group's four digits made one number, 16 a + b and 16 c + d, then
  // 256 (16 a + b) + 16 c + d; then the numbers' bytes in network order.
  const __m128i weights = _mm_set1_epi16(0x0110);
  const __m128i pair = _mm_set1_epi32(0x00010100);
  const __m128i low = _mm_madd_epi16(
      _mm_maddubs_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(digits)), weights), pair);
  const __m128i high = _mm_madd_epi16(
      _mm_maddubs_epi16(_mm_load_si128(reinterpret_cast<const __m128i*>(digits + 4)), weights),
      pair);
  const __m128i order = _mm_setr_epi8(1, 0, 5, 4, 9, 8, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
  const __m128i bytes =
      _mm_unpacklo_epi64(_mm_shuffle_epi8(low, order), _mm_shuffle_epi8(high, order));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(address.bytes.data()), bytes);
  address.v4 = false;
  return true;
}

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
    const HexClasses classes = classifyHex(c);
    _mm_store_si128(reinterpret_cast<__m128i*>(values + at), classes.values);
    hex |= std::uint64_t{classes.hex} << at;
    colons |= std::uint64_t{classes.colons} << at;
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

// The SSSE3 parsers on a copy of a text near the end of what may be read;
// apart, so that the usual path needs no stack frame.
__attribute__((target("ssse3"), noinline)) bool parseCopySsse3(std::string_view text,
                                                               IpAddress& address) {
  char copy[AddressParser::kReadAhead] = {};
  std::memcpy(copy, text.data(), std::min(text.size(), sizeof copy));
  return parseIpv4Ssse3(copy, text.size(), address) || parseIpv6Ssse3(copy, text.size(), address);
}

// The parsers with SSSE3, in one function of that target so that the
// dotted quad's is inlined into it.
__attribute__((target("ssse3"))) bool parseSsse3(std::string_view text, const char* readable,
                                                 IpAddress& address) {
  if (static_cast<std::size_t>(readable - text.data()) >= AddressParser::kReadAhead) {
    if (parseIpv4Ssse3(text.data(), text.size(), address) ||
        parseIpv6Ssse3(text.data(), text.size(), address)) {
      return true;
    }
  } else if (text.size() <= AddressParser::kReadAhead && parseCopySsse3(text, address)) {
    return true;
  }
  return ParseIpAddress(text, address);
}

[[gnu::noinline]] bool parseBaseline(std::string_view text, IpAddress& address) {
  if (text.size() <= 15 && ParseIpAddress(text, address)) {
    return true;  // every dotted quad, and the shortest IPv6 texts
  }
  return parseIpv6Plain(text, address) || ParseIpAddress(text, address);
}

}  // namespace

bool AddressParser::Parse(std::string_view text, const char* readable, IpAddress& address) const {
  return ssse3_ ? parseSsse3(text, readable, address) : parseBaseline(text, address);
}

bool AddressParser::HasSsse3() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_SSSE3) != 0;
}

}  // namespace marlowkest::mmdb
