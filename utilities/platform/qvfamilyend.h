// Ending a launched child together with the processes it started (a
// wrapper's program), without a process group: each process is reached
// through a process descriptor of its own, so no signal ever meets a process
// that took a freed id.
#pragma once

namespace Quorvane::platform {

// Ends the child the descriptor names and every process descended from it:
// each is held still (qvprocesshold.h) and its children by descriptors, and
// only then are all killed, children before parents. A caller that dies
// midway leaves the family running, not stopped. A process that cannot be
// held is stopped only when it has children and killed at once, as soon as
// they are held. Half the bound goes to that walk; the processes it has not
// reached by then are killed unstopped. Waits up to that long for each to
// end; true once all have. The caller's thread must not end meanwhile; the
// caller's waits for any child may meet the held processes' stops and ends.
// Signals nothing when the child has been reaped already (by whoever), and
// answers true then.
bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept;

}  // namespace Quorvane::platform
