// A reader of MaxMind DB files (https://maxmind.github.io/MaxMind-DB/) that
// answers GeoIP2 country queries straight from the file's mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "mmdb/ip_address.h"
#include "mmdb/metadata.h"
#include "mmdb/prefix_tables.h"
#include "platform/mapped_file.h"

namespace marlowkest::mmdb {

// The three values of a GeoIP2 record that a country lookup reads. They view
// the database's bytes and stay valid while the Reader lives.
struct CountryRecord {
  std::string_view iso_code;        // "country" -> "iso_code"
  std::string_view name_en;         // "country" -> "names" -> "en"
  bool is_anonymous_proxy = false;  // "traits" -> "is_anonymous_proxy"
};

// What the records of a database type hold, from its database_type.
enum class Capability : std::uint8_t {
  kAnonymousIp = 1 << 0,
  kAsn = 1 << 1,
  kCity = 1 << 2,
  kConnectionType = 1 << 3,
  kCountry = 1 << 4,
  kDomain = 1 << 5,
  kEnterprise = 1 << 6,
  kIsp = 1 << 7,
};

// The queries (Country, Find, CountryAt) only read the mapping and the
// tables: any number of threads may ask at once, but none while
// BuildPrefixTables, Close or a move runs.
class Reader {
 public:
  // Opens, maps and checks the file at `path`: the metadata, the tree's
  // size, the record size and a known database type. Fails with the
  // mapping's error (MappedFile::Open), "error opening database: invalid
  // MaxMind DB file" when no metadata marker is found, the metadata's
  // decoding error, "the MaxMind DB contains invalid metadata" for a tree
  // that does not fit the file, "unknown record size: <n>", or "geoip2:
  // reader does not support the \"<type>\" database type".
  static Result<Reader> Open(const std::string& path);
  // The same checks on a file mapped already; the reader keeps the mapping.
  static Result<Reader> FromFile(platform::MappedFile file);
  // The same checks on bytes the caller keeps alive (and owns) while the
  // reader is used.
  static Result<Reader> FromBytes(std::span<const std::byte> bytes);

  // The country record of `address`; an address the tree holds no record for
  // gives an empty record. No address at all (a text that did not parse) is
  // an error, reported after the database type's own refusal.
  Result<CountryRecord> Country(const std::optional<IpAddress>& address) const;

  // Where the search tree leads for `address`: the data-section offset of
  // its record, or std::nullopt for an address the tree holds no record for.
  // Fails as Country does, without reading any record.
  Result<std::optional<std::size_t>> Find(const std::optional<IpAddress>& address) const;

  // The country record at an offset that Find gave; fails with the
  // decoder's text (Decoder::FaultError) for a record that does not decode.
  Result<CountryRecord> CountryAt(std::size_t offset) const;

  // Makes the following queries start below the top of the tree, from
  // tables of where the first 18 bits of an IPv4 address lead, and the
  // first 16 of an IPv6 address and, under each /16 holding networks, the
  // next 8. Building them takes a few milliseconds and at most 2.25 MiB
  // (1.35 MiB for a country database), which pays off over thousands of
  // queries; a single query goes without. (A larger IPv4 table no longer
  // fits a processor's second-level cache, and made queries slower.)
  // Without the memory for them it builds none, and queries give the same
  // answers from the top of the tree.
  void BuildPrefixTables();

  const Metadata& metadata() const { return state_.metadata; }

  // The search tree (empty once closed) and where IPv4 queries start in
  // it, for what is built from the tree.
  detail::SearchTree tree() const {
    const Database& database = state_.database;
    return {database.open ? database.tree : nullptr, database.open ? database.node_count : 0,
            database.record_size};
  }
  std::uint64_t ipv4Start() const { return state_.database.ipv4_start; }
  std::size_t dataSize() const { return state_.database.data.size(); }
  // All of the file's bytes (none once closed).
  std::span<const std::byte> fileBytes() const { return state_.database.bytes; }
  bool Has(Capability capability) const {
    return (state_.capabilities & static_cast<std::uint8_t>(capability)) != 0;
  }

  // Releases the mapping now (the destructor does it otherwise); queries
  // fail afterwards, metadata() stays. The reader checks the metadata's
  // languages and description but does not keep them.
  void Close();

  // A moved-from reader holds no database.
  Reader(Reader&& other) noexcept : state_(std::exchange(other.state_, State{})) {}
  Reader& operator=(Reader&& other) noexcept {
    state_ = std::exchange(other.state_, State{});
    return *this;
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() = default;

 private:
  // What queries read, which Close() drops.
  struct Database {
    platform::MappedFile file;  // empty when the caller keeps the bytes
    std::span<const std::byte> bytes;
    const std::uint8_t* tree = nullptr;
    std::uint64_t node_count = 0;
    unsigned record_size = 0;
    // Where IPv4 lookups start: node 0, or in an IPv6 tree the node reached
    // by 96 zero bits (or the record met earlier on that way).
    std::uint64_t ipv4_start = 0;
    // None until BuildPrefixTables; then queries read them through the
    // pointers, which are null where a table is absent.
    std::unique_ptr<const detail::PrefixTables> tables;
    const std::uint32_t* ipv4_table = nullptr;
    const std::uint32_t* ipv6_table = nullptr;
    const std::uint32_t* ipv6_next = nullptr;
    // The data section, which queries decode.
    std::span<const std::byte> data;
    bool open = false;
  };
  // All of a reader's state in one member, which a move takes whole.
  struct State {
    Metadata metadata;
    std::uint8_t capabilities = 0;
    Database database;
  };

  Reader() = default;
  Result<void> init(std::span<const std::byte> bytes);
  // Follows the address bits from `first_bit` up to `bit_count` from `node`
  // and gives the record reached (or the node where the bits ran out), for
  // this file's record size.
  std::uint64_t walk(const std::uint8_t* bits, unsigned first_bit, unsigned bit_count,
                     std::uint64_t node) const;
  template <unsigned kRecordBits>
  std::uint64_t walkAs(const std::uint8_t* bits, unsigned first_bit, unsigned bit_count,
                       std::uint64_t node) const;
  // Find and CountryAt, which Country makes one call of.
  Result<std::optional<std::size_t>> findRecord(const std::optional<IpAddress>& address) const;
  Result<CountryRecord> decodeCountry(std::size_t offset) const;

  State state_;
};

}  // namespace marlowkest::mmdb
