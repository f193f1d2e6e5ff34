// The prefix tables of a reader that answers many queries. Apart from the
// rest of the reader, because a single lookup never builds them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "mmdb/reader.h"
#include "mmdb/tree.h"

namespace marlowkest::mmdb {

using detail::kIpv4PrefixBits;
using detail::kIpv6NextBits;
using detail::kIpv6PrefixBits;
using detail::kMaxIpv6NextTables;
using detail::readRecord;

template <unsigned kRecordBits>
void Reader::fillPrefixes(std::uint32_t* table, unsigned prefix_bits, std::uint64_t node) const {
  // Each node on the way is read once (the recursion is as deep as the
  // prefix is long); a record reached early covers all its prefixes.
  if (prefix_bits == 0 || node >= state_.database.node_count) {
    std::fill_n(table, std::size_t{1} << prefix_bits, static_cast<std::uint32_t>(node));
    return;
  }
  const std::uint8_t* const tree = state_.database.tree;
  fillPrefixes<kRecordBits>(table, prefix_bits - 1, readRecord<kRecordBits>(tree, node, 0));
  fillPrefixes<kRecordBits>(table + (std::size_t{1} << (prefix_bits - 1)), prefix_bits - 1,
                            readRecord<kRecordBits>(tree, node, 1));
}

void Reader::fillTable(std::uint32_t* table, unsigned prefix_bits, std::uint64_t node) const {
  switch (state_.database.record_size) {
    case 24:
      return fillPrefixes<24>(table, prefix_bits, node);
    case 28:
      return fillPrefixes<28>(table, prefix_bits, node);
    default:
      return fillPrefixes<32>(table, prefix_bits, node);
  }
}

void Reader::BuildPrefixTables() {
  Database& database = state_.database;
  if (!database.open || database.tables) return;
  // The tables only make queries faster: without the memory for them, the
  // queries walk the tree from its top as a single lookup does, with the
  // same answers.
  std::unique_ptr<PrefixTables> tables;
  try {
    tables = std::make_unique<PrefixTables>();
    tables->ipv4.resize(std::size_t{1} << kIpv4PrefixBits);
    fillTable(tables->ipv4.data(), kIpv4PrefixBits, database.ipv4_start);
    if (state_.metadata.ip_version != 4) {
      tables->ipv6.resize(std::size_t{1} << kIpv6PrefixBits);
      fillTable(tables->ipv6.data(), kIpv6PrefixBits, 0);
      addIpv6Next(*tables);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  database.ipv4_table = tables->ipv4.data();
  if (!tables->ipv6.empty()) database.ipv6_table = tables->ipv6.data();
  if (!tables->ipv6_next.empty()) database.ipv6_next = tables->ipv6_next.data();
  database.tables = std::move(tables);
}

void Reader::addIpv6Next(PrefixTables& tables) const {
  // Each /16 that leads to a node gets a table of the next bits, and its
  // entry the number of that table instead of the node: entries below
  // node_count are tables, the others records as before. That needs fewer
  // tables than nodes, which a tree whose paths meet need not have.
  const std::uint64_t node_count = state_.database.node_count;
  const auto nodes = static_cast<std::uint64_t>(
      std::ranges::count_if(tables.ipv6, [&](std::uint32_t entry) { return entry < node_count; }));
  if (nodes > kMaxIpv6NextTables || nodes > node_count) return;
  for (std::uint32_t& entry : tables.ipv6) {
    if (entry >= node_count) continue;
    const std::size_t table = tables.ipv6_next.size() >> kIpv6NextBits;
    tables.ipv6_next.resize(tables.ipv6_next.size() + (std::size_t{1} << kIpv6NextBits));
    fillTable(tables.ipv6_next.data() + (table << kIpv6NextBits), kIpv6NextBits, entry);
    entry = static_cast<std::uint32_t>(table);
  }
}

}  // namespace marlowkest::mmdb
