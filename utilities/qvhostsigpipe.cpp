/*
 * Keeps, in one atomic value, the SIGPIPE disposition in force when a change is first noted. A
 * launched child gets it back: ignored only when the program itself had ignored it.
 */
#include "utilities/qvhostsigpipe.h"

#include <signal.h>

#include <atomic>
#include <cstring>

namespace Quorvane {

namespace {

enum Kept : int { kNotYet = 0, kDefault, kIgnored };

std::atomic<int> gKept{kNotYet};

int InForce() noexcept {
  struct sigaction current;
  std::memset(&current, 0, sizeof current);
  // A failed query counts as the default action.
  if (sigaction(SIGPIPE, nullptr, &current) != 0) return kDefault;
  // A handler of the program's is gone at exec: the child has the default.
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN ? kIgnored : kDefault;
}

}  // namespace

void QVNoteHostSigpipe() noexcept {
  if (gKept.load() != kNotYet) return;
  int expected = kNotYet;
  // Of two first callers at once, only one reading is kept; the other's compare fails and changes
  // nothing.
  gKept.compare_exchange_strong(expected, InForce());
}

void QVForgetHostSigpipe() noexcept { gKept.store(kNotYet); }

void QVRestoreHostSigpipeInChild() noexcept {
  const int kept = gKept.load();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  // When nothing is kept yet, the disposition in force now decides.
  action.sa_handler = (kept == kNotYet ? InForce() : kept) == kIgnored ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace Quorvane
