#include "utilities/qvturnmutex.h"

namespace Quorvane {

bool QVTurnMutexHandle::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  if (holder_.load(std::memory_order_relaxed) == self) {
    ++depth_;
    return true;
  }
  const uint32_t ticket = drawn_.fetch_add(1, std::memory_order_relaxed);
  for (uint32_t now = serving_.load(std::memory_order_acquire); now != ticket;
       now = serving_.load(std::memory_order_acquire)) {
    serving_.wait(now, std::memory_order_acquire);
  }
  holder_.store(self, std::memory_order_relaxed);
  depth_ = 1;
  locked.store(true, std::memory_order_relaxed);
  return true;
}

bool QVTurnMutexHandle::Unlock() {
  if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return false;
  if (--depth_ != 0) return true;
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  locked.store(false, std::memory_order_relaxed);
  serving_.fetch_add(1, std::memory_order_release);
  // The next holder may end the lock's life at once: the wake reads nothing
  // of it (waiters are counted apart from the lock), it only names its address.
  serving_.notify_all();
  return true;
}

}  // namespace Quorvane
