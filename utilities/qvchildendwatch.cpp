#include "utilities/qvchildendwatch.h"

#include <cerrno>

#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvpoll.h"
#include "utilities/qvprocess.h"

namespace Quorvane {

QVChildEndWatch::QVChildEndWatch(int child) noexcept : child_(child) {
  int err = 0;
  end_.reset(platform::OpenChildEndDescriptor(child, &err));
  goneAtStart_ = !end_.valid() && err == ESRCH;
}

bool QVChildEndWatch::endedQ() const noexcept {
  if (goneAtStart_) return true;
  if (!end_.valid()) return !QVProcess::processIsAliveQ(child_);
  platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
  return platform::WaitForDescriptors(&entry, 1, 0) > 0 && entry.readable;
}

}  // namespace Quorvane
