#include "lookup/lookup.h"

#include <stdlib.h>

#include "base/output.h"

namespace marlowkest::lookup {

void Lookup(std::string_view /*argument*/) {
  WriteOutLine("Error: lookups are not available in this build yet");
  exit(1);
}

}  // namespace marlowkest::lookup
