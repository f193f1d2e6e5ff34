#include "mmdb/trie_file.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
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

// A section of the file of `count` items at `offset`, checked to lie
// inside the file, after the header, aligned for its items (an empty one
// at offset 0).
template <class T>
bool sectionAt(std::span<const std::byte> file, std::uint64_t offset, std::uint64_t count,
               std::span<const T>& out) {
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

// The section whose offset and count (both 8 bytes) the header holds at
// `field`.
template <class T>
bool section(std::span<const std::byte> file, std::size_t field, std::span<const T>& out) {
  return sectionAt(file, get<std::uint64_t>(file, field), get<std::uint64_t>(file, field + 8), out);
}

bool isAnswer(std::uint8_t number, std::size_t answers) {
  return number <= answers || number == CountryTrie::kAskTree;
}

// Whether every walk of `family` stays inside it and ends: each top entry
// and leaf names a known answer or a node; the nodes lie as the builder
// lays them out, level by level, each node's children one block after the
// blocks of the nodes before it, so that each node is reached exactly once,
// from the top or from a node before it (a walk only ever moves on to later
// nodes); each node's leaves lie inside the leaves and the first of its
// entries that is a leaf starts a run; and no node lies so deep that its
// next 6 bits would pass the address's end.
bool isSound(const CountryTrie::FamilyView& family, unsigned key_bits, std::size_t answers) {
  if (family.top.size() != CountryTrie::kTopEntries) return false;
  if (family.nodes.size() >= CountryTrie::kLeaf) return false;
  std::uint64_t next = 0;  // the node that the next reference must name
  for (std::uint32_t entry : family.top) {
    if ((entry & CountryTrie::kLeaf) != 0) {
      if ((entry & ~CountryTrie::kLeaf) > 0xff ||
          !isAnswer(static_cast<std::uint8_t>(entry), answers)) {
        return false;
      }
    } else if (entry != next++) {
      return false;
    }
  }
  for (std::uint8_t leaf : family.leaves) {
    if (!isAnswer(leaf, answers)) return false;
  }
  unsigned depth = CountryTrie::kTopBits;
  std::uint64_t level_end = next;
  for (std::size_t i = 0; i < family.nodes.size(); ++i) {
    if (i == next) return false;  // no node leads here
    if (i == level_end) {
      depth += CountryTrie::kStride;
      level_end = next;
    }
    const Node& node = family.nodes[i];
    if ((node.children & node.runs) != 0) return false;
    const std::uint64_t leaves = ~node.children;
    if (leaves != 0 && (node.runs & (leaves & -leaves)) == 0) return false;
    if (std::uint64_t{node.first_leaf} + detail::CountBitsBaseline(node.runs) >
        family.leaves.size()) {
      return false;
    }
    if (node.children == 0) continue;
    if (depth + CountryTrie::kStride >= key_bits || node.first_child != next) return false;
    next += detail::CountBitsBaseline(node.children);
  }
  return next == family.nodes.size();
}

// The checksums of files are taken in pieces of this size, which threads
// can share.
constexpr std::size_t kPiece = std::size_t{1} << 20;

std::size_t piecesOf(std::span<const std::byte> bytes) {
  return (bytes.size() + kPiece - 1) / kPiece;
}

void addPieceJobs(std::span<const std::byte> bytes, std::vector<std::uint64_t>& sums,
                  std::vector<std::function<void()>>& jobs) {
  for (std::size_t i = 0; i < sums.size(); ++i) {
    jobs.emplace_back([bytes, &sums, i] {
      sums[i] = Xxh64(bytes.subspan(i * kPiece, std::min(kPiece, bytes.size() - i * kPiece)));
    });
  }
}

std::uint64_t combinePieces(const std::vector<std::uint64_t>& sums) {
  return Xxh64(std::as_bytes(std::span(sums)));
}

}  // namespace

std::uint64_t FileChecksum(std::span<const std::byte> bytes) {
  std::vector<std::uint64_t> sums(piecesOf(bytes));
  std::vector<std::function<void()>> jobs;
  addPieceJobs(bytes, sums, jobs);
  RunInTurn(jobs);
  return combinePieces(sums);
}

std::uint64_t DatabaseChecksum(std::span<const std::byte> bytes) { return FileChecksum(bytes); }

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
  put<std::uint64_t>(file, kChecksumAt, FileChecksum(std::span(file).subspan(kChecksummedFrom)));
  return file;
}

