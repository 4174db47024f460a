#include "device/qvtcpipclosewatch.h"

#include "utilities/platform/qvstreampeer.h"

namespace Quorvane {

QVTCPIPCloseWatch::QVTCPIPCloseWatch(int dataFd, QVDeviceYieldFunction yield, void* cookie) noexcept
    : fd(dataFd),
      yieldFunction(yield),
      yieldCookie(cookie),
      taken(platform::AcknowledgedBytes(dataFd)),
      tookLast(std::chrono::steady_clock::now()),
      askedLast(tookLast - kYieldLook) {}

bool QVTCPIPCloseWatch::GiveUpQ() noexcept {
  if (givenUp) return true;
  const auto now = std::chrono::steady_clock::now();
  if (yieldFunction != nullptr && now - askedLast >= kYieldLook) {
    askedLast = now;
    if (QVCallYielder(yieldFunction, yieldCookie, nullptr) != 0) return givenUp = true;
  }
  const long long count = platform::AcknowledgedBytes(fd);
  if (count > taken) {
    taken = count;
    tookLast = now;
  }
  return givenUp = now - tookLast >= kStallLimit;
}

}  // namespace Quorvane
