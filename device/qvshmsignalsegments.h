// The segments of this process's "SharedMemory" devices, where the world's
// signal handler can reach them. A hang-up or a fault ends the process, and
// its segments must not outlive it; but the handler may interrupt a thread
// that is making or destroying a device, takes no lock, and may run while
// another thread still reads a segment. So it works on entries of its own
// (never on a device or a table a thread may be changing), marks each device
// dead and removes its segment from the system, and unmaps nothing: the
// device's owner unmaps it as it closes the device.
#pragma once

#include <atomic>

#include "utilities/qvsharedmemorysegment.h"

namespace Quorvane::shmsignal {

struct Slot;

// One device's entry, from the moment its segment is its own until it
// leaves. Owned by the device's thread.
class SegmentEntry {
 public:
  SegmentEntry() = default;
  ~SegmentEntry() { Leave(); }
  SegmentEntry(const SegmentEntry&) = delete;
  SegmentEntry& operator=(const SegmentEntry&) = delete;

  // Enters the segment and the device's dead flag. Without memory for a new
  // block of entries the segment stays out: a sweep of a later process
  // removes it if a signal ends this one.
  void Enter(const QVSharedMemorySegment& segment, std::atomic<bool>* dead) noexcept;
  // Takes the entry out (waiting for a handler that is removing it on
  // another thread): true when the segment is still the caller's to remove
  // from the system, false when a signal removed it already (the name may be
  // another segment's by now).
  bool Leave() noexcept;

 private:
  Slot* slot_ = nullptr;
};

// Signal context: every entered device is marked dead and its segment
// removed from the system, once.
void ReleaseAllInSignal() noexcept;

}  // namespace Quorvane::shmsignal
