// The country database's place: the name of its file in the database
// directory, where a lookup reads it and where db-update installs it.
#pragma once

#include <string_view>

namespace marlowkest::mmdb {

inline constexpr std::string_view kDatabaseFileName = "GeoLite2-Country.mmdb";

}  // namespace marlowkest::mmdb
