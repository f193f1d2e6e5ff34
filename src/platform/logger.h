#pragma once

#include <string_view>

namespace marlowkest::platform {

// Writes "YYYY/MM/DD HH:MM:SS <text>" (local time) as one line on standard
// error and ends the process with status 1.
[[noreturn]] void LogFatal(std::string_view text);

}  // namespace marlowkest::platform
