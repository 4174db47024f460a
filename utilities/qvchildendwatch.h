// Whether a child this process launched has ended, asked without reaping it,
// and its end (with the processes it started) when its link no longer wants
// it.
#pragma once

#include <atomic>
#include <cstdint>

#include "utilities/qvuniquefd.h"

namespace Quorvane {

class QVChildEndWatch {
 public:
  // Takes the child's process descriptor, opened by its launch before the
  // child could end (or -1 where the system gave none): an id alone may name
  // another process by now, so none is opened here.
  QVChildEndWatch(int child, int descriptor) noexcept;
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
  // takes the id later. Safe in a signal handler.
  static void childReaped(int child) noexcept;

 private:
  int child_;
  // The watch's entry among those without a descriptor; -1 when it has none.
  int listedSlot_ = -1;
  uint64_t listedWord_ = 0;
  detail::QVUniqueFd end_;
};

}  // namespace Quorvane
