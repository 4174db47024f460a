// Whether a child this process launched has ended, asked without reaping it:
// whoever reaps the child (the process watcher) stays the one that does.
#pragma once

#include "utilities/qvuniquefd.h"

namespace Quorvane {

class QVChildEndWatch {
 public:
  // Made while the child is still unreaped, the watch names that process and
  // no later one that takes its id; a child reaped already counts as ended.
  explicit QVChildEndWatch(int child) noexcept;
  QVChildEndWatch(const QVChildEndWatch&) = delete;
  QVChildEndWatch& operator=(const QVChildEndWatch&) = delete;

  // True once the child has ended (exited or killed), reaped since or not.
  bool endedQ() const noexcept;
  // Ends the child, if it has not ended, and waits up to that long for its
  // end; true once it has ended. Its reaper stays whoever reaps it.
  bool endWithin(long milliseconds) const noexcept;
  // Readable once the child has ended, for a wait on several descriptors;
  // -1 when the system gives none (endedQ alone then tells).
  int descriptor() const noexcept { return end_.get(); }
  int child() const noexcept { return child_; }

 private:
  int child_;
  bool goneAtStart_ = false;
  detail::QVUniqueFd end_;
};

}  // namespace Quorvane
