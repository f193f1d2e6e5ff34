/*
 * Turns country rows into MMDB records and puts them in a search tree under their networks. Rows
 * go in by order, so where two networks overlap the later row wins.
 */
#include "support/country_database.h"

namespace marlowkest::testing {

MmdbValue CountryValue(const CountryRow& row) {
  std::vector<std::pair<MmdbValue, MmdbValue>> country = {{"iso_code", row.iso_code}};
  std::vector<std::pair<MmdbValue, MmdbValue>> names;
  for (const auto& [language, name] : row.other_names) names.emplace_back(language, name);
  if (!row.name.empty()) names.emplace_back("en", row.name);
  // A row without names gets no "names" key at all, rather than an empty map.
  if (!names.empty()) country.emplace_back("names", MmdbValue::Map(std::move(names)));
  std::vector<std::pair<MmdbValue, MmdbValue>> record = {
      {row.registered_only ? "registered_country" : "country", MmdbValue::Map(std::move(country))}};
  if (row.anonymous_proxy) {
    record.emplace_back("traits", MmdbValue::Map({{"is_anonymous_proxy", MmdbValue::Bool(true)}}));
  }
  return MmdbValue::Map(std::move(record));
}

MmdbValue CountryValue(std::string iso_code, std::string name) {
  return CountryValue({.network = "", .iso_code = std::move(iso_code), .name = std::move(name)});
}

std::string CountryDatabase(const std::vector<CountryRow>& rows, const CountryTree& tree) {
  MmdbWriter writer(tree.ip_version, tree.record_size, tree.database_type);
  for (const CountryRow& row : rows) writer.Insert(row.network, CountryValue(row));
  // The alias comes after the rows: inserting a covering network such as ::/64 later would
  // overwrite the path that leads to it.
  if (tree.ipv4_mapped) writer.AliasIpv4Mapped();
  return writer.Build();
}

}  // namespace marlowkest::testing
