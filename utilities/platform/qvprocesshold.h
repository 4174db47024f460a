// Holding other processes still in a way that cannot outlast the holder: a
// plain stop stays until someone continues the process, so a holder that
// dies while it holds leaves it stopped for good; a hold of this kind ends
// by itself when the holding thread ends (with its process, above all), and
// the process runs on.
#pragma once

#include <chrono>
#include <vector>

namespace Quorvane::platform {

// The processes held by the thread that made this: every call must come from
// that thread. Whatever is still held at destruction is let go.
class ProcessHolds {
 public:
  using Clock = std::chrono::steady_clock;

  ProcessHolds() = default;
  ~ProcessHolds();
  ProcessHolds(const ProcessHolds&) = delete;
  ProcessHolds& operator=(const ProcessHolds&) = delete;

  // Holds every thread of the process with that id and process descriptor,
  // those it starts meanwhile included, and waits (until the deadline at
  // most) for them to stand still. False when the system refuses (the
  // process is traced or held already, a policy forbids it, it has ended):
  // nothing of it is held then. One whose first thread alone has ended is
  // held in its other threads. May throw std::bad_alloc, never with a
  // thread held unrecorded.
  bool hold(int id, int descriptor, Clock::time_point deadline);

  bool heldQ(int id) const noexcept;

  // Collects each held thread of that process that has ended, its first
  // thread only when collectFirst (never for a child of the caller, whose
  // reap is its own business): one that is not the caller's child goes on
  // to its parent. A process whose other threads are held can end only once
  // they are collected. True while some of its threads other than the first
  // stay held.
  bool collectEnded(int id, int descriptor, bool collectFirst) noexcept;

 private:
  struct Held {
    int process;
    int thread;
    bool collected;
  };

  bool holdThread(int process, int descriptor, int thread);
  bool threadHeldQ(int thread) const noexcept;
  void awaitStill(int process, Clock::time_point deadline) const;

  std::vector<Held> held_;
};

}  // namespace Quorvane::platform
