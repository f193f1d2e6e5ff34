#include "mmdb/prefix_tables.h"

#include <algorithm>
#include <cstddef>
#include <new>

#include "mmdb/tree.h"

namespace marlowkest::mmdb::detail {
namespace {

class Builder {
 public:
  explicit Builder(const SearchTree& tree) : tree_(tree) {}

  // Fills `table` (2^prefix_bits entries) with where each prefix leads from
  // `node`.
  void FillTable(std::uint32_t* table, unsigned prefix_bits, std::uint64_t node) const {
    switch (tree_.record_size) {
      case 24:
        return fillPrefixes<24>(table, prefix_bits, node);
      case 28:
        return fillPrefixes<28>(table, prefix_bits, node);
      default:
        return fillPrefixes<32>(table, prefix_bits, node);
    }
  }

  void AddIpv6Next(PrefixTables& tables) const {
    // Each /16 that leads to a node gets a table of the next bits, and its
    // entry the number of that table instead of the node: entries below
    // node_count are tables, the others records as before. That needs fewer
    // tables than nodes, which a tree whose paths meet need not have.
    const std::uint64_t node_count = tree_.node_count;
    const auto nodes = static_cast<std::uint64_t>(std::ranges::count_if(
        tables.ipv6, [&](std::uint32_t entry) { return entry < node_count; }));
    if (nodes > kMaxIpv6NextTables || nodes > node_count) return;
    for (std::uint32_t& entry : tables.ipv6) {
      if (entry >= node_count) continue;
      const std::size_t table = tables.ipv6_next.size() >> kIpv6NextBits;
      tables.ipv6_next.resize(tables.ipv6_next.size() + (std::size_t{1} << kIpv6NextBits));
      FillTable(tables.ipv6_next.data() + (table << kIpv6NextBits), kIpv6NextBits, entry);
      entry = static_cast<std::uint32_t>(table);
    }
  }

 private:
  template <unsigned kRecordBits>
  void fillPrefixes(std::uint32_t* table, unsigned prefix_bits, std::uint64_t node) const {
    // Each node on the way is read once (the recursion is as deep as the
    // prefix is long); a record reached early covers all its prefixes.
    if (prefix_bits == 0 || node >= tree_.node_count) {
      std::fill_n(table, std::size_t{1} << prefix_bits, static_cast<std::uint32_t>(node));
      return;
    }
    const std::uint8_t* const nodes = tree_.nodes;
    fillPrefixes<kRecordBits>(table, prefix_bits - 1, readRecord<kRecordBits>(nodes, node, 0));
    fillPrefixes<kRecordBits>(table + (std::size_t{1} << (prefix_bits - 1)), prefix_bits - 1,
                              readRecord<kRecordBits>(nodes, node, 1));
  }

  const SearchTree& tree_;
};

}  // namespace

std::unique_ptr<const PrefixTables> BuildPrefixTables(const SearchTree& tree,
                                                      std::uint64_t ipv4_start, bool with_ipv6) {
  // The tables only make queries faster: without the memory for them, the
  // queries walk the tree from its top as a single lookup does, with the
  // same answers.
  const Builder builder(tree);
  try {
    auto tables = std::make_unique<PrefixTables>();
    tables->ipv4.resize(std::size_t{1} << kIpv4PrefixBits);
    builder.FillTable(tables->ipv4.data(), kIpv4PrefixBits, ipv4_start);
    if (with_ipv6) {
      tables->ipv6.resize(std::size_t{1} << kIpv6PrefixBits);
      builder.FillTable(tables->ipv6.data(), kIpv6PrefixBits, 0);
      builder.AddIpv6Next(*tables);
    }
    return tables;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace marlowkest::mmdb::detail
