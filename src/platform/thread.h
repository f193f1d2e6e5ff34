// Threads of the process, for work that shares its memory.
//
// POSIX threads and mutexes rather than std::thread and std::mutex: the
// executable links the C++ runtime statically, and those bring with them
// the runtime's system_error, whose static constructor every run (a single
// lookup too) would pay for at start, and five more C library imports.
#pragma once

#include <pthread.h>

namespace marlowkest::platform {

// A mutex for std::lock_guard. (Statically initialised, it holds nothing
// that must be destroyed.)
class Mutex {
 public:
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }

  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

class Thread {
 public:
  // Starts `run(context)` on a new thread. False when the system has no
  // thread to give.
  bool Start(void (*run)(void* context), void* context);

  // Waits for the thread to end; nothing when none was started.
  void Join();

  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

 private:
  pthread_t id_{};
  bool started_ = false;
  void (*run_)(void*) = nullptr;
  void* context_ = nullptr;
};

}  // namespace marlowkest::platform
