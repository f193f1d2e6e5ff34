#include "mmdb/country_trie.h"

#include <cpuid.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mmdb/tree.h"

namespace marlowkest::mmdb {
namespace {

using detail::readRecord;

// An IPv6 address as one number, for taking 6 bits at any offset.
__extension__ using Key128 = unsigned __int128;

constexpr unsigned kTopBits = CountryTrie::kTopBits;
constexpr unsigned kStride = CountryTrie::kStride;
constexpr std::size_t kStrideEntries = std::size_t{1} << kStride;
// Where a record lies past the tree: its value less the node count, less
// the separator between the tree and the data section.
constexpr std::uint64_t kSeparatorSize = 16;

// An entry of the builder's tables: a tree node below node_count, or a
// leaf with its answer.
constexpr std::uint64_t kLeafEntry = std::uint64_t{1} << 63;

std::uint64_t loadBigEndian64(const std::uint8_t* p) {
  std::uint64_t value;
  std::memcpy(&value, p, sizeof value);
  return __builtin_bswap64(value);
}

// The answers of the distinct records met, by their record value in the
// tree: open addressing, at most half full. A country database has a few
// thousand records and a few hundred distinct answers.
class AnswerNumbers {
 public:
  // The answer's number of the record value `record` (above node_count),
  // with `decode(record)` giving it the first time.
  template <class Decode>
  std::uint8_t Of(std::uint64_t record, Decode decode) {
    if (record == last_record_) return last_answer_;
    if (slots_.empty()) slots_.resize(kFirstSlots);
    std::size_t mask = slots_.size() - 1;
    std::size_t at = (record * 0x9e3779b97f4a7c15ull) >> 20 & mask;
    while (slots_[at].record != record && slots_[at].record != 0) at = (at + 1) & mask;
    if (slots_[at].record == 0) {
      slots_[at] = {record, decode(record)};
      if (++used_ * 2 > slots_.size()) grow();
      // The slot may have moved: look it up again through the cache.
      last_record_ = record;
      last_answer_ = find(record);
      return last_answer_;
    }
    last_record_ = record;
    last_answer_ = slots_[at].answer;
    return last_answer_;
  }

 private:
  static constexpr std::size_t kFirstSlots = 1 << 14;
  struct Slot {
    std::uint64_t record = 0;  // 0: empty (no record value is 0)
    std::uint8_t answer = 0;
  };

  std::uint8_t find(std::uint64_t record) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = (record * 0x9e3779b97f4a7c15ull) >> 20 & mask;
    while (slots_[at].record != record) at = (at + 1) & mask;
    return slots_[at].answer;
  }
  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const Slot& slot : old) {
      if (slot.record == 0) continue;
      std::size_t at = (slot.record * 0x9e3779b97f4a7c15ull) >> 20 & mask;
      while (slots_[at].record != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  std::uint64_t last_record_ = 0;
  std::uint8_t last_answer_ = 0;
};

class Builder {
 public:
  Builder(const Reader& reader, const std::atomic<bool>& cancel,
          std::vector<CountryRecord>& answers, std::vector<std::uint64_t>& offsets)
      : reader_(reader),
        tree_(reader.tree()),
        cancel_(cancel),
        answers_(answers),
        answer_offsets_(offsets) {
    // The answer of each offset in a small data section (a country
    // database's is some 100 KiB): one load per record the walk meets.
    if (reader.dataSize() <= kMaxDense) dense_.resize(reader.dataSize());
  }

  // Fills `family` with the trie of `key_bits`-bit addresses from `root`;
  // false when the build is to stop. `alias`, when not null, is a node
  // whose subtree is left to the tree (kAskTree) wherever it is met below
  // the top.
  bool BuildFamily(CountryTrie::Family& family, std::uint64_t root, unsigned key_bits,
                   std::uint64_t alias) {
    // Room for as many nodes as a tree whose paths do not meet can need
    // (one for each of its nodes, and the top's), up to the largest trie
    // allowed, so that a country database's nodes are never copied to a
    // larger array: only the pages used take memory.
    const std::size_t nodes = static_cast<std::size_t>(
        std::min<std::uint64_t>(CountryTrie::kMaxBytes / sizeof(CountryTrie::Node),
                                tree_.node_count + (std::size_t{1} << kTopBits)));
    family.nodes.reserve(nodes);
    family.leaves.reserve(std::min(CountryTrie::kMaxBytes / 4, 16 * nodes));
    if (cancel_.load(std::memory_order_relaxed)) return false;
    key_bits_ = key_bits;
    alias_ = alias;
    scratch_.resize(std::size_t{1} << kTopBits);
    expand(root, 0, kTopBits, scratch_.data());
    family.top.resize(scratch_.size());
    if (!reserve(family.top.size() * sizeof(std::uint32_t))) return false;
    // The top's nodes first, side by side, as their own block of children.
    std::size_t children = 0;
    for (std::uint64_t entry : scratch_) children += (entry & kLeafEntry) == 0;
    if (!reserveNodes(family, children)) return false;
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < scratch_.size(); ++i) {
      const std::uint64_t entry = scratch_[i];
      if ((entry & kLeafEntry) != 0) {
        family.top[i] = CountryTrie::kLeaf | static_cast<std::uint8_t>(entry);
      } else {
        family.top[i] = next++;
      }
    }
    // The scratch is overwritten by the nodes below: keep the top's nodes.
    // `pending` holds the tree node of each trie node, by its index.
    std::vector<std::uint32_t> pending;
    pending.reserve(children);
    for (std::uint64_t entry : scratch_) {
      if ((entry & kLeafEntry) == 0) pending.push_back(static_cast<std::uint32_t>(entry));
    }
    std::vector<std::uint64_t>().swap(scratch_);
    // The nodes level by level: each node's children go as one block after
    // all the nodes so far, so the blocks lie in the order of their parents
    // and each level after the one above it, as a reader of a trie file
    // checks in one pass (and the levels that every query reads lie
    // together).
    unsigned depth = kTopBits;
    std::size_t level_end = pending.size();
    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (i == level_end) {
        depth += kStride;
        level_end = pending.size();
      }
      if (!buildNode(family, static_cast<std::uint32_t>(i), pending[i], depth, pending)) {
        return false;
      }
    }
    return true;
  }

