// A recursive in-process lock handed over in the order it was asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "utilities/qvthreadprimitives.h"

namespace Quorvane {

// A link's lock. A thread that lets it go and asks again at once, as one that
// puts without pause does between calls, queues behind the threads already
// waiting: a plain mutex lets it take the lock straight back, and a thread
// waiting to start a log or to close waited seconds while another kept the
// link busy. A ticket each: taken without a system call when no one waits.
// Its holder locking again returns at once; Unlock by a thread that does not
// hold it answers false.
class QVTurnMutexHandle : public QVMutexHandle {
 public:
  bool Lock() override;
  bool Unlock() override;

 private:
  std::atomic<uint32_t> drawn_{0};    // tickets handed out, in order
  std::atomic<uint32_t> serving_{0};  // the ticket whose turn it is
  std::atomic<std::thread::id> holder_{};
  unsigned long depth_ = 0;  // the holder's locks not yet unlocked; the holder's alone
};

}  // namespace Quorvane
