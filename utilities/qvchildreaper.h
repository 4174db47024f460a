// The one keeper of the children the library launched. Each launch with a
// process descriptor gives its child here at once: the keeper's thread
// ("QV-ChildReaper") waits on every kept child's descriptor and reaps each
// as it ends, whatever the host's signal mask, and keeps how it ended for a
// table that asks (the Pipes child table). A child whose keeper goes (the
// process manager when the last environment ends, a Pipes world when its
// environment ends) is handed over here too, so that it is reaped when it
// ends, however late, and never stays a zombie for the rest of the program's
// life. Only children given here are ever waited for: a child the program
// started itself stays the program's to reap. SIGCHLD stays the callers'
// fallback for children launched without a descriptor.
#pragma once

#include <chrono>

namespace Quorvane {

class QVChildReaper {
 public:
  // How long an ending keeper waits for its children: their links are closed
  // by then, so a launched program normally ends within moments.
  static constexpr std::chrono::milliseconds kEndingBound{1000};

  // How a kept child ended, as far as it is known.
  struct End {
    bool ended = false;
    bool killed = false;  // by a signal; else it exited (or someone else reaped it)
    int value = 0;        // the exit code or the killing signal; 0 when someone else reaped it
  };

  // Keeps a child of this process from its launch: its descriptor (from the
  // launch, so it names that child and no later holder of the id) is copied,
  // the caller's stays the caller's. owner groups the children of one keeper
  // of the library's; with keepEnd how the child ended is kept for endOf
  // until forget. False (nothing kept) without memory or a copy of the
  // descriptor: the caller then reaps on SIGCHLD as before.
  static bool keep(int child, int descriptor, const void* owner, bool keepEnd) noexcept;
  // How the kept child stands; false when it is not kept here.
  static bool endOf(int child, End* end) noexcept;
  // Nobody asks after the kept child any more: its record goes, now if it has
  // ended, else once it is reaped.
  static void forget(int child) noexcept;
  // Every child kept for owner is handed over (see handOver).
  static void handOverAll(const void* owner) noexcept;

  // Takes over a child of this process that nothing else reaps from now on;
  // the next settle waits for it. Never waits, never throws. Ids below 1, and
  // children reaped already, are passed over.
  static void handOver(int child) noexcept;

  // Waits at most bound for the children handed over to end; those still
  // running then are reaped by the keeper's thread when they end, without
  // holding anyone up. The thread ends when it has no child left to wait
  // for (joined by the next settle or forget), and is stopped at exit (the
  // children still running then are the system's once the program is gone).
  static void settle(std::chrono::milliseconds bound) noexcept;
};

}  // namespace Quorvane
