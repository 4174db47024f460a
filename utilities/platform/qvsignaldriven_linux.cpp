// Linux: F_SETOWN with the process id and the O_ASYNC status flag. Linux
// also raises SIGIO for write space and connection events (extra wake-ups).
// F_SETSIG naming SIGIO itself makes the system send it with the
// descriptor and the kind of event in place of a bare signal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "utilities/platform/qvsignaldriven.h"

namespace Quorvane::platform {

bool ArmSignalDrivenInput(int fd) noexcept {
  if (fcntl(fd, F_SETOWN, getpid()) == -1 || fcntl(fd, F_SETSIG, SIGIO) == -1) return false;
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags | O_ASYNC) != -1;
}

bool DisarmSignalDrivenInput(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && fcntl(fd, F_SETFL, flags & ~O_ASYNC) != -1;
}

bool SignalDrivenInputQ(int fd) noexcept {
  const int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_ASYNC) != 0;
}

int SignalDrivenInputSource(const siginfo_t* info) noexcept {
  if (info == nullptr || info->si_signo != SIGIO) return -1;
  switch (info->si_code) {
    case POLL_IN:
    case POLL_OUT:
    case POLL_MSG:
    case POLL_ERR:
    case POLL_PRI:
    case POLL_HUP:
      return info->si_fd;
    default:
      return -1;
  }
}

}  // namespace Quorvane::platform
