#pragma once

#include <string_view>

namespace marlowkest::platform {

// Writes "YYYY/MM/DD HH:MM:SS <text>" (local time) as one line on standard
// error.
void WriteLogLine(std::string_view text);

}  // namespace marlowkest::platform
