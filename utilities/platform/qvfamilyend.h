// Ending a launched child together with the processes it started (a
// wrapper's program), without a process group: each process is reached
// through a process descriptor of its own, so no signal ever meets a process
// that took a freed id.
#pragma once

namespace Quorvane::platform {

// Ends the child the descriptor names and every process descended from it,
// one at a time: each that has children is stopped, its children are held
// by descriptors once it stands still, and it is killed before the next is
// looked at, so that no caller that dies midway leaves a family stopped.
// Half the bound goes to that walk; the processes it has not reached by then
// are killed unstopped. Waits up to that long for each to end; true once all
// have.
// Signals nothing when the child has been reaped already (by whoever), and
// answers true then.
bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept;

}  // namespace Quorvane::platform
