#pragma once

#include <string_view>

namespace marlowkest::cli {

// Prints "Version <version>" and, when a newer release exists, how to get
// it. Ends the process with status 0.
[[noreturn]] void VersionReport(std::string_view program);

// Replaces the running executable with the newest release and reports the
// outcome. Ends the process: 0 on success, 1 on failure.
[[noreturn]] void SelfUpdateCommand(std::string_view program);

}  // namespace marlowkest::cli
