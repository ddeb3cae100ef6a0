#include "platform/base/futex_mutex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {
namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

int* Word(std::atomic<int>& a) { return reinterpret_cast<int*>(&a); }

}  // namespace

// Marks the mutex waited for before sleeping, so that the holder's unlock wakes a sleeper; a
// thread that takes it this way leaves it marked, which costs at most one needless wake.
void FutexMutex::LockSlow() {
  while (state_.exchange(kWaited, std::memory_order_acquire) != kFree) {
    ::syscall(SYS_futex, Word(state_), FUTEX_WAIT_PRIVATE, kWaited, nullptr, nullptr, 0);
  }
}

void FutexMutex::WakeOne() {
  ::syscall(SYS_futex, Word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace platform
