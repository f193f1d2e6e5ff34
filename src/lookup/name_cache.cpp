#include "lookup/name_cache.h"

#include <new>
#include <utility>

#include "platform/futex.h"

namespace marlowkest::lookup {

NameCache::NameCache(Resolver resolve) : resolve_(std::move(resolve)) {}

Result<std::string> NameCache::ResolveFirst(std::string_view name) {
  std::shared_ptr<Answer> answer;
  bool asker = false;
  {
    std::lock_guard lock(mutex_);
    std::string key(name);
    if (auto known = answers_.find(key); known != answers_.end()) {
      answer = known->second;
    } else {
      // An answer still coming stays with those that wait for it.
      if (answers_.size() >= kMaxNames) answers_.clear();
      answer = std::make_shared<Answer>();
      answers_.emplace(std::move(key), answer);
      asker = true;
    }
  }
  if (asker) {
    // Outside the lock, so that other names are resolved meanwhile. Those
    // who wait are told also when memory ran out on the way.
    try {
      answer->first = resolve_ ? resolve_(name) : lookup::ResolveFirst(name);
    } catch (const std::bad_alloc&) {
      answer->out_of_memory = true;
      answer->ready.store(1, std::memory_order_release);
      platform::WakeAll(answer->ready);
      throw;
    }
    answer->ready.store(1, std::memory_order_release);
    platform::WakeAll(answer->ready);
  } else {
    while (answer->ready.load(std::memory_order_acquire) == 0) {
      platform::WaitWhileEqual(answer->ready, 0);
    }
    if (answer->out_of_memory) throw std::bad_alloc();
  }
  return answer->first;
}

}  // namespace marlowkest::lookup
