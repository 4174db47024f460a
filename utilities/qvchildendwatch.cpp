#include "utilities/qvchildendwatch.h"

#include <cerrno>
#include <chrono>
#include <thread>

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

bool QVChildEndWatch::endWithin(long milliseconds) const noexcept {
  if (endedQ()) return true;
  platform::KillChild(end_.get(), child_);
  if (!end_.valid()) {
    // Without a descriptor only the id tells; looked at now and then.
    for (long waited = 0; waited < milliseconds; waited += 5) {
      if (endedQ()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return endedQ();
  }
  platform::QVDescriptorWait entry{end_.get(), 0, false, 0};
  return platform::WaitForDescriptors(&entry, 1, milliseconds * 1000) > 0 && entry.readable;
}

}  // namespace Quorvane
