// Writes the seed corpus of trie_file_fuzz into the directory given: small
// databases of both IP versions and each record size, each with no change
// and with a few changes to its trie file.
#include <cstdint>
#include <string>

#include "corpus.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"

namespace {

using marlowkest::testing::CountryValue;
using marlowkest::testing::MmdbWriter;

std::string lengthOf(std::uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); }

std::string database(int ip_version, int record_size) {
  MmdbWriter writer(ip_version, record_size);
  writer.Insert("1.0.0.0/8", CountryValue("US", "United States"));
  writer.Insert("1.2.0.0/16", CountryValue("DE", "Germany"));
  writer.Insert("1.2.3.0/24", CountryValue("FR", "France"));
  writer.Insert("1.2.3.4/32", CountryValue("NL", "The Netherlands"));
  writer.Insert("200.0.0.0/5", CountryValue("BR", "Brazil"));
  if (ip_version == 6) {
    writer.Insert("2001:db8::/32", CountryValue("NL", "The Netherlands"));
    writer.Insert("2a00::/12", CountryValue("EU", "Europe"));
    writer.Insert("2a00:1450:4001::/48", CountryValue("IE", "Ireland"));
    writer.AliasIpv4Mapped();
  }
  return writer.Build();
}

}  // namespace

void marlowkest::fuzz::WriteSeeds(SeedWriter& seeds) {
  for (int ip_version : {4, 6}) {
    for (int record_size : {24, 28, 32}) {
      const std::string db = database(ip_version, record_size);
      const std::string whole = lengthOf(static_cast<std::uint32_t>(db.size())) + db;
      seeds.WriteNext(whole);
      // A byte of the header, of the first nodes and of the leaves, and a cut.
      seeds.WriteNext(whole + lengthOf(100) + "\x01" + lengthOf(262500) + "\x40");
      seeds.WriteNext(whole + lengthOf(0x80000000u | 300000) + "x");
    }
  }
}
