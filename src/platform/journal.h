// Lines for systemd's journal. A service's standard output and error are
// often the journal itself; systemd then sets JOURNAL_STREAM to the device
// and inode of that stream, and the journal reads a "<N>" at the start of a
// line as the line's syslog priority.
#pragma once

#include <string_view>

namespace marlowkest::platform {

inline constexpr std::string_view kJournalError = "<3>";
inline constexpr std::string_view kJournalInfo = "<6>";

// Whether `fd` is the stream JOURNAL_STREAM names ("<device>:<inode>"): only
// then, never on a terminal, a file or a pipe of someone else's, do lines
// carry a priority.
bool IsJournalStream(int fd);

}  // namespace marlowkest::platform