 private:
  // The leaf entry of a record value (at least node_count).
  std::uint64_t leafOf(std::uint64_t record) {
    if (record == tree_.node_count) return kLeafEntry | CountryTrie::kNotFound;
    if (!dense_.empty()) {
      // Any offset outside the data section fails to decode.
      const std::uint64_t offset = record - tree_.node_count - kSeparatorSize;
      if (record - tree_.node_count < kSeparatorSize || offset >= dense_.size()) {
        return kLeafEntry | CountryTrie::kAskTree;
      }
      std::uint8_t& known = dense_[offset];
      if (known == 0) known = decode(record);
      return kLeafEntry | known;
    }
    return kLeafEntry | numbers_.Of(record, [&](std::uint64_t value) { return decode(value); });
  }

  // The answer's number of a record that the tree leads to, decoded as the
  // reader's query would: any failure is left to the tree, which then
  // fails with its own text.
  std::uint8_t decode(std::uint64_t record) {
    const std::uint64_t offset = record - tree_.node_count - kSeparatorSize;
    if (record - tree_.node_count < kSeparatorSize) return CountryTrie::kAskTree;
    auto found = reader_.CountryAt(static_cast<std::size_t>(offset));
    if (!found) return CountryTrie::kAskTree;
    // An anonymous proxy answers the same whatever its country.
    std::string key(1, found->is_anonymous_proxy ? 'A' : 'C');
    if (!found->is_anonymous_proxy) {
      key.append(found->iso_code).push_back('\0');
      key.append(found->name_en);
    }
    if (auto known = distinct_.find(key); known != distinct_.end()) return known->second;
    if (answers_.size() + 1 >= CountryTrie::kAskTree) return CountryTrie::kAskTree;
    answers_.push_back(*found);
    answer_offsets_.push_back(offset);
    const auto number = static_cast<std::uint8_t>(answers_.size());
    distinct_.emplace(std::move(key), number);
    return number;
  }

  // Fills the 2^bits entries at `out` with where the next `bits` bits lead
  // from `node` at `depth`. Each node on the way is read once.
  void expand(std::uint64_t node, unsigned depth, unsigned bits, std::uint64_t* out) {
    switch (tree_.record_size) {
      case 24:
        return expandAs<24>(node, depth, bits, out);
      case 28:
        return expandAs<28>(node, depth, bits, out);
      default:
        return expandAs<32>(node, depth, bits, out);
    }
  }

  template <unsigned kRecordBits>
  void expandAs(std::uint64_t node, unsigned depth, unsigned bits, std::uint64_t* out) {
    std::uint64_t entry;
    if (node >= tree_.node_count) {
      entry = leafOf(node);
    } else if (depth == key_bits_ || (depth > 0 && node == alias_)) {
      // The walk ends on a node (the reader's "invalid node"), or in the
      // subtree left to the tree.
      entry = kLeafEntry | CountryTrie::kAskTree;
    } else if (bits == 0) {
      *out = node;
      return;
    } else {
      expandAs<kRecordBits>(readRecord<kRecordBits>(tree_.nodes, node, 0), depth + 1, bits - 1,
                            out);
      expandAs<kRecordBits>(readRecord<kRecordBits>(tree_.nodes, node, 1), depth + 1, bits - 1,
                            out + (std::size_t{1} << (bits - 1)));
      return;
    }
    std::fill_n(out, std::size_t{1} << bits, entry);
  }

