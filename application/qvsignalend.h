// How the program ends on SIGINT, SIGTERM or SIGHUP while it has a link:
// the main thread closes the link and ends the environment (which removes
// the link's shared memory and sync files), then the signal is raised again
// with its default action, so the parent still sees the process killed by
// it. Nothing of that runs in a signal handler: the three signals are
// blocked in every thread and one thread of the program takes them.
#pragma once

#include <atomic>
#include <thread>

#include "quorvane.h"
#include "utilities/qvuniquefd.h"

namespace Quorvane {

// The signal that is ending the program, 0 while none is. The link's yield
// function and the answer loop's wait stop as soon as it is set.
extern std::atomic<int> RVEndingSignal;

// What a signal the program takes means now; the main routine says.
enum QVSignalMeaning : int {
  kSignalAsBefore = 0,  // no link yet, or none left: the disposition in force acts on it
  kSignalClosesLink = 1,
  kSignalOverPipes = 2,  // SIGINT and SIGTERM are the host's messages over Pipes; SIGHUP closes
};
extern std::atomic<int> QVSignalMeaningNow;

// Once the link is open: what SIGINT, SIGTERM and SIGHUP mean while it lives.
void QVNoteLinkForSignals(QVLink* link) noexcept;

// The link's yield function: stops every wait once a signal is ending the
// program, else answers as stdyielder does (0 without one).
int QVYieldUnlessEnding(void* link, QVYieldParams* parameters);

class QVSignalEnd {
 public:
  // Blocks the three signals (those not ignored) in the calling thread, and so
  // in every thread started after it, and starts the thread that takes them.
  // Call it first in main.
  QVSignalEnd() noexcept;
  ~QVSignalEnd();
  QVSignalEnd(const QVSignalEnd&) = delete;
  QVSignalEnd& operator=(const QVSignalEnd&) = delete;

  // Stops the thread; answers status, or when a signal was ending the
  // program raises it again and does not return.
  int Finish(int status) noexcept;

 private:
  void Take() noexcept;
  void Stop() noexcept;

  detail::QVUniqueFd signals_;
  detail::QVUniqueFd stop_;
  std::thread taker_;
};

}  // namespace Quorvane
