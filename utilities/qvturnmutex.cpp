#include "utilities/qvturnmutex.h"

namespace Quorvane {

bool QVTurnMutexHandle::Lock() {
  const std::thread::id self = std::this_thread::get_id();
  std::unique_lock<std::mutex> guard(state_);
  if (depth_ != 0 && holder_ == self) {
    ++depth_;
    return true;
  }
  const uint64_t ticket = drawn_++;
  if (serving_ != ticket) {
    ++waiting_;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    --waiting_;
  }
  holder_ = self;
  depth_ = 1;
  locked.store(true, std::memory_order_relaxed);
  return true;
}

bool QVTurnMutexHandle::Unlock() {
  std::lock_guard<std::mutex> guard(state_);
  if (depth_ == 0 || holder_ != std::this_thread::get_id()) return false;
  if (--depth_ != 0) return true;
  holder_ = std::thread::id();
  locked.store(false, std::memory_order_relaxed);
  ++serving_;
  // Woken while the state is held: the next holder may end the lock's life
  // as soon as it has it.
  if (waiting_ != 0) turn_.notify_all();
  return true;
}

}  // namespace Quorvane
