#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace marlowkest::platform {

// Writes "YYYY/MM/DD HH:MM:SS <text>" (local time) as one line on standard
// error, after `priority` (a journal priority prefix, or nothing).
void WriteLogLine(std::string_view text, std::string_view priority = "");

// `time` as local date, time and zone: "2026-12-18 09:30:00 CET".
std::string LocalTimeText(std::time_t time);

}  // namespace marlowkest::platform
