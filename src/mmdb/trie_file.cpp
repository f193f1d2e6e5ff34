#include "mmdb/trie_file.h"

#include <bit>
#include <cstring>
#include <new>
#include <string_view>

#include "base/xxhash64.h"

namespace marlowkest::mmdb {
namespace {

static_assert(std::endian::native == std::endian::little,
              "trie files are written as the processor holds its numbers");

using Node = CountryTrie::Node;

// The header, at the start of the file. Everything after `checksum` is
// covered by it, the rest of the header included.
constexpr std::string_view kMagic = "mkctrie\x01";
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kChecksummedFrom = 16;
// Where each field lies.
constexpr std::size_t kChecksumAt = 8;
constexpr std::size_t kVersionAt = 16;   // u32 format version, u32 header size
constexpr std::size_t kFileSizeAt = 24;  // u64
constexpr std::size_t kIdentityAt = 32;  // u64 size, i64 seconds, u32 nanoseconds, u32 ip version,
                                         // u64 build epoch, u64 checksum
constexpr std::size_t kAnswersAt = 72;   // u32 count, u32 zero, u64 offset
constexpr std::size_t kFamiliesAt =
    88;  // per family: u64 offset and count of the top, nodes, leaves
constexpr std::size_t kFamilyFields = 6;
constexpr std::size_t kHeaderSize = kFamiliesAt + 2 * kFamilyFields * 8 + 8;
constexpr std::size_t kAlignment = 64;
static_assert(kHeaderSize % kAlignment == 0);

template <class T>
void put(std::vector<std::byte>& file, std::size_t at, T value) {
  std::memcpy(file.data() + at, &value, sizeof value);
}

template <class T>
T get(std::span<const std::byte> file, std::size_t at) {
  T value;
  std::memcpy(&value, file.data() + at, sizeof value);
  return value;
}

// Appends `items` at the next multiple of kAlignment: their offset.
template <class T>
std::uint64_t append(std::vector<std::byte>& file, std::span<const T> items) {
  const std::size_t at = (file.size() + kAlignment - 1) / kAlignment * kAlignment;
  file.resize(at + items.size_bytes());
  if (!items.empty()) std::memcpy(file.data() + at, items.data(), items.size_bytes());
  return at;
}

// A section of the file: where it lies and how many items it holds, read
// from the header and checked to lie inside the file, after the header,
// aligned for its items.
template <class T>
bool section(std::span<const std::byte> file, std::size_t field, std::span<const T>& out) {
  const auto offset = get<std::uint64_t>(file, field);
  const auto count = get<std::uint64_t>(file, field + 8);
  if (count == 0) {
    out = {};
    return offset == 0;
  }
  if (offset < kHeaderSize || offset % alignof(T) != 0 || offset > file.size() ||
      count > (file.size() - offset) / sizeof(T)) {
    return false;
  }
  out = {reinterpret_cast<const T*>(file.data() + offset), static_cast<std::size_t>(count)};
  return true;
}

bool isAnswer(std::uint8_t number, std::size_t answers) {
  return number <= answers || number == CountryTrie::kAskTree;
}

// Whether every walk of `family` stays inside it and ends: each top entry
// and leaf names a known answer or a node; each node is reached exactly
// once, from the top or from a node before it (so a walk only ever moves on
// to later nodes), and its children lie inside the nodes, its leaves inside
// the leaves; the first of its entries that is a leaf starts a run; and no
// node lies so deep that its next 6 bits would pass the address's end.
bool isSound(const CountryTrie::FamilyView& family, unsigned key_bits, std::size_t answers) {
  if (family.top.size() != CountryTrie::kTopEntries) return false;
  if (family.nodes.size() >= CountryTrie::kLeaf) return false;
  // The depth at which each node is met; 0 for one not met yet.
  std::vector<std::uint8_t> depth(family.nodes.size(), 0);
  auto reach = [&](std::uint64_t node, unsigned at) {
    if (node >= depth.size() || depth[node] != 0) return false;
    depth[node] = static_cast<std::uint8_t>(at);
    return true;
  };
  for (std::uint32_t entry : family.top) {
    if ((entry & CountryTrie::kLeaf) != 0) {
      if ((entry & ~CountryTrie::kLeaf) > 0xff ||
          !isAnswer(static_cast<std::uint8_t>(entry), answers)) {
        return false;
      }
    } else if (!reach(entry, CountryTrie::kTopBits)) {
      return false;
    }
  }
  for (std::uint8_t leaf : family.leaves) {
    if (!isAnswer(leaf, answers)) return false;
  }
  for (std::size_t i = 0; i < family.nodes.size(); ++i) {
    const Node& node = family.nodes[i];
    if (depth[i] == 0 || (node.children & node.runs) != 0) return false;
    const std::uint64_t leaves = ~node.children;
    if (leaves != 0 && (node.runs & (leaves & -leaves)) == 0) return false;
    if (std::uint64_t{node.first_leaf} + std::popcount(node.runs) > family.leaves.size()) {
      return false;
    }
    if (node.children == 0) continue;
    if (depth[i] + CountryTrie::kStride >= key_bits) return false;
    const auto children = static_cast<unsigned>(std::popcount(node.children));
    for (unsigned c = 0; c < children; ++c) {
      if (!reach(std::uint64_t{node.first_child} + c, depth[i] + CountryTrie::kStride)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::uint64_t DatabaseChecksum(std::span<const std::byte> bytes) { return Xxh64(bytes); }

DatabaseIdentity IdentityOf(const Reader& reader, std::int64_t modified_seconds,
                            std::uint32_t modified_nanoseconds) {
  const std::span<const std::byte> bytes = reader.fileBytes();
  return {.size = bytes.size(),
          .modified_seconds = modified_seconds,
          .modified_nanoseconds = modified_nanoseconds,
          .build_epoch = reader.metadata().build_epoch,
          .checksum = DatabaseChecksum(bytes)};
}

std::vector<std::byte> TrieFileBytes(const CountryTrie& trie, const DatabaseIdentity& identity) {
  std::vector<std::byte> file(kHeaderSize);
  std::memcpy(file.data(), kMagic.data(), kMagic.size());
  put<std::uint32_t>(file, kVersionAt, kFormatVersion);
  put<std::uint32_t>(file, kVersionAt + 4, kHeaderSize);
  put<std::uint64_t>(file, kIdentityAt, identity.size);
  put<std::int64_t>(file, kIdentityAt + 8, identity.modified_seconds);
  put<std::uint32_t>(file, kIdentityAt + 16, identity.modified_nanoseconds);
  put<std::uint32_t>(file, kIdentityAt + 20, trie.ipv6().top.empty() ? 4 : 6);
  put<std::uint64_t>(file, kIdentityAt + 24, identity.build_epoch);
  put<std::uint64_t>(file, kIdentityAt + 32, identity.checksum);
  const std::span<const std::uint64_t> offsets = trie.answerOffsets();
  put<std::uint32_t>(file, kAnswersAt, static_cast<std::uint32_t>(offsets.size()));
  put<std::uint64_t>(file, kAnswersAt + 8, offsets.empty() ? 0 : append(file, offsets));
  std::size_t field = kFamiliesAt;
  auto add = [&](auto items) {
    put<std::uint64_t>(file, field, items.empty() ? 0 : append(file, items));
    put<std::uint64_t>(file, field + 8, items.size());
    field += 16;
  };
  for (const CountryTrie::FamilyView* family : {&trie.ipv4(), &trie.ipv6()}) {
    add(family->top);
    add(family->nodes);
    add(family->leaves);
  }
  put<std::uint64_t>(file, kFileSizeAt, file.size());
  put<std::uint64_t>(file, kChecksumAt, Xxh64(std::span(file).subspan(kChecksummedFrom)));
  return file;
}

std::unique_ptr<const CountryTrie> TrieFromFile(std::vector<std::byte> file, const Reader& reader,
                                                const DatabaseIdentity& identity, bool popcnt) {
  const std::span<const std::byte> bytes = file;
  if (bytes.size() < kHeaderSize || bytes.size() > kMaxTrieFileSize ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0 ||
      get<std::uint64_t>(bytes, kChecksumAt) != Xxh64(bytes.subspan(kChecksummedFrom)) ||
      get<std::uint32_t>(bytes, kVersionAt) != kFormatVersion ||
      get<std::uint32_t>(bytes, kVersionAt + 4) != kHeaderSize ||
      get<std::uint64_t>(bytes, kFileSizeAt) != bytes.size()) {
    return nullptr;
  }
  const DatabaseIdentity made_from{
      .size = get<std::uint64_t>(bytes, kIdentityAt),
      .modified_seconds = get<std::int64_t>(bytes, kIdentityAt + 8),
      .modified_nanoseconds = get<std::uint32_t>(bytes, kIdentityAt + 16),
      .build_epoch = get<std::uint64_t>(bytes, kIdentityAt + 24),
      .checksum = get<std::uint64_t>(bytes, kIdentityAt + 32)};
  const unsigned ip_version = get<std::uint32_t>(bytes, kIdentityAt + 20);
  if (made_from != identity || ip_version != (reader.metadata().ip_version == 4 ? 4u : 6u) ||
      reader.tree().nodes == nullptr || !reader.Has(Capability::kCountry)) {
    return nullptr;
  }
  const auto answer_count = get<std::uint32_t>(bytes, kAnswersAt);
  if (answer_count >= CountryTrie::kAskTree || get<std::uint32_t>(bytes, kAnswersAt + 4) != 0 ||
      get<std::uint64_t>(bytes, kHeaderSize - 8) != 0) {
    return nullptr;
  }
  try {
    auto trie = std::make_unique<CountryTrie>();
    std::span<const std::uint64_t> offsets;
    // The answers' count and offset are two fields of their own sizes:
    // read them as one section of the same shape as the families'.
    if (answer_count > 0) {
      const auto at = get<std::uint64_t>(bytes, kAnswersAt + 8);
      if (at < kHeaderSize || at % 8 != 0 || at > bytes.size() ||
          answer_count > (bytes.size() - at) / 8) {
        return nullptr;
      }
      offsets = {reinterpret_cast<const std::uint64_t*>(bytes.data() + at), answer_count};
    } else if (get<std::uint64_t>(bytes, kAnswersAt + 8) != 0) {
      return nullptr;
    }
    for (std::uint64_t offset : offsets) {
      auto record = reader.CountryAt(static_cast<std::size_t>(offset));
      if (!record) return nullptr;
      trie->answers_.push_back(*record);
      trie->answer_offsets_.push_back(offset);
    }
    std::size_t field = kFamiliesAt;
    for (CountryTrie::FamilyView* family : {&trie->ipv4_, &trie->ipv6_}) {
      if (!section(bytes, field, family->top) || !section(bytes, field + 16, family->nodes) ||
          !section(bytes, field + 32, family->leaves)) {
        return nullptr;
      }
      field += 48;
    }
    if (!isSound(trie->ipv4_, 32, answer_count)) return nullptr;
    if (ip_version == 4
            ? !(trie->ipv6_.top.empty() && trie->ipv6_.nodes.empty() && trie->ipv6_.leaves.empty())
            : !isSound(trie->ipv6_, 128, answer_count)) {
      return nullptr;
    }
    trie->popcnt_ = popcnt;
    // The views point into the vector's buffer, which a move keeps.
    trie->file_ = std::move(file);
    return trie;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace marlowkest::mmdb
