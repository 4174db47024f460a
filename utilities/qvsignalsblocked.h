// Signals kept from the calling thread for a scope, so that a handler cannot
// run on this thread in the middle of what the scope changes.
#pragma once

#include <signal.h>

#include <initializer_list>

namespace Quorvane {

class SignalsBlocked {
 public:
  explicit SignalsBlocked(std::initializer_list<int> numbers) noexcept : SignalsBlocked(SetOf(numbers)) {}
  // Gives back the mask it found.
  ~SignalsBlocked() {
    if (restore_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 protected:
  explicit SignalsBlocked(const sigset_t& block) noexcept {
    restore_ = pthread_sigmask(SIG_BLOCK, &block, &previous_) == 0;
  }

 private:
  static sigset_t SetOf(std::initializer_list<int> numbers) noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (int number : numbers) sigaddset(&set, number);
    return set;
  }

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
class AsynchronousSignalsBlocked : public SignalsBlocked {
 public:
  AsynchronousSignalsBlocked() noexcept : SignalsBlocked(AllButFaults()) {}

 private:
  static sigset_t AllButFaults() noexcept {
    sigset_t set;
    sigfillset(&set);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&set, fault);
    return set;
  }
};

}  // namespace Quorvane