  bool reserve(std::size_t bytes) {
    bytes_ += bytes;
    return bytes_ <= CountryTrie::kMaxBytes;
  }
  bool reserveNodes(CountryTrie::Family& family, std::size_t count) {
    if (!reserve(count * sizeof(CountryTrie::Node))) return false;
    family.nodes.resize(family.nodes.size() + count);
    return true;
  }

  // One node's entries as the walk of its 6 bits meets them, in order.
  struct Entries {
    std::uint64_t children = 0;
    std::uint64_t runs = 0;
    unsigned child_count = 0;
    int previous = -1;  // the answer of the leaf before
    std::uint64_t child_nodes[kStrideEntries];
    std::uint8_t leaves[kStrideEntries];
    unsigned leaf_count = 0;
  };

  // Adds where the next `bits` bits lead from `node` at `depth` to
  // `entries`, from entry `at` on. Each tree node on the way is read once,
  // and a record reached early is one leaf for all its entries.
  template <unsigned kRecordBits>
  void walkStride(std::uint64_t node, unsigned depth, unsigned bits, unsigned at,
                  Entries& entries) {
    std::uint8_t answer;
    if (node >= tree_.node_count) {
      answer = static_cast<std::uint8_t>(leafOf(node));
    } else if (depth == key_bits_ || (depth > 0 && node == alias_)) {
      answer = CountryTrie::kAskTree;
    } else if (bits == 0) {
      entries.children |= std::uint64_t{1} << at;
      entries.child_nodes[entries.child_count++] = node;
      return;
    } else {
      walkStride<kRecordBits>(readRecord<kRecordBits>(tree_.nodes, node, 0), depth + 1, bits - 1,
                              at, entries);
      walkStride<kRecordBits>(readRecord<kRecordBits>(tree_.nodes, node, 1), depth + 1, bits - 1,
                              at + (1u << (bits - 1)), entries);
      return;
    }
    if (answer != entries.previous) {
      entries.runs |= std::uint64_t{1} << at;
      entries.leaves[entries.leaf_count++] = answer;
      entries.previous = answer;
    }
  }

  // Fills node `index` with the next 6 bits from tree node `node` at
  // `depth`, and adds its children's tree nodes to `pending`.
  bool buildNode(CountryTrie::Family& family, std::uint32_t index, std::uint64_t node,
                 unsigned depth, std::vector<std::uint32_t>& pending) {
    if (cancel_.load(std::memory_order_relaxed)) return false;
    Entries entries;
    switch (tree_.record_size) {
      case 24:
        walkStride<24>(node, depth, kStride, 0, entries);
        break;
      case 28:
        walkStride<28>(node, depth, kStride, 0, entries);
        break;
      default:
        walkStride<32>(node, depth, kStride, 0, entries);
        break;
    }
    CountryTrie::Node built;
    built.children = entries.children;
    built.runs = entries.runs;
    built.first_child = static_cast<std::uint32_t>(family.nodes.size());
    built.first_leaf = static_cast<std::uint32_t>(family.leaves.size());
    if (!reserveNodes(family, entries.child_count) || !reserve(entries.leaf_count)) return false;
    family.leaves.insert(family.leaves.end(), entries.leaves, entries.leaves + entries.leaf_count);
    family.nodes[index] = built;
    for (unsigned i = 0; i < entries.child_count; ++i) {
      pending.push_back(static_cast<std::uint32_t>(entries.child_nodes[i]));
    }
    return true;
  }

  const Reader& reader_;
  const detail::SearchTree tree_;
  const std::atomic<bool>& cancel_;
  std::vector<CountryRecord>& answers_;
  std::vector<std::uint64_t>& answer_offsets_;
  AnswerNumbers numbers_;
  std::unordered_map<std::string, std::uint8_t> distinct_;
  static constexpr std::size_t kMaxDense = 1u << 20;
  std::vector<std::uint8_t> dense_;  // 0 for an offset not met yet
  std::vector<std::uint64_t> scratch_;
  unsigned key_bits_ = 0;
  std::uint64_t alias_ = 0;
  std::size_t bytes_ = 0;
};

