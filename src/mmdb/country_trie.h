// A flat copy of the search tree for a run that answers very many queries:
// a multibit trie (a table of the first 16 bits, then nodes of 6 bits whose
// children and leaves are found by counting bits), whose leaves hold the
// number of a distinct country answer instead of a record. A query reads
// two to four cache lines where the tree walk reads one node per bit, and
// never the data section. A single lookup never builds it. It is built from
// the tree (Build) or read from the trie file that db-update keeps beside
// the database (mmdb/trie_file.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mmdb/ip_address.h"
#include "mmdb/reader.h"

namespace marlowkest::mmdb {

namespace detail {

// The number of bits set, without the POPCNT instruction.
[[gnu::always_inline]] inline unsigned CountBitsBaseline(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0full;
  return static_cast<unsigned>((x * 0x0101010101010101ull) >> 56);
}

}  // namespace detail

class CountryTrie {
 public:
  // What Find gives besides the number of an answer in answers().
  static constexpr std::uint8_t kNotFound = 0;  // the tree holds no record
  // The tree is to be asked: its walk or its record fails, the address is
  // one the trie leaves to it (an IPv6 alias of the IPv4 networks, an IPv6
  // address in an IPv4 tree), or there were more distinct answers than a
  // leaf can number.
  static constexpr std::uint8_t kAskTree = 255;

  // The trie of `reader`'s tree, or null when it cannot be had: the memory
  // for it is short, the reader answers no country query, the tree is so
  // tangled that the trie would outgrow kMaxBytes, or `cancel` became true
  // during the build (checked often, so that a run can end soon).
  // `popcnt` picks the queries that use the POPCNT instruction, which only
  // a processor that has it may run (HasPopcnt).
  static std::unique_ptr<const CountryTrie> Build(const Reader& reader,
                                                  const std::atomic<bool>& cancel, bool popcnt);

  // Whether this processor has the POPCNT instruction.
  static bool HasPopcnt();

  // The trie never takes more than this (a country database's takes some
  // 7 MiB), so that with the prefix tables, the build's scratch and a
  // run's buffers a filter keeps under 16 MB beside the database.
  static constexpr std::size_t kMaxBytes = 12u << 20;

  // The answer for `address`: kNotFound, kAskTree, or 1 + an index into
  // answers(). IPv4-mapped IPv6 addresses are answered as IPv4, as the
  // reader does. It only reads the trie: any number of threads may ask at
  // once.
  std::uint8_t Find(const IpAddress& address) const {
    return popcnt_ ? findWithPopcnt(address) : findBaseline(address);
  }

  // The records of the distinct answers, in the order of their numbers.
  // They view the database's bytes.
  const std::vector<CountryRecord>& answers() const { return answers_; }
  // Where each of them lies in the data section, in the same order: what a
  // trie file keeps of them.
  const std::vector<std::uint64_t>& answerOffsets() const { return answer_offsets_; }

  // The bytes the trie holds.
  std::size_t size() const;

  // One family's trie: a table of the first 16 bits, then nodes of 6 bits.
  struct Node {
    std::uint64_t children = 0;  // bit i: entry i is a node
    std::uint64_t runs = 0;  // bit i: entry i is a leaf whose answer differs from the leaf before
    std::uint32_t first_child = 0;
    std::uint32_t first_leaf = 0;
  };
  static_assert(sizeof(Node) == 24);
  struct FamilyView {
    // An entry for each first 16 bits (or none, for IPv6 in an IPv4 tree):
    // a node's index, or kLeaf | answer.
    std::span<const std::uint32_t> top;
    // A node's children lie side by side after it (first_child is larger
    // than the node's own index), its leaves side by side from first_leaf.
    std::span<const Node> nodes;
    std::span<const std::uint8_t> leaves;
  };
  static constexpr std::uint32_t kLeaf = 1u << 31;
  static constexpr std::size_t kTopEntries = std::size_t{1} << 16;
  static constexpr unsigned kTopBits = 16;
  static constexpr unsigned kStride = 6;

  const FamilyView& ipv4() const { return ipv4_; }
  const FamilyView& ipv6() const { return ipv6_; }

  // A family's tables as the builder fills them.
  struct Family {
    std::vector<std::uint32_t> top;
    std::vector<Node> nodes;
    std::vector<std::uint8_t> leaves;
  };

 private:
  // Reads a trie file into a trie (mmdb/trie_file.cpp).
  friend struct TrieFileAccess;

  std::uint8_t findWithPopcnt(const IpAddress& address) const;
  std::uint8_t findBaseline(const IpAddress& address) const;

  // What the views read: the builder's tables, or a trie file's bytes
  // (read, or mapped).
  Family built_ipv4_;
  Family built_ipv6_;
  std::vector<std::byte> file_;
  platform::MappedFile mapped_;
  FamilyView ipv4_;
  FamilyView ipv6_;
  std::vector<CountryRecord> answers_;
  std::vector<std::uint64_t> answer_offsets_;
  bool popcnt_ = false;
};

}  // namespace marlowkest::mmdb
