#pragma once

// A mutex for short sections on a hot path: lock and unlock are inline and one atomic operation
// each while nobody waits (the pthread mutex adds a library call and a type dispatch to each);
// a waiter sleeps on a futex. Nothing waits on it with a condition variable. Annotated like
// platform::Mutex (mutex.h).

#include <atomic>

#include "platform/base/mutex.h"

namespace platform {

class CAPABILITY("mutex") FutexMutex {
 public:
  void lock() ACQUIRE() {
    int free = 0;
    if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire)) LockSlow();
  }
  void unlock() RELEASE() {
    if (state_.exchange(kFree, std::memory_order_release) == kWaited) WakeOne();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kWaited = 2;  // held, and a thread may sleep on it
  void LockSlow();
  void WakeOne();
  std::atomic<int> state_{kFree};
};

// Holds a FutexMutex for its scope.
using FutexMutexLock = BasicMutexLock<FutexMutex>;

}  // namespace platform
