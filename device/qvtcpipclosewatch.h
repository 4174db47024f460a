// What a closing "TCPIP" device waits on: the peer taking what was sent. A
// close waits as long as the peer keeps taking bytes, however slowly, and
// stops waiting once it has taken none for a while; one watch spans both of
// the close's waits (the writer's queue, then the acknowledgements), so a
// stalled peer costs that while once, not once per wait.
#pragma once

#include <chrono>

namespace Quorvane {

class QVTCPIPCloseWatch {
 public:
  // The limit leaves the writer's last wait for room (a slice of 300 ms)
  // time to end: the close returns within 10 s of the peer's last take.
  static constexpr std::chrono::milliseconds kStallLimit{9500};

  // Of the data connection's descriptor; the while starts now.
  explicit QVTCPIPCloseWatch(int dataFd) noexcept;

  // True once the peer has taken nothing for kStallLimit. Each call looks at
  // what the peer has acknowledged; a connection whose count cannot be read
  // shows no progress, so its close waits no longer than the limit.
  bool StalledQ() noexcept;

 private:
  int fd;
  long long taken;
  std::chrono::steady_clock::time_point tookLast;
};

}  // namespace Quorvane
