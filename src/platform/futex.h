// Sleeping until a word in memory changes, for threads of one process.
// (std::atomic's wait spins with sched_yield first, which on a busy machine
// gives the processor away for a whole time slice at every call.)
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

namespace marlowkest::platform {

// Sleeps while `word` holds `value`. It may also return early; callers
// look again at what they wait for.
void WaitWhileEqual(const std::atomic<std::uint32_t>& word, std::uint32_t value);

// Wakes up to `count` threads sleeping in WaitWhileEqual on `word`.
void Wake(const std::atomic<std::uint32_t>& word, int count);
inline void WakeAll(const std::atomic<std::uint32_t>& word) { Wake(word, INT_MAX); }

}  // namespace marlowkest::platform
