/*
 * Formats local time into fixed stack buffers for log lines and messages.
 */
#include "platform/logger.h"

#include <time.h>

#include <string>

#include "base/output.h"

namespace marlowkest::platform {

void WriteLogLine(std::string_view text, std::string_view priority) {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(priority);
  line.append(stamp).append(text);
  WriteErrLine(line);
}

std::string LocalTimeText(std::time_t time) {
  tm local{};
  localtime_r(&time, &local);
  char text[64];
  // strftime returns the length written, or 0 when the result does not fit, so an overlong text
  // comes back empty.
  const size_t n = strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local);
  return std::string(text, n);
}

}  // namespace marlowkest::platform
