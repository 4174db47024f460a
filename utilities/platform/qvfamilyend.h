// Ending a launched child together with the processes it started (a
// wrapper's program), without a process group: each process is reached
// through a process descriptor of its own, so no signal ever meets a process
// that took a freed id.
#pragma once

namespace Quorvane::platform {

// Stops the child the descriptor names, then every process descended from it
// (found by their parents, each stopped before its own children are looked
// for, so that none of them can be reaped and its id taken meanwhile), then
// kills them all. Waits up to that long for each to end; true once all have.
// Signals nothing when the child has been reaped already (by whoever), and
// answers true then.
bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept;

}  // namespace Quorvane::platform
