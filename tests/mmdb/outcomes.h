// What the reader's tests compare: the outcome of opening or querying a
// database in one line of text, so that a table of cases can state it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "mmdb/ip_address.h"
#include "mmdb/reader.h"
#include "support/mmdb_writer.h"

namespace marlowkest::mmdb {

inline std::span<const std::byte> asBytes(const std::string& file) {
  return std::as_bytes(std::span(file.data(), file.size()));
}

// The outcome of opening `file` from memory: "ok" or the error text.
inline std::string openOutcome(const std::string& file) {
  auto reader = Reader::FromBytes(asBytes(file));
  return reader ? "ok" : reader.error().message;
}

// A query's outcome in one line: "code|name", "code|name|proxy", or the
// error text after "error: ".
inline std::string describe(const Result<CountryRecord>& record) {
  if (!record) return "error: " + record.error().message;
  std::string out = std::string(record->iso_code) + "|" + std::string(record->name_en);
  if (record->is_anonymous_proxy) out += "|proxy";
  return out;
}

// With `tables`, through the prefix tables of a reader for many queries.
inline std::string query(const std::string& file, std::string_view address, bool tables = false) {
  auto reader = Reader::FromBytes(asBytes(file));
  if (!reader) return "open error: " + reader.error().message;
  if (tables) reader->BuildPrefixTables();
  return describe(reader->Country(ParseIpAddress(address)));
}

// An IPv4 database whose only network, 1.2.3.0/24, holds `record`.
inline std::string databaseWith(const testing::MmdbValue& record, int record_size = 28) {
  testing::MmdbWriter writer(4, record_size);
  writer.Insert("1.2.3.0/24", record);
  return writer.Build();
}

}  // namespace marlowkest::mmdb
