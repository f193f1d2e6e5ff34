#include "base/upcalls.h"

#include <atomic>

namespace marlowkest {
namespace {

// Lock-free, so that a signal handler may read it.
constinit std::atomic<const Upcalls*> registered{nullptr};
static_assert(std::atomic<const Upcalls*>::is_always_lock_free);

}  // namespace

void RegisterUpcalls(const Upcalls* calls) { registered.store(calls, std::memory_order_release); }

const Upcalls* RegisteredUpcalls() { return registered.load(std::memory_order_acquire); }

}  // namespace marlowkest
