// A flat copy of the search tree for a run that answers very many queries:
// a multibit trie (a table of the first 16 bits, then nodes of 6 bits whose
// children and leaves are found by counting bits), whose leaves hold the
// number of a distinct country answer instead of a record. A query reads
// two to four cache lines where the tree walk reads one node per bit, and
// never the data section. A single lookup never builds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "mmdb/ip_address.h"
#include "mmdb/reader.h"

namespace marlowkest::mmdb {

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
  // reader does.
  std::uint8_t Find(const IpAddress& address) const {
    return popcnt_ ? findWithPopcnt(address) : findBaseline(address);
  }

  // The records of the distinct answers, in the order of their numbers.
  // They view the database's bytes.
  const std::vector<CountryRecord>& answers() const { return answers_; }

  // The bytes the trie holds.
  std::size_t size() const;

  // One family's trie, public for the builder.
  struct Node {
    std::uint64_t children = 0;  // bit i: entry i is a node
    std::uint64_t runs = 0;  // bit i: entry i is a leaf whose answer differs from the leaf before
    std::uint32_t first_child = 0;
    std::uint32_t first_leaf = 0;
  };
  struct Family {
    // An entry for each first 16 bits: a node's index, or kLeaf | answer.
    std::vector<std::uint32_t> top;
    std::vector<Node> nodes;
    std::vector<std::uint8_t> leaves;
  };
  static constexpr std::uint32_t kLeaf = 1u << 31;

 private:
  std::uint8_t findWithPopcnt(const IpAddress& address) const;
  std::uint8_t findBaseline(const IpAddress& address) const;

  Family ipv4_;
  Family ipv6_;  // empty in an IPv4 tree
  std::vector<CountryRecord> answers_;
  bool popcnt_ = false;
};

}  // namespace marlowkest::mmdb
