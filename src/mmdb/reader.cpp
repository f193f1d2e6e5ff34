/*
 * Opens a MaxMind DB image, checks its layout and answers country queries from its bytes. Open,
 * FromFile and FromBytes all end in init, which finds the metadata at the end of the file, then
 * places the search tree at offset 0 and the data section between the two. A query takes two
 * steps: findRecord walks the address bits through the tree to a data offset, and decodeCountry
 * reads the record there. Both use state_.database, which init fills, BuildPrefixTables may extend
 * with shortcuts into the tree, and Close resets.
 */
#include "mmdb/reader.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/quote.h"
#include "mmdb/decoder.h"
#include "mmdb/tree.h"

namespace marlowkest::mmdb {

using detail::Control;
using detail::Decoder;
using detail::kIpv4PrefixBits;
using detail::kIpv6NextBits;
using detail::kIpv6PrefixBits;
using detail::prefixOf;
using detail::readRecord;

namespace {

constexpr std::string_view kMetadataMarker = "\xab\xcd\xefMaxMind.com";
// The gap between the tree's end and the data section. init skips it to find the data, and
// findRecord subtracts it because record values count it too.
constexpr std::size_t kSeparatorSize = 16;

// The eight Capability values use up all eight bits of the set, so a ninth would need a wider type
// here, in DatabaseType and in State.
constexpr std::uint8_t bits(std::initializer_list<Capability> capabilities) {
  std::uint8_t set = 0;
  for (Capability c : capabilities) set |= static_cast<std::uint8_t>(c);
  return set;
}

struct DatabaseType {
  std::string_view name;
  std::uint8_t capabilities;
};

constexpr std::uint8_t kCityCountry = bits({Capability::kCity, Capability::kCountry});
constexpr std::uint8_t kEnterprise =
    bits({Capability::kEnterprise, Capability::kCity, Capability::kCountry});

// Names must match in full. The array size has to equal the number of rows: a surplus element
// would have an empty name, which a file without a database_type would match.
constexpr std::array<DatabaseType, 22> kDatabaseTypes{{
    {"GeoLite2-Country", kCityCountry},
    {"GeoIP2-Country", kCityCountry},
    {"GeoLite2-City", kCityCountry},
    {"GeoIP2-City", kCityCountry},
    {"GeoIP2-City-Africa", kCityCountry},
    {"GeoIP2-City-Asia-Pacific", kCityCountry},
    {"GeoIP2-City-Europe", kCityCountry},
    {"GeoIP2-City-North-America", kCityCountry},
    {"GeoIP2-City-South-America", kCityCountry},
    {"GeoIP2-Precision-City", kCityCountry},
    {"DBIP-City", kCityCountry},
    {"DBIP-City-Lite", kCityCountry},
    {"DBIP-Country", kCityCountry},
    {"DBIP-Country-Lite", kCityCountry},
    {"GeoIP2-Enterprise", kEnterprise},
    {"DBIP-Location-ISP (compat=Enterprise)", kEnterprise},
    {"GeoIP2-ISP", bits({Capability::kIsp, Capability::kAsn})},
    {"GeoIP2-Precision-ISP", bits({Capability::kIsp, Capability::kAsn})},
    {"GeoLite2-ASN", bits({Capability::kAsn})},
    {"GeoIP2-Anonymous-IP", bits({Capability::kAnonymousIp})},
    {"GeoIP2-Connection-Type", bits({Capability::kConnectionType})},
    {"GeoIP2-Domain", bits({Capability::kDomain})},
}};

// The metadata section, its marker included, is at most this long.
constexpr std::size_t kMaxMetadataSize = std::size_t{128} * 1024;

// Start of the metadata marker's last occurrence, or npos. Only the last
// kMaxMetadataSize bytes can hold a valid one, so nothing before them is
// read: a huge file without a marker fails at once instead of being read
// whole. Scanning backwards finds the marker of a real file at once.
std::size_t findLastMarker(std::span<const std::byte> bytes) {
  const std::size_t window = std::min(bytes.size(), kMaxMetadataSize);
  // For a file of 1 MiB the window is 131072 bytes and 917504 are skipped. Offsets found below are
  // relative to the window, so the skipped count is added back on return.
  const std::size_t skipped = bytes.size() - window;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data()) + skipped;
  // Must come before the limit is computed, since the unsigned subtraction there would wrap for a
  // window shorter than the marker.
  if (window < kMetadataMarker.size()) return std::string_view::npos;
  std::size_t limit = window - kMetadataMarker.size() + 1;  // candidates: [0, limit)
  while (limit > 0) {
    const void* hit = memrchr(data, kMetadataMarker[0], limit);
    if (hit == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - data);
    // Stays inside the window because a hit lies below limit, which leaves room for a whole marker
    // after it. On a mismatch at 20, the 14-byte marker gives a new limit of 7, so the next
    // candidate starts at 6 or earlier and ends before byte 20.
    if (memcmp(data + at, kMetadataMarker.data(), kMetadataMarker.size()) == 0) {
      return skipped + at;
    }
    // The marker's first byte occurs in it only once, so no occurrence can
    // overlap this byte: the next candidate starts a whole marker earlier.
    // (A file full of that byte is no slower than any other.)
    limit = at >= kMetadataMarker.size() - 1 ? at - (kMetadataMarker.size() - 1) : 0;
  }
  return std::string_view::npos;
}

}  // namespace

