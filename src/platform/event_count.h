// Waiting for changes that other threads of the process make (an event
// count), on the futex: a thread that waits looks at what it waits for, and
// sleeps until the next change if it is not there yet.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "platform/futex.h"

namespace marlowkest::platform {

// Any thread may call Notify and WaitUntil at any time. A thread about to
// sleep counts itself in sleepers_ first, and a change is counted before
// sleepers_ is read (both sequentially consistent), so either the changer
// sees the sleeper and wakes it, or the sleeper sees the change and does
// not sleep: no wake-up is lost.
class EventCount {
 public:
  // Tells the waiters that something changed: wakes one sleeper (when any
  // one of them can take what changed) or all. Call it after the change.
  void Notify(bool all) {
    count_.fetch_add(1);
    if (sleepers_.load() > 0) Wake(count_, all ? INT_MAX : 1);
  }

  // Returns once `ready()` is true; it is called again after each change
  // (and may be called more often), on the waiting thread.
  template <class Ready>
  void WaitUntil(Ready ready) {
    for (;;) {
      const std::uint32_t seen = count_.load();
      if (ready()) return;
      // A short spin first: what is waited for often comes within
      // microseconds.
      for (int i = 0; i < 100 && count_.load(std::memory_order_relaxed) == seen; ++i) {
        __builtin_ia32_pause();
      }
      sleepers_.fetch_add(1);
      WaitWhileEqual(count_, seen);
      sleepers_.fetch_sub(1);
    }
  }

 private:
  std::atomic<std::uint32_t> count_{0};
  std::atomic<std::uint32_t> sleepers_{0};
};

}  // namespace marlowkest::platform
