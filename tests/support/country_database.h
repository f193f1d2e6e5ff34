// GeoLite2-Country databases for tests and fuzz seeds, from rows of
// networks and the country each one answers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/mmdb_writer.h"

namespace marlowkest::testing {

struct CountryRow {
  std::string network;   // "81.2.69.0/24", "2001:db8::/32"
  std::string iso_code;  // the country's code
  std::string name{};    // its English name; none when empty
  // The record's country is only its registered country.
  bool registered_only = false;
  bool anonymous_proxy = false;
  // Names in other languages, in this order before the English one.
  std::vector<std::pair<std::string, std::string>> other_names{};
};

// The record of `row`: {"country": {"iso_code", "names"}} (or
// "registered_country"), with {"traits": {"is_anonymous_proxy": true}}.
MmdbValue CountryValue(const CountryRow& row);
// The record of a country by its code and English name.
MmdbValue CountryValue(std::string iso_code, std::string name);

struct CountryTree {
  int ip_version = 6;
  int record_size = 24;
  std::string database_type = "GeoLite2-Country";
  // ::ffff:0:0/96 leads to the IPv4 networks, as in MaxMind's databases.
  bool ipv4_mapped = false;
};

// A database of `rows`, inserted in order.
std::string CountryDatabase(const std::vector<CountryRow>& rows, const CountryTree& tree = {});

}  // namespace marlowkest::testing
