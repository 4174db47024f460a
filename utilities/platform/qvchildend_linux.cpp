// Linux: a process descriptor (pidfd) polls readable once its process has
// ended, and waitid reaps through it, so no other child is ever collected;
// waitid with WNOWAIT looks at a child without collecting it.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utilities/platform/qvchildend.h"
#include "utilities/platform/qvsigpipeheld.h"

namespace Quorvane::platform {

int OpenChildEndDescriptor(int child, int* err) noexcept {
  if (child < 1) {
    *err = ESRCH;
    return -1;
  }
  // Close-on-exec by itself. The call does not block, but a supervisor of
  // system calls (a sandbox) can make it wait, and a signal then interrupts it.
  long fd;
  while ((fd = syscall(SYS_pidfd_open, static_cast<pid_t>(child), 0U)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  return static_cast<int>(fd);
}

namespace {

// How often a child waiting for the word looks whether its parent is still
// there.
constexpr int kParentLookMilliseconds = 50;

// In the child: true once the word has come; false when the pipe ended
// without it or the parent has gone. Another launch's child, forked by
// another thread meanwhile, may hold the write end (and wait in turn for a
// word this child holds the pipe of): the end of the pipe alone would not
// come. Async-signal-safe calls only.
bool AwaitWord(int readEnd, pid_t parent) {
  for (;;) {
    // Asked before each wait too, for a parent that went before the fork.
    // The parent is the process, not the forking thread: the end of that
    // thread changes nothing here. A parent that gave the word and went at
    // once (killed) left the word in the pipe: it is still read, one last
    // time without waiting.
    const bool parentGone = getppid() != parent;
    pollfd ready{readEnd, POLLIN, 0};
    const int polled = poll(&ready, 1, parentGone ? 0 : kParentLookMilliseconds);
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) {
      if (parentGone) return false;
      continue;
    }
    char word = 0;
    const ssize_t got = read(readEnd, &word, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1;
  }
}

}  // namespace

pid_t ForkWithEndDescriptor(void (*body)(void*), void* context, int* descriptor) noexcept {
  *descriptor = -1;
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) return -1;
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(go[0]);
    close(go[1]);
    errno = err;
    return -1;
  }
  if (child == 0) {
    close(go[1]);
    const bool started = AwaitWord(go[0], parent);
    close(go[0]);
    // The parent went before it could hold the child: nothing to start.
    if (!started) _exit(127);
    body(context);
    _exit(127);
  }
  close(go[0]);
  int err = 0;
  *descriptor = OpenChildEndDescriptor(child, &err);
  // A word, not the end of the pipe: a child another thread forks meanwhile
  // holds the write end until it execs.
  const char word = 1;
  {
    SigpipeHeld held;
    while (write(go[1], &word, 1) < 0 && errno == EINTR) {
    }
  }
  close(go[1]);
  return child;
}

bool SignalThroughDescriptor(int descriptor, int signal) noexcept {
  // The call does not block, but a supervisor of system calls (a sandbox)
  // can make it wait, and a signal then interrupts it: a stop or a kill
  // must not be lost to that.
  long result;
  while ((result = syscall(SYS_pidfd_send_signal, descriptor, signal, nullptr, 0U)) != 0 && errno == EINTR) {
  }
  return result == 0;
}

ChildEndState ReapChildIfEnded(int descriptor, int child) noexcept {
  bool killed = false;
  int value = 0;
  return ReapChildIfEnded(descriptor, child, &killed, &value);
}

ChildEndState ReapChildIfEnded(int descriptor, int child, bool* killed, int* value) noexcept {
  *killed = false;
  *value = 0;
  const int savedErrno = errno;
  siginfo_t info;
  const auto wait = [&](int options) {
    std::memset(&info, 0, sizeof info);
    int result;
    do {
      result = descriptor >= 0 ? waitid(P_PIDFD, static_cast<id_t>(descriptor), &info, options)
                               : waitid(P_PID, static_cast<id_t>(child), &info, options);
    } while (result < 0 && errno == EINTR);
    return result;
  };
  // Looked at first, and collected only if it is the end: a child that a
  // thread of this process traces (a close holding its family still)
  // reports its trace stops to every wait here, asked for or not.
  int result = wait(WEXITED | WNOHANG | WNOWAIT);
  // A system that makes process descriptors but cannot wait through them.
  if (result < 0 && errno == EINVAL && descriptor >= 0) return ReapChildIfEnded(-1, child, killed, value);
  if (result == 0 && info.si_pid != 0 && !EndReportQ(info.si_code)) {
    errno = savedErrno;
    return ChildEndState::running;
  }
  if (result == 0 && info.si_pid != 0) result = wait(WEXITED | WNOHANG);
  const bool running = result == 0 && info.si_pid == 0;
  if (result == 0 && info.si_pid != 0) {
    *killed = info.si_code != CLD_EXITED;
    *value = info.si_status;
  }
  // Any failure (ECHILD above all) means there is nothing of ours left to wait for.
  errno = savedErrno;
  return running ? ChildEndState::running : ChildEndState::gone;
}

ChildLook LookAtChild(int child, int* exitStatus) noexcept {
  if (child < 1) return ChildLook::notOurs;
  const int savedErrno = errno;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int result;
  do {
    result = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (result < 0 && errno == EINTR);
  errno = savedErrno;
  if (result < 0) return ChildLook::notOurs;
  if (info.si_pid != child || !EndReportQ(info.si_code)) return ChildLook::running;
  if (info.si_code != CLD_EXITED) return ChildLook::killed;
  if (exitStatus != nullptr) *exitStatus = info.si_status;
  return ChildLook::exited;
}

}  // namespace Quorvane::platform
