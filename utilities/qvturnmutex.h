// A recursive in-process lock handed over in the order it was asked for.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "utilities/qvthreadprimitives.h"

namespace Quorvane {

// A link's lock. A thread that lets it go and asks again at once, as one that
// puts without pause does between calls, queues behind the threads already
// waiting: a plain mutex lets it take the lock straight back, and a thread
// waiting to start a log or to close waited seconds while another kept the
// link busy. Its holder locking again returns at once; Unlock by a thread
// that does not hold it answers false.
class QVTurnMutexHandle : public QVMutexHandle {
 public:
  bool Lock() override;
  bool Unlock() override;

 private:
  std::mutex state_;
  std::condition_variable turn_;
  std::thread::id holder_;
  unsigned long depth_ = 0;  // the holder's locks not yet unlocked
  uint64_t drawn_ = 0;       // tickets handed out, in order
  uint64_t serving_ = 0;     // the ticket whose turn it is
  unsigned long waiting_ = 0;
};

}  // namespace Quorvane
