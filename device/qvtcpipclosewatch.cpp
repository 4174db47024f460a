#include "device/qvtcpipclosewatch.h"

#include "device/qvtcpipworld.h"
#include "utilities/platform/qvstreampeer.h"

namespace Quorvane {

void QVTCPIPPeerTakes::Look(int fd, bool closing, Clock::time_point now) noexcept {
  // The count before the bytes waiting: bytes that wait after the count was
  // read were sent before, and a later look with the same count finds that
  // none of them was taken.
  const long long count = platform::AcknowledgedBytes(fd);
  if (!waited || count > taken) {
    taken = count;
    tookLast = now;
  }
  waited = closing || platform::UnacknowledgedBytes(fd) != 0;
}

QVTCPIPCloseWatch::QVTCPIPCloseWatch(int dataFd, const QVTCPIPPeerTakes& seen, QVDeviceYieldFunction yield,
                                     void* cookie) noexcept
    : fd(dataFd), yieldFunction(yield), yieldCookie(cookie), takes(seen) {
  // Also when this close waits for nothing: the links closed after it then
  // count their peers' while from here.
  QVTCPIPWorld::LookAtPeers();
  const auto now = std::chrono::steady_clock::now();
  takes.Look(fd, true, now);
  askedLast = now - kYieldLook;
}

bool QVTCPIPCloseWatch::GiveUpQ() noexcept {
  if (givenUp) return true;
  if (const auto asked = std::chrono::steady_clock::now(); asked - askedLast >= kYieldLook) {
    askedLast = asked;
    if (yieldFunction != nullptr && QVCallYielder(yieldFunction, yieldCookie, nullptr) != 0) return givenUp = true;
    QVTCPIPWorld::LookAtPeers();
  }
  // After the yield function, which may take its time: not a moment before the look.
  const auto now = std::chrono::steady_clock::now();
  takes.Look(fd, true, now);
  return givenUp = now - takes.TookLast() >= kStallLimit;
}

}  // namespace Quorvane
