// Whether a child this process launched has ended, asked without reaping it,
// and its end (with its process group's) when its link no longer wants it.
#pragma once

#include "utilities/qvchildholds.h"
#include "utilities/qvuniquefd.h"

namespace Quorvane {

class QVChildEndWatch {
 public:
  // Made before anything may reap the child, or while another hold is on it
  // (utilities/qvchildholds.h): the watch holds it too, until it goes. A
  // child reaped already counts as ended.
  explicit QVChildEndWatch(int child) noexcept;
  ~QVChildEndWatch();
  QVChildEndWatch(const QVChildEndWatch&) = delete;
  QVChildEndWatch& operator=(const QVChildEndWatch&) = delete;

  // True once the child has ended (exited or killed), reaped since or not.
  bool endedQ() const noexcept;
  // Ends the child and the processes of its group (a launched program leads
  // one: a wrapper's program is in it), and waits up to that long for them
  // to end; true once they have. Without a hold only the child itself can be
  // reached, through its descriptor; without either nothing is signalled.
  bool endWithin(long milliseconds) const noexcept;
  // Readable once the child has ended, for a wait on several descriptors;
  // -1 when the system gives none (endedQ alone then tells).
  int descriptor() const noexcept { return end_.get(); }
  int child() const noexcept { return child_; }

 private:
  int child_;
  QVChildHold hold_;
  bool goneAtStart_ = false;
  detail::QVUniqueFd end_;
};

}  // namespace Quorvane
