// How a program the library launched ended, for a test that checks it: the
// library reaps each such child as it ends, whatever the signal mask, and
// keeps how it ended for the Pipes child table, so its status is read there;
// a child the library did not keep (no process descriptors) is reaped here.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>

#include "support/qvtest.h"
#include "utilities/qvchildreaper.h"

namespace qvtest {

// True with *status a wait status (WIFEXITED and the rest read it) once the
// child has ended within the deadline.
inline bool AwaitLaunchedEnd(pid_t child, int* status,
                             std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  return WaitUntil(
      [&] {
        // A kept child is never reaped here: taken from under the keeper,
        // its end would read as an exit of unknown status to the library.
        Quorvane::QVChildReaper::End end;
        if (!Quorvane::QVChildReaper::endOf(child, &end)) return waitpid(child, status, WNOHANG) == child;
        if (!end.ended) return false;
        *status = end.killed ? (end.value & 0x7f) : ((end.value & 0xff) << 8);
        return true;
      },
      deadline);
}

}  // namespace qvtest
