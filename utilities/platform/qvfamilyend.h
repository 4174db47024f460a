// Ending a launched child together with the processes it started (a
// wrapper's program), without a process group: each process is reached
// through a process descriptor of its own, so no signal ever meets a process
// that took a freed id.
#pragma once

namespace Quorvane::platform {

// Makes the calling process the keeper of its orphaned descendants: a
// process it started that loses its parent is handed to it rather than to
// the system's first process, so an end of the family finds it. Called in a
// launched child before its exec (the setting stays through exec); safe
// after a fork.
void KeepOrphanedDescendants() noexcept;

// Ends the child the descriptor names and every process descended from it,
// and reaps the child. Nothing is stopped or traced: each round kills every
// live descendant found, children before parents, and waits for their ends;
// what they leave behind comes to the child (KeepOrphanedDescendants), so the
// next round finds it, until a round finds none. Then the child goes, and
// with it what it started since the last round (looked for once more as it
// ends; one its end outruns is the system's). Half
// the bound goes to the rounds; the whole of it bounds the wait for the
// child's end. True once the child has ended and every descendant found has.
// Answers true without signalling anything when the child has been reaped
// already (by whoever).
bool EndChildAndDescendants(int descriptor, int child, long milliseconds) noexcept;

}  // namespace Quorvane::platform
