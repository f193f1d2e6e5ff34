#pragma once

#include <string_view>

namespace marlowkest::lookup {

// Resolves `argument`, finds the database from the dir option, and prints
// the answer line. Every failure prints one "Error:" line and ends the
// process with status 1.
void Lookup(std::string_view argument);

}  // namespace marlowkest::lookup
