// Signals for the message layer: installing a plain handler, and arming a
// descriptor so that its input raises SIGIO (and urgent data SIGURG).
#include <signal.h>

#include <cstdint>
#include <cstring>

#include "device/qvmessagelayer.h"
#include "device/qvmessagepartials.h"
#include "utilities/qvhostsigpipe.h"
#include "utilities/qvsignalarms.h"
#include "utilities/qvsignalhandlermanager.h"

// The refusal answer of watchsignal, an integer cast to the handler type, so callers can tell a
// failed sigaction apart from any handler it returns.
qv_plain_signal_function WatchSignalRefused() noexcept {
  return reinterpret_cast<qv_plain_signal_function>(intptr_t{-10});
}

// The flags stay zero, so the new handler gets neither SA_RESTART nor SA_SIGINFO, and the mask is
// emptied explicitly so no other signal is held back while it runs.
qv_plain_signal_function watchsignal(int number, qv_plain_signal_function handler) noexcept {
  struct sigaction action;
  struct sigaction previous;
  std::memset(&action, 0, sizeof action);
  std::memset(&previous, 0, sizeof previous);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (number == SIGPIPE) Quorvane::QVNoteHostSigpipe();
  if (sigaction(number, &action, &previous) != 0) return WatchSignalRefused();
  // A handler installed with SA_SIGINFO lives in sa_sigaction, not sa_handler, so it is read from
  // there and handed back under the plain type.
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    return reinterpret_cast<qv_plain_signal_function>(reinterpret_cast<void*>(previous.sa_sigaction));
  }
  return previous.sa_handler;
}

int unix_arrange_to_get_msgs(int a, int b) noexcept {
  // A wins whenever it is not negative: a=-1, b=5 arms 5; a=4, b=5 arms only 4.
  const int fd = a >= 0 ? a : b;
  if (fd < 0) return 0;
  return Quorvane::QVArmForSignals(fd) ? 1 : 0;
}

int unix_arrange_to_stop_msgs(int fd) noexcept {
  if (fd < 0) return 0;
  // The partial record is dropped first, whatever the disarm answers, so a failed disarm still
  // leaves no stale bytes for a reused number.
  Quorvane::QVForgetPartialMessage(fd);
  return Quorvane::QVDisarmForSignals(fd) ? 1 : 0;
}
