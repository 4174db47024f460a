// Signals kept from the calling thread for a scope, so that a handler cannot
// run on this thread in the middle of what the scope changes.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace Quorvane {

class SignalsBlocked {
 public:
  explicit SignalsBlocked(std::initializer_list<int> numbers) noexcept {
    sigset_t block;
    sigemptyset(&block);
    for (int number : numbers) sigaddset(&block, number);
    restore_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }
  // Gives back the mask it found.
  ~SignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
  bool restore_ = false;
};

// Every signal but those a fault raises in the thread that caused it, kept
// from the calling thread for a scope: a thread started meanwhile inherits the
// mask. A thread of the library's starts so, since a signal sent to the
// process goes to any thread that does not block it, and a host that blocks
// one on its own threads (to take it with sigwait, say) means it for itself.
// No thread of the library's needs one: each waits on descriptors and
// conditions, and a signal it raises by a write of its own it holds back
// itself (utilities/platform/qvsigpipeheld.h).
class AsynchronousSignalsBlocked {
 public:
  AsynchronousSignalsBlocked() noexcept {
    sigset_t block;
    sigfillset(&block);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&block, fault);
    restore_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }
  ~AsynchronousSignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  AsynchronousSignalsBlocked(const AsynchronousSignalsBlocked&) = delete;
  AsynchronousSignalsBlocked& operator=(const AsynchronousSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
  bool restore_ = false;
};

}  // namespace Quorvane
