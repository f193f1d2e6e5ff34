// The process-wide option values: set once by the command-line parse, only
// read afterwards by the actions.
#pragma once

#include <string_view>

namespace marlowkest {

struct Settings {
  // Views the command line's text or a literal, both of which live as long
  // as the process.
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