Result<Reader> Reader::Open(const std::string& path) {
  auto file = platform::MappedFile::Open(path.c_str());
  if (!file) return std::unexpected(std::move(file.error()));
  return FromFile(std::move(*file));
}

Result<Reader> Reader::FromFile(platform::MappedFile file) {
  Reader reader;
  // The file is moved into the reader first, so that the span given to init comes from the mapping
  // the reader owns.
  reader.state_.database.file = std::move(file);
  if (auto ok = reader.init(reader.state_.database.file.bytes()); !ok)
    return std::unexpected(std::move(ok.error()));
  return reader;
}

Result<Reader> Reader::FromBytes(std::span<const std::byte> bytes) {
  Reader reader;
  if (auto ok = reader.init(bytes); !ok) return std::unexpected(std::move(ok.error()));
  return reader;
}

// Every check runs before state_ is written, and the walk for ipv4_start comes last because it
// reads the tree, node count and record size from state_.database.
Result<void> Reader::init(std::span<const std::byte> bytes) {
  const std::size_t marker = findLastMarker(bytes);
  if (marker == std::string_view::npos) {
    return Fail("error opening database: invalid MaxMind DB file");
  }
  auto metadata =
      DecodeMetadata(bytes.subspan(marker + kMetadataMarker.size()), MetadataLists::kCheckOnly);
  if (!metadata) return std::unexpected(std::move(metadata.error()));

  // Both factors come from the file: a product that does not fit is as
  // invalid as one that runs past the marker.
  const std::uint64_t node_count = metadata->node_count;
  const std::uint64_t record_size = metadata->record_size;
  // Dividing tests for overflow without causing it. A record size of zero is let through to avoid
  // dividing by zero, and is refused by the record size check below.
  if (record_size != 0 && node_count > UINT64_MAX / record_size) {
    return Fail("the MaxMind DB contains invalid metadata");
  }
  // A node is two records of record_size bits, so it takes record_size / 4 bytes: 6, 7 or 8 for
  // 24, 28 or 32 bits. 1000 nodes of 28-bit records take 7000 bytes.
  const std::uint64_t tree_size = node_count * record_size / 4;
  // The first comparison keeps the subtraction in the second from wrapping. Together they
  // guarantee that data_start below does not pass the marker.
  if (tree_size > marker || marker - tree_size < kSeparatorSize) {
    return Fail("the MaxMind DB contains invalid metadata");
  }
  // walk and the table builder treat any size other than 24 and 28 as 32, so they depend on this
  // check.
  if (record_size != 24 && record_size != 28 && record_size != 32) {
    return Fail("unknown record size: " + std::to_string(record_size));
  }
  const DatabaseType* type = nullptr;
  for (const DatabaseType& known : kDatabaseTypes) {
    if (known.name == metadata->database_type) type = &known;
  }
  if (type == nullptr) {
    return Fail("geoip2: reader does not support the \"" + EscapeControls(metadata->database_type) +
                "\" database type");
  }

  state_.metadata = std::move(*metadata);
  // The known name, not the file's bytes, so that metadata() outlives the
  // mapping.
  state_.metadata.database_type = type->name;
  state_.capabilities = type->capabilities;
  Database& database = state_.database;
  database.bytes = bytes;
  database.tree = reinterpret_cast<const std::uint8_t*>(bytes.data());
  database.node_count = node_count;
  database.record_size = static_cast<unsigned>(record_size);
  const std::size_t data_start = static_cast<std::size_t>(tree_size) + kSeparatorSize;
  database.data = bytes.subspan(data_start, marker - data_start);
  database.open = true;

  // In an IPv6 tree the IPv4 addresses lie under 96 zero bits, walked once here instead of in each
  // query. If that walk meets a record early, ipv4_start is at least node_count and IPv4 walks
  // return it unchanged.
  database.ipv4_start = 0;
  if (state_.metadata.ip_version == 6) {
    static constexpr std::uint8_t kZeros[12] = {};
    database.ipv4_start = walk(kZeros, 0, 96, 0);
  }
  return {};
}

