#pragma once

#include <string_view>

#include "base/output.h"

namespace marlowkest::cli {

// Prints "Version <version>" and, when a newer release exists, how to get
// it. A failed release query is not shown, but for GitHub's refusal under
// the verbose option: the report always succeeds.
void VersionReport(std::string_view program, Output& out);

}  // namespace marlowkest::cli
