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
  kSignalAsBefore = 0,  // the disposition in force acts on it (no link, or one that leaves nothing)
  kSignalClosesLink = 1,
  // Over Pipes, SIGINT and SIGTERM are the host's interrupt and terminate
  // messages; a terminate the program cannot act on (its write waits for a
  // host that reads nothing) ends it all the same, within the same bounds.
  kSignalIsHostMessage = 2,
};
extern std::atomic<int> QVSignalMeaningNow;

// Once the link is open, before its connect: a connect that can be stopped
// gets the link's yield function, which stops every wait once a signal is
// ending the program and otherwise answers as stdyielder does; the three
// signals then close the link. Else they act as before until it connected.
void QVNoteLinkOpened(QVLink* link) noexcept;
// Once it connected: over SharedMemory and TCPIP they close the link, whose
// every wait then stops on them; over TCP and Pipes they act as before
// (over Pipes a terminate ends the program even if it cannot act on it).
void QVNoteLinkConnected(QVLink* link) noexcept;
// The main thread closes its link and ends the environment now: a signal
// that is ending the program waits longer for that.
void QVNoteClosing() noexcept;

class QVSignalEnd {
 public:
  // Blocks the three signals (but one blocked at the start, and a hang-up
  // ignored at the start) in the calling thread, and so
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
