// Waiting for one child of this process to end without collecting anything
// but that child: a descriptor that becomes readable once the child has ended
// (and stays so until it is reaped), the reaping through it, and a look at
// how it ended that leaves it unreaped.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace Quorvane::platform {

// Forks a child that starts only once the parent holds a process descriptor
// of it: until then it cannot have ended, so no reaper (the library's, or
// the program's own) can have collected it, and its id still names it when
// the descriptor is opened. The child then runs body(context), which must
// exec or _exit and make only calls that are safe after a fork. Answers the
// child's id, or -1 with errno when the fork (or the pipe the child waits
// on) fails; *descriptor gets the descriptor (close-on-exec, the caller's),
// or -1 where the system gives none. A child whose parent goes before it is
// told to start ends (127), whoever else holds the pipe it waits on. A
// child killed before it starts leaves the pipe readerless: the word's write
// then only fails, SIGPIPE held back on the calling thread alone, whatever
// the process's disposition of it.
pid_t ForkWithEndDescriptor(void (*body)(void*), void* context, int* descriptor) noexcept;

// A descriptor (close-on-exec) that becomes readable once the child has
// ended, or -1 with errno in *err: ESRCH when no process has that id any more
// (it was reaped already), another code when the system gives none. Opened
// while the child is still unreaped, it names that process and no later one
// that takes its id.
int OpenChildEndDescriptor(int child, int* err) noexcept;

// Sends the signal to the process the descriptor names, whatever holds its
// id now; false with errno (ESRCH once it has been reaped).
bool SignalThroughDescriptor(int descriptor, int signal) noexcept;

// Whether a wait's report (its si_code) is a child's end: a child that a
// thread of this process traces reports its trace stops to every wait of
// the process, whatever the wait asked for.
inline bool EndReportQ(int code) noexcept { return code == CLD_EXITED || code == CLD_KILLED || code == CLD_DUMPED; }

enum class ChildEndState { running, gone };

// Collects the child's status if it has ended (gone), also when it turns out
// to be no child of this process any more; running while it runs or is only
// stopped. With a descriptor of OpenChildEndDescriptor the child is reached
// through it alone; with -1, by its id.
ChildEndState ReapChildIfEnded(int descriptor, int child) noexcept;
// The same, telling how a child reaped here ended: *killed by a signal
// (*value the signal) or exited (*value its code); a child that someone else
// reaped leaves false and 0.
ChildEndState ReapChildIfEnded(int descriptor, int child, bool* killed, int* value) noexcept;

// How a child stands, looked at without reaping it: running (or stopped),
// exited, killed by a signal, or not a child of this process (any more: it
// was reaped, by whoever).
// An exited child's status goes to *exitStatus when given.
enum class ChildLook { running, exited, killed, notOurs };
ChildLook LookAtChild(int child, int* exitStatus = nullptr) noexcept;

}  // namespace Quorvane::platform
