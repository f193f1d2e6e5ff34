#pragma once

#include <string_view>

#include "cli/options.h"

namespace marlowkest::cli {

// The usage text. The option block goes to standard error, everything else
// to standard output, each piece written as it is produced so a terminal
// shows them in order.
void ShowUsage(std::string_view program, const OptionSet& options);

}  // namespace marlowkest::cli
