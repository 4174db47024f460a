// Holds on the reaping of children the library launched. A child's id names
// that child, and no later process, only until it is reaped; a process group
// led by it keeps its id as long. While a link still waits for its program,
// the link holds the child, and only so:
// - the holder may end the child and its group by id (endGroup) while its
//   hold is on, and no reaper of the library's collects the child meanwhile;
// - a reaper that finds a held child ended ends what is left of its group
//   first (the program will never connect now: a wrapper's program goes
//   with the wrapper), then ends every hold on it and collects it.
// So no signal ever reaches an unrelated process that took a reused id.
#pragma once

#include <cstdint>

namespace Quorvane {

// One hold; empty (all zero, as a zeroed record holds it) when none was
// taken. A hold that a reaper ended is not ended again by its own release,
// nor is a later hold that took its place.
struct QVChildHold {
  int slot = 0;
  uint64_t word = 0;  // the slot's word while held: never 0
  bool heldQ() const noexcept { return word != 0; }
};

class QVChildHolds {
 public:
  // Holds the child until released. Taken before anything may reap the
  // child, or while another hold is on it. Empty when no hold could be taken
  // (the table is full): the child is then reaped as any other.
  static QVChildHold hold(int child) noexcept;
  // Ends the hold (and empties it) and wakes the reapers. Not in signal
  // context.
  static void release(QVChildHold& hold) noexcept;
  // Ends the held child and every process of its group, at once, if the
  // hold is still on; false when it is not (a reaper collected the child,
  // its group ended first). Not in signal context.
  static bool endGroup(const QVChildHold& hold) noexcept;
  // Ends every hold on the child, which has ended after its group was
  // ended, and wakes the reapers. Not in signal context.
  static void letGo(int child) noexcept;
  // For a reaper about to collect the child: whether it may. A child no hold
  // is on may; a held one that has ended may once what is left of its group
  // has been ended and its holds have ended; a running one, or one a holder
  // is signalling (that holder wakes the reapers when done), may not. Safe
  // in signal context.
  static bool reapableQ(int child) noexcept;

  // A reaper that passed a held child over is woken through this once a hold
  // ends. Called on the releasing thread, never in signal context.
  using Waker = void (*)(void* cookie);
  // Registers the waker with its cookie; false when the table is full.
  static bool addWaker(Waker waker, void* cookie) noexcept;
  static void removeWaker(Waker waker, void* cookie) noexcept;

  // Children held at once at most: links whose program has not connected yet.
  static constexpr int kMostHeld = 1024;
};

}  // namespace Quorvane
