// Whether a child this process launched has ended, asked without reaping it,
// and its end (with the processes it started) when its link no longer wants
// it.
#pragma once

#include <atomic>

#include "utilities/qvuniquefd.h"

namespace Quorvane {

class QVChildEndWatch {
 public:
  // Made before any reaper of the library's may collect the child. A child
  // reaped already counts as ended.
  explicit QVChildEndWatch(int child) noexcept;
  ~QVChildEndWatch();
  QVChildEndWatch(const QVChildEndWatch&) = delete;
  QVChildEndWatch& operator=(const QVChildEndWatch&) = delete;

  // True once the child has ended (exited or killed), reaped since or not.
  // Without a descriptor a reap of the library's tells; one by the program
  // itself shows only until its next child takes the id.
  bool endedQ() const noexcept;
  // Ends the child and every process descended from it (a wrapper's program),
  // each through a descriptor of its own, and waits up to that long for them
  // to end; true once they have. Without a descriptor nothing is signalled:
  // an id alone may name another process by now.
  bool endWithin(long milliseconds) const noexcept;
  // Readable once the child has ended, for a wait on several descriptors;
  // -1 when the system gives none (endedQ alone then tells).
  int descriptor() const noexcept { return end_.get(); }
  int child() const noexcept { return child_; }

  // A reaper of the library's has collected this child of the process: every
  // watch on that id without a descriptor counts its child as ended, whatever
  // takes the id later. Not in signal context.
  static void childReaped(int child) noexcept;

 private:
  int child_;
  bool goneAtStart_ = false;
  std::atomic<bool> reaped_{false};
  bool listed_ = false;  // among the watches told of reaps
  detail::QVUniqueFd end_;
};

}  // namespace Quorvane
