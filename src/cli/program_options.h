#pragma once

#include "base/settings.h"
#include "cli/options.h"

namespace marlowkest::cli {

// The program's six options, in their order of definition, bound to `s`.
void DefineOptions(OptionSet& options, Settings& s);

}  // namespace marlowkest::cli
