// SIGIO after the library lets go of it: each disposition of the program's
// comes back as it was, its default included; a SIGIO the library's own
// descriptors raised and no thread took yet goes with the library, and the
// default meets only what comes after.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support/qvtest.h"
#include "utilities/qvsignalarms.h"
#include "utilities/qvsignalhandlermanager.h"

namespace {

using Quorvane::QVSignalHandlerManager;

void LibraryHandler(int) {}
void ProgramHandler(int) {}

struct sigaction Current() {
  struct sigaction now;
  std::memset(&now, 0, sizeof now);
  sigaction(SIGIO, nullptr, &now);
  return now;
}

void Install(void (*function)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = function;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGIO, &action, nullptr), 0);
}

struct Release {
  const char* how;
  std::function<void(QVSignalHandlerManager&)> run;  // the manager goes after it
};

TEST(SignalIO, ComesBackAsTheProgramHadIt) {
  const Release releases[] = {
      {"stop handling", [](QVSignalHandlerManager& m) { m.stopHandlingSignals(); }},
      {"last registration cleared", [](QVSignalHandlerManager& m) { m.clearHandlerWithFunction(SIGIO, &LibraryHandler); }},
      {"last manager destroyed", [](QVSignalHandlerManager&) {}},
  };
  struct Before {
    void (*disposition)(int);
    void (*after)(int);
  };
  const Before befores[] = {{SIG_DFL, SIG_DFL}, {SIG_IGN, SIG_IGN}, {&ProgramHandler, &ProgramHandler}};
  for (const Release& release : releases) {
    for (const Before& before : befores) {
      SCOPED_TRACE(release.how);
      Install(before.disposition);
      {
        QVSignalHandlerManager manager;
        manager.setHandlerFromFunction(SIGIO, &LibraryHandler, false);
        manager.startHandlingSignals();
        release.run(manager);
      }
      EXPECT_EQ(Current().sa_handler, before.after);
      // Nothing of this round stays registered for the next.
      QVSignalHandlerManager cleanup;
      cleanup.clearHandlerWithFunction(SIGIO, &LibraryHandler);
      cleanup.clearHandlerWithFunction(SIGIO, &ProgramHandler);  // kept as the one it replaced
      cleanup.stopHandlingSignals();
    }
  }
}

TEST(SignalIO, OnePendingWhenTheLibraryLetsGoDoesNotEndTheProgram) {
  const int status = qvtest::RunInChild([] {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    sigaction(SIGIO, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, SIGIO);
    int ends[2];
    if (pipe(ends) != 0) return 2;
    {
      QVSignalHandlerManager manager;
      manager.setHandlerFromFunction(SIGIO, &LibraryHandler, false);
      manager.startHandlingSignals();
      // The library takes SIGIO while a descriptor of its own is armed.
      if (!Quorvane::QVArmForSignals(ends[0])) return 2;
      // Raised while the library had it, taken by no thread yet.
      pthread_sigmask(SIG_BLOCK, &only, nullptr);
      kill(getpid(), SIGIO);
    }
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    Quorvane::QVDisarmForSignals(ends[0]);
    close(ends[0]);
    close(ends[1]);
    return Current().sa_handler == SIG_DFL ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the default did not come back; 2: a step failed";
}

}  // namespace
