// Writes the seed corpus of mmdb_fuzz into the directory given: databases of
// every tree shape and value type, and broken ones that stop at each check.
#include <string>

#include "corpus.h"
#include "support/country_database.h"
#include "support/mmdb_writer.h"

namespace {

using marlowkest::testing::CountryValue;
using marlowkest::testing::MmdbControl;
using marlowkest::testing::MmdbMarkerOffset;
using marlowkest::testing::MmdbValue;
using marlowkest::testing::MmdbWriter;
using V = MmdbValue;

// A database with shared values, as MaxMind's are built, and every type.
std::string rich(int ip_version, int record_size, bool alias) {
  MmdbWriter writer(ip_version, record_size);
  // Shared values go in first, since V::Pointer needs the offset that AddData returns.
  const std::uint32_t names = writer.AddData(V::Map({{"de", "Deutschland"}, {"en", "Germany"}}));
  const std::uint32_t key = writer.AddData("iso_code");
  writer.Insert("1.0.0.0/8", CountryValue("US", "United States"));
  writer.Insert(
      "1.2.3.0/24",
      V::Map({{"country", V::Map({{V::Pointer(key), "DE"}, {"names", V::Pointer(names)}})},
              {"traits", V::Map({{"is_anonymous_proxy", V::Bool(true)}})}}));
  writer.Insert("2.0.0.0/8", V::Map({{"registered_country", V::Map({{"iso_code", "FR"}})},
                                     {"location", V::Map({{"latitude", V::Double(48.85)},
                                                          {"radius", V::Float(1.5f)},
                                                          {"metro", V::Int32(-5)},
                                                          {"id", V::Uint16(7)},
                                                          {"big", V::Uint64(1ull << 40)},
                                                          {"huge", V::Uint128(1, 2)},
                                                          {"blob", V::Bytes("\x01\x02")}})},
                                     {"list", V::Array({"a", V::Array({}), V::Map({})})}}));
  // In the MaxMind DB format a size of 285 or more takes two extra length bytes, so this one is
  // stored as 300 - 285 = 15.
  writer.Insert("128.0.0.0/1", CountryValue("AU", std::string(300, 'n')));
  if (ip_version == 6) {
    writer.Insert("2001:db8::/32", CountryValue("NL", "The Netherlands"));
    if (alias) writer.AliasIpv4Mapped();
  }
  return writer.Build();
}

}  // namespace

void marlowkest::fuzz::WriteSeeds(SeedWriter& seeds) {
  // Each record size gives three files, such as ipv4-24, ipv6-24 and ipv6-24-alias, so nine in
  // all.
  for (int record_size : {24, 28, 32}) {
    for (int ip_version : {4, 6}) {
      const std::string name =
          "ipv" + std::to_string(ip_version) + "-" + std::to_string(record_size);
      seeds.Write(name, rich(ip_version, record_size, false));
      if (ip_version == 6) seeds.Write(name + "-alias", rich(6, record_size, true));
    }
  }

  MmdbWriter deep(4, 24);
  deep.Insert("1.2.3.0/24", V::Map({{"x", V::Nested(520, "leaf")}}));
  seeds.Write("deep", deep.Build());

  MmdbWriter bad_types(4, 24);
  bad_types.Insert("1.0.0.0/8", V::Map({{"country", "US"}}));
  bad_types.Insert("2.0.0.0/8", V::Map({{"country", V::Map({{"iso_code", V::Uint32(5)}})}}));
  bad_types.Insert("3.0.0.0/8", V::Map({{V::Uint16(1), "x"}}));
  bad_types.Insert("4.0.0.0/8", V::Raw(MmdbControl(14, 2)));
  // The length is explicit because a plain literal would end at its leading NUL byte.
  bad_types.Insert("5.0.0.0/8", V::Raw(std::string("\x00\x05", 2)));
  bad_types.InsertOffset("6.0.0.0/8", bad_types.AddData(V::Pointer(0)));
  seeds.Write("bad-types", bad_types.Build());

  MmdbWriter asn(6, 28, "GeoLite2-ASN");
  asn.Insert("1.0.0.0/8", V::Map({{"autonomous_system_number", V::Uint32(15169)}}));
  seeds.Write("asn", asn.Build());

  MmdbWriter metadata(4, 32);
  metadata.Insert("1.0.0.0/8", CountryValue("US", "United States"));
  // Metadata integers may come in an unusual width, and a key the format does not define holds
  // nested values.
  metadata.SetMetadata("node_count", V::Uint128(0, 9));
  metadata.SetMetadata("extra", V::Map({{"nested", V::Array({V::Double(1), V::Bool(false)})}}));
  seeds.Write("metadata", metadata.Build());

  const std::string whole = rich(6, 28, true);
  // Half the file loses its end, where the format keeps the metadata; the cut at the marker below
  // leaves tree and data whole and drops only the metadata.
  seeds.Write("truncated", whole.substr(0, whole.size() / 2));
  seeds.Write("no-metadata", whole.substr(0, MmdbMarkerOffset(whole)));
}
