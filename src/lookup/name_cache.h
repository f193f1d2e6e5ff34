// The resolver's answers kept for a run that looks up many texts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "lookup/resolver.h"
#include "platform/thread.h"

namespace marlowkest::lookup {

// ResolveFirst for a run that looks up many texts: each name is asked once,
// and so is each that fails, so that a name repeated in a log costs one
// query (or one time-out) and not one per line. It holds at most
// kMaxNames names and starts over when full. An answer is kept for the run,
// so a run sees the address a name had when it was first asked for.
//
// Threads may share it: names are resolved at the same time, and a thread
// that asks for a name another is resolving waits for that answer instead
// of asking again.
class NameCache {
 public:
  static constexpr std::size_t kMaxNames = 4096;

  // Through `resolve`, or ResolveFirst when it is empty.
  explicit NameCache(Resolver resolve = {});

  // The first address of `name`, or the failure, as the resolver gave it
  // the first time this cache was asked for the name. Throws std::bad_alloc
  // when memory runs out on the way, in every thread that waited for that
  // answer too.
  Result<std::string> ResolveFirst(std::string_view name);

 private:
  struct Answer {
    std::atomic<std::uint32_t> ready{0};
    Result<std::string> first;
    bool out_of_memory = false;  // the asker's resolve threw std::bad_alloc
  };

  Resolver resolve_;
  platform::Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Answer>> answers_;
};

}  // namespace marlowkest::lookup
