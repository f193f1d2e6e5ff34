// The option values of one run: set by the command-line parse, then handed
// to the action that reads them.
#pragma once

#include <string_view>

namespace marlowkest::cli {

struct OptionValues {
  // The database directory (or the database file itself). Views the command
  // line's text or a literal, both of which live as long as the process.
  std::string_view dir;
  bool country = false;
  bool iso = false;
  bool help = false;
  bool verbose = false;
  bool version = false;

  bool operator==(const OptionValues&) const = default;
};

}  // namespace marlowkest::cli
