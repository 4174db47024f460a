#include "device/qvtcpipclosewatch.h"

#include "utilities/platform/qvstreampeer.h"

namespace Quorvane {

QVTCPIPCloseWatch::QVTCPIPCloseWatch(int dataFd) noexcept
    : fd(dataFd), taken(platform::AcknowledgedBytes(dataFd)), tookLast(std::chrono::steady_clock::now()) {}

bool QVTCPIPCloseWatch::StalledQ() noexcept {
  const auto now = std::chrono::steady_clock::now();
  const long long count = platform::AcknowledgedBytes(fd);
  if (count > taken) {
    taken = count;
    tookLast = now;
  }
  return now - tookLast >= kStallLimit;
}

}  // namespace Quorvane
