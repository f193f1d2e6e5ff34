/*
 * Adds up a transfer's bytes and judges them whenever TooSlow is asked after the window's end.
 */
#include "libs/progress.h"

namespace marlowkest::libs {

void ProgressWatch::Start(Clock::time_point now) {
  start_ = now;
  bytes_ = 0;
}

void ProgressWatch::Count(std::size_t bytes) { bytes_ += bytes; }

bool ProgressWatch::TooSlow(Clock::time_point now) {
  if (!start_ || now - *start_ < window_) return false;
  const auto needed = static_cast<std::uint64_t>(min_bytes_per_second_) *
                      static_cast<std::uint64_t>(window_.count());
  // 10 seconds at 100 bytes per second need 1000 bytes, even when asked after 15.
  if (bytes_ < needed) return true;
  Start(now);
  return false;
}

}  // namespace marlowkest::libs
