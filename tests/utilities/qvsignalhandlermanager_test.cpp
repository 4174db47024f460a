/*
 * Exercises QVSignalHandlerManager: several handlers registered on one signal, the single
 * dispatcher (actualSignalHandler) the manager puts into the system, and how the disposition that
 * stood before comes back once the manager lets a signal go. The handlers record their own
 * addresses through lock-free atomics, and each case compares that record against sorted
 * addresses. The registration tables and disposition bits are process-wide, so SetUp resets the
 * system dispositions of the signals the cases use, and TearDown clears every registration a case
 * made. Special cases cover an ignored SIGHUP, SIGCHLD taken on need, refused signal numbers,
 * SIGSEGV in a child, concurrent changes, and record and disposition-set printing.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/qvtest.h"
#include "utilities/qvexception.h"
#include "utilities/qvsignalhandlermanager.h"

using namespace Quorvane;

namespace {

// Handlers record the order they ran in with async-signal-safe operations only.
std::atomic<int> callCount{0};
// Holds up to 16 handler addresses in the order they ran; calls past the sixteenth are still
// counted in callCount but are not stored.
std::atomic<uintptr_t> callOrder[16];

void Record(uintptr_t address) {
  // fetch_add hands each call its own slot even if handlers interleave, e.g. the third call gets
  // slot 2 and stores there.
  const int slot = callCount.fetch_add(1);
  if (slot < 16) callOrder[slot].store(address);
}
void HandlerA(int) { Record(reinterpret_cast<uintptr_t>(&HandlerA)); }
void HandlerB(int) { Record(reinterpret_cast<uintptr_t>(&HandlerB)); }
void HandlerC(int, siginfo_t*, void*) { Record(reinterpret_cast<uintptr_t>(&HandlerC)); }
void EarlierHandler(int) { Record(reinterpret_cast<uintptr_t>(&EarlierHandler)); }

// Reads min(callCount, 16) slots, so after 20 calls only the first 16 addresses come back.
std::vector<uintptr_t> Calls() {
  std::vector<uintptr_t> calls;
  for (int i = 0; i < std::min(callCount.load(), 16); ++i) calls.push_back(callOrder[i].load());
  return calls;
}
// Only the counter is reset; old slot values are never read because Calls stops at the count, and
// each new call overwrites its slot first.
void ResetCalls() { callCount.store(0); }

// A null new action only queries the disposition; the memset means a failed query returns a zeroed
// struct instead of garbage.
struct sigaction Current(int number) {
  struct sigaction now;
  std::memset(&now, 0, sizeof now);
  sigaction(number, nullptr, &now);
  return now;
}

// Reads whichever union member SA_SIGINFO says is in use, so both handler kinds compare as plain
// addresses.
uintptr_t CurrentAddress(int number) {
  struct sigaction now = Current(number);
  if ((now.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<uintptr_t>(now.sa_sigaction);
  return reinterpret_cast<uintptr_t>(now.sa_handler);
}

// No flags and an empty mask; an ASSERT failure inside this void helper returns only from the
// helper, and the calling test goes on.
void Install(int number, void (*function)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = function;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(number, &action, nullptr), 0);
}

// The one function the manager installs for each signal it holds; comparing a signal's current
// address against it tells whether the manager holds that signal.
const uintptr_t kDispatcher = reinterpret_cast<uintptr_t>(&actualSignalHandler);

// Every case starts from default dispositions for the signals it uses and
// leaves the process-wide tables reset.
class SignalManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetCalls();
    // SIGPIPE starts ignored, so a write to a pipe with no reader fails with an error instead of
    // ending the test process.
    for (int number : {SIGUSR1, SIGUSR2, SIGCHLD, SIGTERM, SIGINT, SIGHUP}) Install(number, SIG_DFL);
    Install(SIGPIPE, SIG_IGN);
  }
  // The tables outlive a manager whose handling was stopped: take this case's
  // registrations out so that cases run in one process do not meet them.
  void TearDown() override {
    // A fresh manager reaches the same process-wide tables as the one the case used.
    QVSignalHandlerManager manager;
    manager.stopHandlingSignals();
    for (int number = 1; number <= maxSignalHandlerNumber; ++number) {
      // These are the numbers SignalsReservedByTheSystemAreRefused expects to be refused, so there
      // is nothing to clear there.
      if (number == 32 || number == 33) continue;
      for (auto function : {&HandlerA, &HandlerB, &EarlierHandler}) {
        manager.clearHandlerWithFunction(number, function);
      }
      // HandlerC has the three-argument type, so it cannot share the initializer list with the
      // one-argument handlers.
      manager.clearHandlerWithFunction(number, &HandlerC);
    }
  }
};

}  // namespace

// Handlers run in ascending address order rather than registration order, and a duplicate
// registration adds no second call, so three calls are expected.
TEST_F(SignalManager, SeveralHandlersShareASignalInAddressOrder) {
  QVSignalHandlerManager manager;
  manager.setHandlerFromFunction(SIGUSR1, &HandlerB, false);
  manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
  manager.setHandlerFromFunction(SIGUSR1, &HandlerC, false);
  manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);  // kept once
  manager.startHandlingSignals();
  EXPECT_EQ(CurrentAddress(SIGUSR1), kDispatcher);
  raise(SIGUSR1);
  std::vector<uintptr_t> expected = {reinterpret_cast<uintptr_t>(&HandlerA),
                                     reinterpret_cast<uintptr_t>(&HandlerB),
                                     reinterpret_cast<uintptr_t>(&HandlerC)};
  // Function addresses depend on how the binary was linked, so the expected order is computed
  // rather than written out.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Calls(), expected);

  // A cleared registration is no longer called; the others still are.
  ResetCalls();
  // Clearing takes effect while the dispatcher stays installed; no restart is needed.
  manager.clearHandlerWithFunction(SIGUSR1, &HandlerB);
  raise(SIGUSR1);
  expected.erase(std::find(expected.begin(), expected.end(),
                           reinterpret_cast<uintptr_t>(&HandlerB)));
  EXPECT_EQ(Calls(), expected);
  manager.stopHandlingSignals();
}

// The handler found in the system at start is kept as a registration, called with the program's
// handler, and put back when the signal is let go.
TEST_F(SignalManager, EarlierHandlerIsKeptCalledAndPutBack) {
  Install(SIGUSR2, &EarlierHandler);
  {
    QVSignalHandlerManager manager;
    manager.setHandlerFromFunction(SIGUSR2, &HandlerA, false);
    manager.startHandlingSignals();
    manager.handleSignal(SIGUSR2);  // a second time records nothing new
    raise(SIGUSR2);
    std::vector<uintptr_t> expected = {reinterpret_cast<uintptr_t>(&HandlerA),
                                       reinterpret_cast<uintptr_t>(&EarlierHandler)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Calls(), expected);
    std::ostringstream printed;
    printed << manager;
    // Two registrations: the program's and the one found in the system; the
    // dispatcher itself is never recorded as pre-existing.
    const std::string text = printed.str();
    size_t entries = 0;
    // Each search resumes one byte past the last match, so every "<entry>" is counted exactly
    // once.
    for (size_t at = text.find("<entry>"); at != std::string::npos; at = text.find("<entry>", at + 1)) {
      ++entries;
    }
    EXPECT_EQ(entries, 2u);
    EXPECT_EQ(text.find("<first>" + std::to_string(kDispatcher) + "</first>"), std::string::npos);

    // Stopping one signal restores that signal alone, and handleSignal then takes it again without
    // a full restart.
    manager.stopHandlingSignal(SIGUSR2);
    EXPECT_EQ(CurrentAddress(SIGUSR2), reinterpret_cast<uintptr_t>(&EarlierHandler));
    manager.handleSignal(SIGUSR2);
    EXPECT_EQ(CurrentAddress(SIGUSR2), kDispatcher);
  }
  // The last manager puts the earlier handler back.
  EXPECT_EQ(CurrentAddress(SIGUSR2), reinterpret_cast<uintptr_t>(&EarlierHandler));
}

// Every signal gets its prior disposition back after stopHandlingSignals and again after the last
// manager is destroyed; SIGUSR1 starting ignored shows that an ignored signal other than SIGHUP is
// still taken.
TEST_F(SignalManager, StoppingPutsBackTheDispositionThatStoodBefore) {
  struct Case {
    int number;
    void (*before)(int);
  };
  const Case cases[] = {{SIGCHLD, SIG_DFL}, {SIGTERM, SIG_DFL}, {SIGINT, SIG_DFL},
                        {SIGHUP, SIG_DFL},  {SIGPIPE, SIG_IGN}, {SIGUSR1, SIG_IGN}};
  for (const Case& c : cases) Install(c.number, c.before);
  {
    QVSignalHandlerManager manager;
    // SIGCHLD as where a child of the library's is kept without a descriptor.
    QVSignalHandlerManager::needChildSignal();
    for (const Case& c : cases) manager.setHandlerFromFunction(c.number, &HandlerA, false);
    manager.startHandlingSignals();
    // The streamed number names the failing signal in the gtest message.
    for (const Case& c : cases) EXPECT_EQ(CurrentAddress(c.number), kDispatcher) << c.number;
    manager.stopHandlingSignals();
    for (const Case& c : cases) {
      EXPECT_EQ(CurrentAddress(c.number), reinterpret_cast<uintptr_t>(c.before)) << c.number;
    }
    // Again through the destruction of the last manager.
    manager.startHandlingSignals();
  }
  for (const Case& c : cases) {
    EXPECT_EQ(CurrentAddress(c.number), reinterpret_cast<uintptr_t>(c.before)) << c.number;
  }
}

// A hang-up the program ignores (nohup) stays ignored whatever the library
// does with its registrations; any other ignored signal is taken over.
TEST_F(SignalManager, AnIgnoredHangUpStaysIgnored) {
  Install(SIGHUP, SIG_IGN);
  Install(SIGUSR1, SIG_IGN);
  {
    QVSignalHandlerManager manager;
    manager.setHandlerFromFunction(SIGHUP, &HandlerA, false);
    manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
    manager.startHandlingSignals();
    // HandlerA is registered, yet the ignored SIGHUP is never taken.
    EXPECT_EQ(CurrentAddress(SIGHUP), reinterpret_cast<uintptr_t>(SIG_IGN));
    EXPECT_EQ(CurrentAddress(SIGUSR1), kDispatcher);
    // A further registration followed by an explicit handleSignal still leaves SIG_IGN in place.
    manager.setHandlerFromFunction(SIGHUP, &HandlerB, false);
    manager.handleSignal(SIGHUP);
    EXPECT_EQ(CurrentAddress(SIGHUP), reinterpret_cast<uintptr_t>(SIG_IGN));
    // The ASSERT proves the signal was sent, so an empty record means it was ignored rather than
    // never raised.
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_TRUE(Calls().empty());
    manager.stopHandlingSignals();
    EXPECT_EQ(CurrentAddress(SIGHUP), reinterpret_cast<uintptr_t>(SIG_IGN));
    // Left to its default by the program later, it is taken as any other.
    Install(SIGHUP, SIG_DFL);
    manager.startHandlingSignals();
    EXPECT_EQ(CurrentAddress(SIGHUP), kDispatcher);
  }
  // The last manager restores what stood when it took SIGHUP, which is the default the program set
  // at the later step, not the earlier SIG_IGN.
  EXPECT_EQ(CurrentAddress(SIGHUP), reinterpret_cast<uintptr_t>(SIG_DFL));
  EXPECT_EQ(CurrentAddress(SIGUSR1), reinterpret_cast<uintptr_t>(SIG_IGN));
}

// Clearing the only registration restores the disposition at once, without waiting for
// stopHandlingSignals.
TEST_F(SignalManager, ClearingTheLastRegistrationPutsBackTheDisposition) {
  QVSignalHandlerManager manager;
  // SIGCHLD as where a child of the library's is kept without a descriptor.
  QVSignalHandlerManager::needChildSignal();
  manager.setHandlerFromFunction(SIGCHLD, &HandlerA, false);
  manager.startHandlingSignals();
  EXPECT_EQ(CurrentAddress(SIGCHLD), kDispatcher);
  manager.clearHandlerWithFunction(SIGCHLD, &HandlerA);
  EXPECT_EQ(CurrentAddress(SIGCHLD), reinterpret_cast<uintptr_t>(SIG_DFL));
  // A child's exit status is still there to collect (SIG_IGN would lose it).
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child exits with a distinctive status that the parent then checks through waitpid.
  if (child == 0) _exit(7);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  manager.stopHandlingSignals();
}

// The library's own SIGCHLD records take the signal only once a child of the
// library's is kept without a descriptor of its end; a handler the program
// registers through the public calls takes it at once.
TEST_F(SignalManager, ChildSignalIsTakenOnlyWhenAChildNeedsIt) {
  Install(SIGCHLD, SIG_IGN);
  {
    QVSignalHandlerManager manager;
    manager.setHandlerFromFunction(SIGCHLD, &HandlerA, false);
    manager.startHandlingSignals();
    // Without needChildSignal the false registration leaves the prior SIG_IGN standing.
    EXPECT_EQ(CurrentAddress(SIGCHLD), reinterpret_cast<uintptr_t>(SIG_IGN));
    QVSignalHandlerManager::needChildSignal();
    EXPECT_EQ(CurrentAddress(SIGCHLD), kDispatcher);
  }
  // Destroying the last manager hands the ignored disposition back after the need took SIGCHLD.
  EXPECT_EQ(CurrentAddress(SIGCHLD), reinterpret_cast<uintptr_t>(SIG_IGN));
  {
    QVSignalHandlerManager manager;
    manager.setHandlerFromFunction(SIGCHLD, &HandlerA, false);
    manager.startHandlingSignals();
    EXPECT_EQ(CurrentAddress(SIGCHLD), reinterpret_cast<uintptr_t>(SIG_IGN)) << "the need went with the last manager";
    // With the third argument true the dispatcher goes in at once, while the false registration at
    // the start of this block left SIGCHLD ignored.
    manager.setHandlerFromFunction(SIGCHLD, &HandlerB, true);
    EXPECT_EQ(CurrentAddress(SIGCHLD), kDispatcher);
  }
}

// A disposition the program set after the dispatcher went in is the
// program's: whichever way the manager lets the signal go, it stands, over
// a default or an earlier handler alike.
TEST_F(SignalManager, ASettingTheProgramMadeSinceStandsWhereverTheSignalIsLetGo) {
  enum class LetGo { kStopOne, kStopAll, kClearLast, kLastManagerEnds };
  const LetGo ways[] = {LetGo::kStopOne, LetGo::kStopAll, LetGo::kClearLast, LetGo::kLastManagerEnds};
  // Sixteen combinations: four ways to let go, two prior dispositions and two settings made by the
  // program afterwards.
  for (LetGo way : ways) {
    for (void (*before)(int) : {SIG_DFL, &EarlierHandler}) {
      for (void (*since)(int) : {SIG_IGN, &HandlerB}) {
        SCOPED_TRACE(testing::Message() << "way " << static_cast<int>(way) << ", earlier handler "
                                        << (before != SIG_DFL) << ", ignored since " << (since == SIG_IGN));
        Install(SIGUSR1, before);
        {
          QVSignalHandlerManager manager;
          manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
          manager.startHandlingSignals();
          ASSERT_EQ(CurrentAddress(SIGUSR1), kDispatcher);
          // The program overrides the dispatcher; every way of letting go must leave this setting
          // standing.
          Install(SIGUSR1, since);
          if (way == LetGo::kStopOne) manager.stopHandlingSignal(SIGUSR1);
          if (way == LetGo::kStopAll) manager.stopHandlingSignals();
          if (way == LetGo::kClearLast) {
            manager.clearHandlerWithFunction(SIGUSR1, &HandlerA);
            // An earlier handler counts as a registration of its own (see
            // EarlierHandlerIsKeptCalledAndPutBack), so it must be cleared too before SIGUSR1 has
            // none left.
            if (before != SIG_DFL) manager.clearHandlerWithFunction(SIGUSR1, &EarlierHandler);
          }
          if (way != LetGo::kLastManagerEnds) {
            EXPECT_EQ(CurrentAddress(SIGUSR1), reinterpret_cast<uintptr_t>(since));
          }
        }
        EXPECT_EQ(CurrentAddress(SIGUSR1), reinterpret_cast<uintptr_t>(since));
        // SetUp does not rerun between combinations, so registrations are cleared here; SIGUSR1's
        // disposition is reset by the next Install.
        TearDown();
      }
    }
  }
}

TEST_F(SignalManager, ClearDispositionBitInstallsNothing) {
  QVSignalHandlerManager manager;
  // A static call, so the bit applies to every manager; with it cleared, registering, handleSignal
  // and start all leave SIGUSR1 at its default, and nothing is printed as a table.
  QVSignalHandlerManager::setSignalDisposition(SIGUSR1, false);
  manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
  manager.handleSignal(SIGUSR1);
  manager.startHandlingSignals();
  EXPECT_EQ(CurrentAddress(SIGUSR1), reinterpret_cast<uintptr_t>(SIG_DFL));
  std::ostringstream printed;
  printed << manager;
  EXPECT_EQ(printed.str().find("<table>"), std::string::npos);
  manager.stopHandlingSignal(SIGUSR1);
  manager.clearHandlerWithFunction(SIGUSR1, &HandlerA);
  EXPECT_EQ(CurrentAddress(SIGUSR1), reinterpret_cast<uintptr_t>(SIG_DFL));
  manager.stopHandlingSignals();
  // Setting the bit back keeps later cases in this process able to take SIGUSR1.
  QVSignalHandlerManager::setSignalDisposition(SIGUSR1, true);
}

// Once handling has started, a new signal's registration installs the dispatcher immediately.
TEST_F(SignalManager, RegistrationAfterStartIsDispatchedAtOnce) {
  QVSignalHandlerManager manager;
  manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
  manager.startHandlingSignals();
  EXPECT_EQ(CurrentAddress(SIGUSR2), reinterpret_cast<uintptr_t>(SIG_DFL));
  manager.setHandlerFromFunction(SIGUSR2, &HandlerB, false);
  EXPECT_EQ(CurrentAddress(SIGUSR2), kDispatcher);
  raise(SIGUSR2);
  EXPECT_EQ(Calls(), std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&HandlerB)});
  manager.stopHandlingSignals();
}

// The handler found when the registration is made after start is kept, called alongside HandlerB,
// and put back by stopHandlingSignals.
TEST_F(SignalManager, RegistrationAfterStartKeepsTheHandlerItReplaces) {
  Install(SIGUSR2, &EarlierHandler);
  QVSignalHandlerManager manager;
  manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
  manager.startHandlingSignals();
  manager.setHandlerFromFunction(SIGUSR2, &HandlerB, false);
  raise(SIGUSR2);
  std::vector<uintptr_t> expected = {reinterpret_cast<uintptr_t>(&HandlerB),
                                     reinterpret_cast<uintptr_t>(&EarlierHandler)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Calls(), expected);
  manager.stopHandlingSignals();
  EXPECT_EQ(CurrentAddress(SIGUSR2), reinterpret_cast<uintptr_t>(&EarlierHandler));
}

TEST_F(SignalManager, SignalsReservedByTheSystemAreRefused) {
  QVSignalHandlerManager manager;
  for (int number : {32, 33}) {
    try {
      manager.setHandlerFromFunction(number, &HandlerA, false);
      ADD_FAILURE() << "signal " << number << " accepted";
    } catch (const QVException& e) {
      // The refusal is reported as a failed system call carrying EINVAL.
      EXPECT_EQ(e.getType(), qvexceptiontype::systemCallFailed);
      EXPECT_EQ(e.getCode(), EINVAL);
      EXPECT_EQ(ToStdString(e.getWhat()), "installHandlerInSystem caught an error from sigaction.");
    }
    EXPECT_THROW(QVSignalHandlerManager::ignoreSignal(number), QVException);
  }
  std::ostringstream printed;
  printed << manager;
  // No table is printed, so the refused registrations left nothing behind.
  EXPECT_EQ(printed.str().find("<table>"), std::string::npos);
}

TEST_F(SignalManager, SegvWithoutEarlierHandlerRunsRegistrationsThenEndsTheProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The handlers are plain function pointers and cannot capture, so the descriptor goes through a
  // static.
  static int writeEnd;
  writeEnd = fds[1];
  struct Writers {
    static void One(int) { (void)!write(writeEnd, "1", 1); }
    static void Two(int, siginfo_t*, void*) { (void)!write(writeEnd, "2", 1); }
  };
  // SIGSEGV ends the process, so the case runs in a child and inspects its wait status.
  const int status = qvtest::RunInChild([] {
    // No earlier handler: whatever a sanitizer installed goes.
    Install(SIGSEGV, SIG_DFL);
    QVSignalHandlerManager manager;
    manager.setHandlerFromFunction(SIGSEGV, &Writers::One, false);
    manager.setHandlerFromFunction(SIGSEGV, &Writers::Two, false);
    manager.startHandlingSignals();
    // With no earlier handler, both registrations run and the default then ends the child by
    // SIGSEGV.
    raise(SIGSEGV);
    return 0;  // not reached
  });
  // The parent closes its write end so read sees end of file once the child's copy is gone too.
  close(fds[1]);
  std::string written;
  char buffer[8];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof buffer)) > 0) written.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // Write order follows handler addresses, so the characters are sorted before comparing.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, "12");
}

// When an earlier handler exists, only it runs; here it exits with status 3, and "O" must never
// appear.
TEST_F(SignalManager, SegvWithEarlierHandlerCallsOnlyThatOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  static int writeEnd;
  writeEnd = fds[1];
  struct Writers {
    static void Earlier(int) {
      (void)!write(writeEnd, "E", 1);
      _exit(3);
    }
    static void Ours(int) { (void)!write(writeEnd, "O", 1); }
  };
  const int status = qvtest::RunInChild([] {
    Install(SIGSEGV, &Writers::Earlier);
    QVSignalHandlerManager manager;
    manager.setHandlerFromFunction(SIGSEGV, &Writers::Ours, false);
    manager.startHandlingSignals();
    raise(SIGSEGV);
    return 0;
  });
  close(fds[1]);
  char buffer[8];
  // One read is enough because at most one byte is expected; a negative n is mapped to an empty
  // string.
  const ssize_t n = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "E");
}

TEST_F(SignalManager, DispatchWhileAnotherThreadChangesRegistrations) {
  QVSignalHandlerManager manager;
  manager.setHandlerFromFunction(SIGUSR1, &HandlerA, false);
  manager.startHandlingSignals();
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    // A second manager works on the same process-wide SIGUSR1 table as the first.
    QVSignalHandlerManager own;
    while (!stop.load()) {
      own.setHandlerFromFunction(SIGUSR1, &HandlerB, false);
      own.setHandlerFromFunction(SIGUSR1, &HandlerC, false);
      own.clearHandlerWithFunction(SIGUSR1, &HandlerB);
      own.clearHandlerWithFunction(SIGUSR1, &HandlerC);
    }
  });
  // Each raise dispatches while the other thread may be mid-change; HandlerA must be found every
  // time.
  for (int i = 0; i < 20000; ++i) {
    ResetCalls();
    raise(SIGUSR1);
    // HandlerA is registered throughout, so every dispatch reaches it.
    const std::vector<uintptr_t> calls = Calls();
    ASSERT_NE(std::find(calls.begin(), calls.end(), reinterpret_cast<uintptr_t>(&HandlerA)),
              calls.end());
  }
  stop.store(true);
  changer.join();
  manager.stopHandlingSignals();
}

TEST_F(SignalManager, RecordsAndDispositionSet) {
  // The three records a, sameKey and invalid differ only in their boolean arguments, and only the
  // last of these affects equality.
  const QVSignalHandler a(SIGUSR1, &HandlerA, false, false, true);
  const QVSignalHandler sameKey(SIGUSR1, &HandlerA, true, true, true);
  const QVSignalHandler invalid(SIGUSR1, &HandlerA, false, false, false);
  const QVSignalHandler info(SIGUSR1, &HandlerC, false, false, true);
  EXPECT_EQ(a, sameKey);  // flags other than valid are not compared
  EXPECT_NE(a, invalid);
  EXPECT_NE(a, info);
  // A handler of the three-argument type is marked as taking siginfo.
  EXPECT_TRUE(info.siginfoHandlerQ());
  EXPECT_FALSE(a.siginfoHandlerQ());
  EXPECT_EQ(QVSignalHandlerManager::ignoreHandler(SIGUSR1).getHandlerFunction(),
            reinterpret_cast<uintptr_t>(SIG_IGN));
  // The default handler record carries function value 0.
  EXPECT_EQ(QVSignalHandlerManager::defaultHandler(SIGUSR1).getHandlerFunction(), 0u);

  QVSignalHandlerDispositionSet set;
  std::ostringstream fresh;
  fresh << set;
  // A fresh set prints one '1' for each of the signals 1 through 60.
  EXPECT_EQ(fresh.str(), "<QVSignalHandlerDispositionSet>" + std::string(60, '1') +
                             "</QVSignalHandlerDispositionSet>");
  set.doNotHandleSignal(1);
  set.doNotHandleSignal(60);
  set.doNotHandleSignal(61);  // outside the set: nothing
  EXPECT_FALSE(set.getSignalDisposition(1));
  // A number outside the set reads as not handled.
  EXPECT_FALSE(set.getSignalDisposition(61));
  std::ostringstream narrowed;
  narrowed << set;
  // Signals 1 and 60 print as '0' at each end, with the 58 others between them.
  EXPECT_EQ(narrowed.str(), "<QVSignalHandlerDispositionSet>0" + std::string(58, '1') +
                                "0</QVSignalHandlerDispositionSet>");
  EXPECT_NE(set, QVSignalHandlerDispositionSet());
  set.reset();
  // reset returns every bit to handled, equal to a fresh set.
  EXPECT_EQ(set, QVSignalHandlerDispositionSet());
}