// Replacing the whole Database also clears the table pointers along with the tables they point
// into. The capabilities stay, so a query on a closed reader is still refused for its database
// type first.
void Reader::Close() { state_.database = Database{}; }

void Reader::BuildPrefixTables() {
  Database& database = state_.database;
  // A second call keeps the existing tables, and a closed reader has no tree to build from.
  if (!database.open || database.tables) return;
  auto tables =
      detail::BuildPrefixTables({database.tree, database.node_count, database.record_size},
                                database.ipv4_start, state_.metadata.ip_version != 4);
  if (!tables) return;
  // These point into the vectors' heap storage, which stays in place when the owning unique_ptr is
  // moved, here or with the whole reader.
  database.ipv4_table = tables->ipv4.data();
  if (!tables->ipv6.empty()) database.ipv6_table = tables->ipv6.data();
  if (!tables->ipv6_next.empty()) database.ipv6_next = tables->ipv6_next.data();
  database.tables = std::move(tables);
}

// The record size is a template argument, so that the loop does not choose a record layout at
// every bit.
template <unsigned kRecordBits>
std::uint64_t Reader::walkAs(const std::uint8_t* bits, unsigned first_bit, unsigned bit_count,
                             std::uint64_t node) const {
  const std::uint8_t* const tree = state_.database.tree;
  const std::uint64_t node_count = state_.database.node_count;
  // A value of node_count or more is a record, not a node, and ends the walk. A start value that
  // is already a record therefore comes back untouched, which the callers with table entries rely
  // on.
  for (unsigned i = first_bit; i < bit_count && node < node_count; ++i) {
    // Bits are numbered from the most significant of the first byte: bit 10 is in byte 1, shifted
    // down by 5.
    const unsigned bit = (bits[i >> 3] >> (7 - (i & 7))) & 1u;
    node = readRecord<kRecordBits>(tree, node, bit);
  }
  return node;
}

std::uint64_t Reader::walk(const std::uint8_t* bits, unsigned first_bit, unsigned bit_count,
                           std::uint64_t node) const {
  switch (state_.database.record_size) {
    case 24:
      return walkAs<24>(bits, first_bit, bit_count, node);
    case 28:
      return walkAs<28>(bits, first_bit, bit_count, node);
    default:
      return walkAs<32>(bits, first_bit, bit_count, node);
  }
}