// The answer under `top_entry` for the `kKeyBits`-bit key whose bits after
// the top are `next(offset)`, 6 at a time. A trie read from a file was
// checked whole when it was read, but its bytes stay the file's, which
// their owner could still change in place: so every walk stops at the
// key's end and every index is kept inside its table, and a changed file
// can give wrong answers but never make a query read outside the trie.
template <bool kPopcnt, unsigned kKeyBits, class Next>
[[gnu::always_inline]] inline std::uint8_t descend(const CountryTrie::FamilyView& family,
                                                   std::uint32_t entry, Next next) {
  if ((entry & CountryTrie::kLeaf) == 0 && (family.nodes.empty() || family.leaves.empty())) {
    return CountryTrie::kAskTree;
  }
  const std::size_t last_node = family.nodes.size() - 1;
  const std::size_t last_leaf = family.leaves.size() - 1;
  for (unsigned offset = kTopBits; (entry & CountryTrie::kLeaf) == 0; offset += kStride) {
    if (offset >= kKeyBits) return CountryTrie::kAskTree;
    const CountryTrie::Node& node = family.nodes[std::min<std::size_t>(entry, last_node)];
    const std::uint64_t bit = std::uint64_t{1} << next(offset);
    const std::uint64_t upto = bit | (bit - 1);
    if ((node.children & bit) == 0) {
      const std::uint64_t runs = node.runs & upto;
      const unsigned count = kPopcnt ? static_cast<unsigned>(__builtin_popcountll(runs))
                                     : detail::CountBitsBaseline(runs);
      return family
          .leaves[std::min<std::size_t>(std::size_t{node.first_leaf} + count - 1, last_leaf)];
    }
    const std::uint64_t children = node.children & upto;
    const unsigned count = kPopcnt ? static_cast<unsigned>(__builtin_popcountll(children))
                                   : detail::CountBitsBaseline(children);
    entry = node.first_child + count - 1;
  }
  return static_cast<std::uint8_t>(entry);
}

template <bool kPopcnt>
[[gnu::always_inline]] inline std::uint8_t findIn(const CountryTrie::FamilyView& ipv4,
                                                  const CountryTrie::FamilyView& ipv6,
                                                  const IpAddress& address) {
  const std::uint8_t* bytes = address.bytes.data();
  if (!address.v4) {
    const std::uint64_t high = loadBigEndian64(bytes);
    const std::uint64_t low = loadBigEndian64(bytes + 8);
    if (high == 0 && low >> 32 == 0xffff) {
      bytes += 12;
    } else {
      if (ipv6.top.empty()) return CountryTrie::kAskTree;
      const Key128 key = static_cast<Key128>(high) << 64 | low;
      return descend<kPopcnt, 128>(ipv6, ipv6.top[high >> 48], [key](unsigned offset) {
        return static_cast<unsigned>((key << offset) >> (128 - kStride));
      });
    }
  }
  const std::uint32_t key = detail::LoadBigEndian32(bytes);
  return descend<kPopcnt, 32>(ipv4, ipv4.top[key >> 16], [key](unsigned offset) {
    return static_cast<unsigned>((key << offset) >> (32 - kStride));
  });
}

}  // namespace

bool CountryTrie::HasPopcnt() {
  unsigned eax, ebx, ecx, edx;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_POPCNT) != 0;
}

std::unique_ptr<const CountryTrie> CountryTrie::Build(const Reader& reader,
                                                      const std::atomic<bool>& cancel,
                                                      bool popcnt) {
  const detail::SearchTree tree = reader.tree();
  if (tree.nodes == nullptr || !reader.Has(Capability::kCountry)) return nullptr;
  try {
    auto trie = std::make_unique<CountryTrie>();
    trie->popcnt_ = popcnt;
    Builder builder(reader, cancel, trie->answers_, trie->answer_offsets_);
    const bool ipv6 = reader.metadata().ip_version != 4;
    const std::uint64_t ipv4_start = reader.ipv4Start();
    if (!builder.BuildFamily(trie->built_ipv4_, ipv4_start, 32, tree.node_count)) return nullptr;
    if (ipv6 && !builder.BuildFamily(trie->built_ipv6_, 0, 128,
                                     ipv4_start < tree.node_count ? ipv4_start : tree.node_count)) {
      return nullptr;
    }
    trie->ipv4_ = {trie->built_ipv4_.top, trie->built_ipv4_.nodes, trie->built_ipv4_.leaves};
    trie->ipv6_ = {trie->built_ipv6_.top, trie->built_ipv6_.nodes, trie->built_ipv6_.leaves};
    return trie;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::size_t CountryTrie::size() const {
  std::size_t bytes = 0;
  for (const FamilyView* family : {&ipv4_, &ipv6_}) {
    bytes += family->top.size() * sizeof(std::uint32_t) + family->nodes.size() * sizeof(Node) +
             family->leaves.size();
  }
  return bytes;
}

__attribute__((target("popcnt"))) std::uint8_t CountryTrie::findWithPopcnt(
    const IpAddress& address) const {
  return findIn<true>(ipv4_, ipv6_, address);
}

std::uint8_t CountryTrie::findBaseline(const IpAddress& address) const {
  return findIn<false>(ipv4_, ipv6_, address);
}

}  // namespace marlowkest::mmdb
