/*
 * Runs a plain function on a POSIX thread that receives the Thread object itself as its argument,
 * which is why the object must stay in place until Join returns.
 */
#include "platform/thread.h"

namespace marlowkest::platform {

bool Thread::Start(void (*run)(void*), void* context) {
  if (started_) return false;
  run_ = run;
  context_ = context;
  auto start = [](void* self) -> void* {
    auto* thread = static_cast<Thread*>(self);
    thread->run_(thread->context_);
    return nullptr;
  };
  started_ = pthread_create(&id_, nullptr, start, this) == 0;
  return started_;
}

void Thread::Join() {
  if (!started_) return;
  pthread_join(id_, nullptr);
  started_ = false;
}

}  // namespace marlowkest::platform
