#pragma once

#include "cli/option_values.h"
#include "cli/options.h"

namespace marlowkest::cli {

// The program's six options, in their order of definition, bound to `s`.
void DefineOptions(OptionSet& options, OptionValues& s);

}  // namespace marlowkest::cli
