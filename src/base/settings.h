// The process-wide option values: set once by the command-line parse, only
// read afterwards by the actions.
#pragma once

#include <string_view>

namespace marlowkest {

// The database's name in the directory: where db-update installs it and
// where a lookup reads it.
inline constexpr std::string_view kDatabaseFileName = "GeoLite2-Country.mmdb";

struct Settings {
  // The database directory (or the database file itself). Views the command
  // line's text or a literal, both of which live as long as the process.
  std::string_view dir;
  bool country = false;
  bool iso = false;
  bool help = false;
  bool verbose = false;
  bool version = false;

  bool operator==(const Settings&) const = default;
};

// The one instance.
Settings& settings();

}  // namespace marlowkest
