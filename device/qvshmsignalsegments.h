// The segments of this process's "SharedMemory" devices, where the world's
// signal handler can reach them. A hang-up or a fault ends the process, and
// its segments must not outlive it; but the handler may interrupt a thread
// that is making or destroying a device, takes no lock, and may run while
// another thread still reads a segment. So it works on entries of its own
// (never on a device or a table a thread may be changing), marks each device
// dead and removes its segment from the system, and unmaps nothing: the
// device's owner unmaps it as it closes the device.
//
// A segment comes into the system and leaves it inside its entry: the owner
// makes and removes it with hang-ups held off its own thread, and a handler
// on another thread waits for that moment to pass. So none is ever in the
// system without the handler knowing of it, and none made once a handler has
// begun its work.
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

  // Makes the segment in the system (its create()) and enters it with the
  // device's dead flag, as one step for the handler; the create's answer.
  // Fails (kSegmentFailed) without memory for a new block of entries, and
  // once a handler has begun releasing this process's segments, after
  // waiting for the end of the process that its signal brings.
  int Make(QVSharedMemorySegment& segment, std::atomic<bool>* dead) noexcept;
  // Enters a segment the device joined (made by its peer) and the device's
  // dead flag; nothing when it has an entry already. Without memory for a new
  // block of entries the segment stays out: its maker removes it.
  void Enter(const QVSharedMemorySegment& segment, std::atomic<bool>* dead) noexcept;
  // Unmaps the segment and, unless a signal removed it already (its name
  // may be another segment's by then), removes it from the system, as one
  // step for the handler; the entry is gone after.
  void Remove(QVSharedMemorySegment& segment) noexcept;
  // Takes the entry out, leaving the segment as it is.
  void Leave() noexcept;

 private:
  Slot* slot_ = nullptr;
};

// Signal context: every entered device is marked dead and its segment
// removed from the system, once; from then on no segment is made.
void ReleaseAllInSignal() noexcept;

}  // namespace Quorvane::shmsignal
