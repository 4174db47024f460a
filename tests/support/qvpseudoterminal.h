// A pseudo-terminal for a test's child: the pair opened here, so that a
// machine without them (a bare root whose /dev/pts is not mounted) is told
// apart from a fault, and the test skips naming what is missing.
#pragma once

#include <linux/magic.h>
#include <pty.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvtest {

// Opens a pseudo-terminal: *master for the test, *terminal for the child to
// take as its own (both close-on-exec off, as openpty leaves them). Answers
// empty, or what this machine lacks for one.
inline std::string OpenPseudoTerminal(int* master, int* terminal) {
  if (openpty(master, terminal, nullptr, nullptr, nullptr) == 0) return "";
  const int error = errno;
  struct statfs pts {};
  if (statfs("/dev/pts", &pts) != 0 || pts.f_type != DEVPTS_SUPER_MAGIC) {
    return "this machine has no /dev/pts (no pseudo-terminal file system mounted there) for the test's terminal";
  }
  if (access("/dev/ptmx", R_OK | W_OK) != 0) return "this machine has no /dev/ptmx for the test's terminal";
  return std::string("this machine gives the test no pseudo-terminal: openpty: ") + std::strerror(error);
}

}  // namespace qvtest
