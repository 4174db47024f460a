// What a closing "TCPIP" device waits on: the peer taking what was sent. A
// close waits as long as the peer keeps taking bytes, however slowly, and
// stops waiting once it has taken none for a while, or once the link's yield
// function asks it to stop; one watch spans both of the close's waits (the
// writer's queue, then the acknowledgements), so a stalled peer costs that
// while once, not once per wait.
#pragma once

#include <chrono>

#include "device/qvdeviceinstance.h"

namespace Quorvane {

class QVTCPIPCloseWatch {
 public:
  // The peer's system announces room in its buffer in steps: once a reader
  // has freed at least a segment (64 KiB on loopback) and a sixteenth of the
  // buffer, counted with the memory the kernel keeps around each segment.
  // Until then nothing comes back, and the count of acknowledged bytes stands
  // still while the reader reads. For a reader taking 64 KiB every 4 s on
  // loopback (buffers of up to 32 MiB) it stood still for 8 s (two reads)
  // while the peer's buffer kept its first size, and for 16-24 s (four to six
  // reads) once the peer's system had grown it, through the library as with
  // plain sockets; once, after the reader had first taken 8 MiB at once, for
  // 28 s. The limit, the longest a close may wait on a peer that takes
  // nothing, covers six reads with 5.5 s to spare, and leaves the writer's
  // last wait for room (a slice of 300 ms) time to end: the close returns
  // within 30 s of the peer's last take. A peer whose buffer has grown larger
  // (a fast reader over a long network path, then a slow one) may be
  // acknowledged in steps longer than that.
  static constexpr std::chrono::milliseconds kStallLimit{29500};
  // The yield function is asked no more often than the device's other waits ask it.
  static constexpr std::chrono::milliseconds kYieldLook{50};

  // Of the data connection's descriptor and the link's yield function (none
  // when null); the while starts now.
  QVTCPIPCloseWatch(int dataFd, QVDeviceYieldFunction yield, void* cookie) noexcept;

  // True once the peer has taken nothing for kStallLimit, or the yield
  // function answered nonzero (asked at the first call, then every
  // kYieldLook); once true, true for good. Each call looks at what the peer
  // has acknowledged; a connection whose count cannot be read shows no
  // progress, so its close waits no longer than the limit. Called holding no
  // lock of the device's, so the yield function may call anything (the link
  // it is given is being taken apart, and refuses).
  bool GiveUpQ() noexcept;

 private:
  int fd;
  QVDeviceYieldFunction yieldFunction;
  void* yieldCookie;
  long long taken;
  std::chrono::steady_clock::time_point tookLast;
  std::chrono::steady_clock::time_point askedLast;
  bool givenUp = false;
};

}  // namespace Quorvane
