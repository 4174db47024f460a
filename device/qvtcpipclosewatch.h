// What a closing "TCPIP" device waits on: the peer taking what was sent. A
// close waits as long as the peer keeps taking bytes, however slowly, and
// stops waiting once it has taken none for a while, or once the link's yield
// function asks it to stop; one watch spans both of the close's waits (the
// writer's queue, then the acknowledgements), so a stalled peer costs that
// while once, not once per wait.
//
// The while counts from the peer's last take as seen by any close of the
// process, not from the start of this one: every close also looks at the
// peers of the other TCPIP links while it waits. Links closed one after
// another (the end of an environment closes all of its links) then wait on
// their stalled peers all at once, and the end takes about the limit,
// however many peers stalled, while a peer that still reads keeps its time.
#pragma once

#include <chrono>

#include "device/qvdeviceinstance.h"

namespace Quorvane {

// When the peer of one connection was last seen taking bytes. The count of
// acknowledged bytes only grows and a byte sent waits until it is
// acknowledged, so a peer seen with bytes waiting at one look, and with the
// same count at the next, took nothing in between, however long the two
// looks lie apart; a look that finds nothing waiting, or the count grown,
// starts the while again. A connection whose count cannot be read shows no
// progress.
class QVTCPIPPeerTakes {
 public:
  using Clock = std::chrono::steady_clock;

  // Looks at the peer of the connected socket fd at `now`; `closing` says
  // that this side waits on it (its own close), whatever the system shows.
  void Look(int fd, bool closing, Clock::time_point now) noexcept;
  Clock::time_point TookLast() const noexcept { return tookLast; }

 private:
  long long taken = -1;
  Clock::time_point tookLast{};
  bool waited = false;  // bytes waited on the peer at the last look
};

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
  // nothing, covers six reads with 5.5 s to spare: the close returns within
  // 30 s of the peer's last take. A peer whose buffer has grown larger
  // (a fast reader over a long network path, then a slow one) may be
  // acknowledged in steps longer than that.
  static constexpr std::chrono::milliseconds kStallLimit{29500};
  // The yield function is asked, and the other links' peers looked at, no
  // more often than the device's other waits ask that function.
  static constexpr std::chrono::milliseconds kYieldLook{50};

  // Of the data connection's descriptor, what was seen of its peer before
  // (by the closes of other links) and the link's yield function (none when
  // null); looks at the other links' peers at once.
  QVTCPIPCloseWatch(int dataFd, const QVTCPIPPeerTakes& seen, QVDeviceYieldFunction yield, void* cookie) noexcept;

  // True once the peer has taken nothing for kStallLimit, or the yield
  // function answered nonzero (asked at the first call, then every
  // kYieldLook); once true, true for good. Each call looks at what the peer
  // has acknowledged. Called holding no lock of the device's, so the yield
  // function may call anything (the link it is given is being taken apart,
  // and refuses).
  bool GiveUpQ() noexcept;
  // What GiveUpQ last answered.
  bool GivenUpQ() const noexcept { return givenUp; }

 private:
  int fd;
  QVDeviceYieldFunction yieldFunction;
  void* yieldCookie;
  QVTCPIPPeerTakes takes;
  std::chrono::steady_clock::time_point askedLast;
  bool givenUp = false;
};

}  // namespace Quorvane
