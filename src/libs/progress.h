// The progress limit of a transfer: time is cut into successive windows, and
// a window that ends with fewer bytes than the least rate allows over it
// means the transfer is too slow. Every window is judged on its own total, so
// a peer cannot stretch a transfer by sending in bursts between long pauses,
// as it can against a rate measured over the last few seconds only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace marlowkest::libs {

class ProgressWatch {
 public:
  using Clock = std::chrono::steady_clock;

  ProgressWatch(std::chrono::seconds window, std::int64_t min_bytes_per_second)
      : window_(window), min_bytes_per_second_(min_bytes_per_second) {}

  // Begins a window at `now`, forgetting the bytes counted so far. Until
  // the first Start, nothing is too slow.
  void Start(Clock::time_point now);
  void Count(std::size_t bytes);

  // True when the window running at `now` has ended with too few bytes. A
  // window that ended with enough begins the next one at `now`.
  bool TooSlow(Clock::time_point now);

 private:
  std::chrono::seconds window_;
  std::int64_t min_bytes_per_second_;
  std::optional<Clock::time_point> start_;
  std::uint64_t bytes_ = 0;
};

}  // namespace marlowkest::libs