// Sets what a trie read from a file holds.
struct TrieFileAccess {
  static std::unique_ptr<CountryTrie> read(std::span<const std::byte> bytes, const Reader& reader,
                                           const DatabaseIdentity& expected, bool checksum_database,
                                           bool popcnt, const RunJobs& run);
  static void keep(CountryTrie& trie, std::vector<std::byte> file) { trie.file_ = std::move(file); }
  static void keep(CountryTrie& trie, platform::MappedFile file) { trie.mapped_ = std::move(file); }
};

// The trie in `bytes` when it holds and was made from the database whose
// identity is `expected`; with `checksum_database`, the database's checksum
// is computed here (from `reader`'s bytes, in jobs beside the others)
// instead of taken from `expected`.
std::unique_ptr<CountryTrie> TrieFileAccess::read(std::span<const std::byte> bytes,
                                                  const Reader& reader,
                                                  const DatabaseIdentity& expected,
                                                  bool checksum_database, bool popcnt,
                                                  const RunJobs& run) {
  if (bytes.size() < kHeaderSize || bytes.size() > kMaxTrieFileSize ||
      std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0 ||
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
  DatabaseIdentity compared = expected;
  if (checksum_database) compared.checksum = made_from.checksum;  // compared below
  const unsigned ip_version = get<std::uint32_t>(bytes, kIdentityAt + 20);
  if (made_from != compared || ip_version != (reader.metadata().ip_version == 4 ? 4u : 6u) ||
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
    // The answers' count is a field of 4 bytes, read above.
    if (!sectionAt(bytes, get<std::uint64_t>(bytes, kAnswersAt + 8), answer_count, offsets)) {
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
    // The checks that read the whole file, and the database, as jobs.
    const std::span<const std::byte> checksummed = bytes.subspan(kChecksummedFrom);
    const std::span<const std::byte> database = reader.fileBytes();
    std::vector<std::uint64_t> file_pieces(piecesOf(checksummed));
    std::vector<std::uint64_t> database_pieces(checksum_database ? piecesOf(database) : 0);
    bool ipv4_sound = false;
    bool ipv6_sound = false;
    std::vector<std::function<void()>> jobs;
    addPieceJobs(checksummed, file_pieces, jobs);
    addPieceJobs(database, database_pieces, jobs);
    jobs.emplace_back([&] { ipv4_sound = isSound(trie->ipv4_, 32, answer_count); });
    jobs.emplace_back([&] {
      const CountryTrie::FamilyView& ipv6 = trie->ipv6_;
      ipv6_sound = ip_version == 4 ? ipv6.top.empty() && ipv6.nodes.empty() && ipv6.leaves.empty()
                                   : isSound(ipv6, 128, answer_count);
    });
    run(jobs);
    if (!ipv4_sound || !ipv6_sound ||
        combinePieces(file_pieces) != get<std::uint64_t>(bytes, kChecksumAt) ||
        (checksum_database && combinePieces(database_pieces) != made_from.checksum)) {
      return nullptr;
    }
    trie->popcnt_ = popcnt;
    return trie;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<const CountryTrie> TrieFromFile(std::vector<std::byte> file, const Reader& reader,
                                                const DatabaseIdentity& identity, bool popcnt) {
  // A lambda, not the function itself: a std::function that holds a
  // function pointer needs the pointer's type_info, which links the C++
  // runtime's table of every fundamental type's (and some 300 relocations
  // that each lookup's start then applies).
  auto trie =
      TrieFileAccess::read(file, reader, identity, false, popcnt,
                           [](std::span<const std::function<void()>> jobs) { RunInTurn(jobs); });
  // The views point into the vector's buffer, which a move keeps.
  if (trie) TrieFileAccess::keep(*trie, std::move(file));
  return trie;
}

std::unique_ptr<const CountryTrie> TrieFromFile(platform::MappedFile file, const Reader& reader,
                                                std::int64_t modified_seconds,
                                                std::uint32_t modified_nanoseconds, bool popcnt,
                                                const RunJobs& run) {
  const DatabaseIdentity expected{.size = reader.fileBytes().size(),
                                  .modified_seconds = modified_seconds,
                                  .modified_nanoseconds = modified_nanoseconds,
                                  .build_epoch = reader.metadata().build_epoch,
                                  .checksum = 0};
  auto trie = TrieFileAccess::read(file.bytes(), reader, expected, true, popcnt, run);
  if (trie) TrieFileAccess::keep(*trie, std::move(file));
  return trie;
}

}  // namespace marlowkest::mmdb