[[gnu::always_inline]] inline Result<std::optional<std::size_t>> Reader::findRecord(
    const std::optional<IpAddress>& address) const {
  const Metadata& metadata = state_.metadata;
  const Database& database = state_.database;
  if (!Has(Capability::kCountry)) {
    return Fail("geoip2: the Country method does not support the " +
                std::string(metadata.database_type) + " database");
  }
  if (!database.open) return Fail("cannot call Lookup on a closed database");
  if (!address) return Fail("IP passed to Lookup cannot be nil");

  const std::uint8_t* bits = address->bytes.data();
  bool v4 = address->v4;
  if (!v4) {
    static constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(bits, kMappedPrefix, sizeof kMappedPrefix) == 0) {
      bits += sizeof kMappedPrefix;
      v4 = true;
    } else if (metadata.ip_version == 4) {
      return Fail("error looking up '" + FormatIpAddress(*address) +
                  "': you attempted to look up an IPv6 address in an IPv4-only database");
    }
  }
  std::uint64_t node;
  if (v4) {
    // The table has already consumed the first kIpv4PrefixBits bits, so the walk resumes at that
    // bit from the entry. Without the table it begins at bit 0 from ipv4_start.
    node =
        database.ipv4_table == nullptr
            ? walk(bits, 0, 32, database.ipv4_start)
            : walk(bits, kIpv4PrefixBits, 32, database.ipv4_table[prefixOf(bits, kIpv4PrefixBits)]);
  } else if (database.ipv6_table == nullptr) {
    node = walk(bits, 0, 128, 0);
  } else {
    // Holds the bits for both table levels. For 2001:db8:: it is 0x20010d: 0x2001 selects the
    // entry in the first table and 0x0d the slot in the next.
    const std::uint32_t prefix = prefixOf(bits, kIpv6PrefixBits + kIpv6NextBits);
    const std::uint64_t entry = database.ipv6_table[prefix >> kIpv6NextBits];
    if (entry >= database.node_count) {
      node = entry;
    } else if (database.ipv6_next == nullptr) {
      // Without second-level tables, an entry below node_count is still a node number and can be
      // walked from directly.
      node = walk(bits, kIpv6PrefixBits, 128, entry);
    } else {
      // Here the entry is a table number instead, each table having 1 << kIpv6NextBits slots.
      // Table 3 with low bits 0x0d gives slot 3 * 256 + 13 = 781.
      const std::size_t next = entry << kIpv6NextBits | (prefix & ((1u << kIpv6NextBits) - 1));
      node = walk(bits, kIpv6PrefixBits + kIpv6NextBits, 128, database.ipv6_next[next]);
    }
  }
  // A record equal to node_count marks an address without data. A smaller value means that the
  // address bits ran out while still on a node, so no record was reached.
  if (node == database.node_count) return std::nullopt;
  if (node < database.node_count) return Fail("invalid node in search tree");
  // Record values node_count + 1 .. node_count + 15 wrap around to huge
  // offsets and fail here too.
  const std::uint64_t offset = node - database.node_count - kSeparatorSize;
  // With 1000 nodes, the record value 1016 is data offset 0, while 1005 wraps to 2^64 - 11 and is
  // refused.
  if (offset >= database.bytes.size()) return Fail("the MaxMind DB file's search tree is corrupt");
  return static_cast<std::size_t>(offset);
}

// Decodes only the record's three paths; everything else is skipped
// without being built, so a query allocates nothing.
[[gnu::always_inline]] inline Result<CountryRecord> Reader::decodeCountry(
    std::size_t offset) const {
  const Decoder data(state_.database.data);  // local, so the compiler can keep it in registers
  CountryRecord record;
  // Each callback returns the decoder's Control for the value it read or skipped, and the nested
  // maps pass theirs outwards, so one test of `end` covers all levels. Keys that are absent leave
  // their fields empty or false. The number given to Skip rises with the nesting, from 1 for the
  // record's own values to 3 inside "names".
  const Control end = data.ForEachEntry(offset, [&](std::string_view key, std::size_t at) {
    if (key == "country") {
      return data.ForEachEntry(at, [&](std::string_view country_key, std::size_t country_at) {
        if (country_key == "iso_code") return data.ReadString(country_at, record.iso_code);
        if (country_key == "names") {
          return data.ForEachEntry(country_at, [&](std::string_view language, std::size_t name_at) {
            if (language == "en") return data.ReadString(name_at, record.name_en);
            return data.Skip(name_at, 3);
          });
        }
        return data.Skip(country_at, 2);
      });
    }
    if (key == "traits") {
      return data.ForEachEntry(at, [&](std::string_view trait, std::size_t trait_at) {
        if (trait == "is_anonymous_proxy")
          return data.ReadBool(trait_at, record.is_anonymous_proxy);
        return data.Skip(trait_at, 2);
      });
    }
    return data.Skip(at, 1);
  });
  if (!end.ok()) [[unlikely]]
    return std::unexpected(data.FaultError(end));
  return record;
}

Result<std::optional<std::size_t>> Reader::Find(const std::optional<IpAddress>& address) const {
  return findRecord(address);
}

Result<CountryRecord> Reader::CountryAt(std::size_t offset) const { return decodeCountry(offset); }

// One call, so that a single lookup's stack is no deeper than one query
// needs.
Result<CountryRecord> Reader::Country(const std::optional<IpAddress>& address) const {
  // Three outcomes are kept apart: an error, a successful lookup without a record, which gives an
  // empty CountryRecord, and an offset to decode.
  auto found = findRecord(address);
  if (!found) return std::unexpected(std::move(found.error()));
  const std::optional<std::size_t>& record = *found;
  if (!record) return CountryRecord{};
  return decodeCountry(*record);
}

}  // namespace marlowkest::mmdb
