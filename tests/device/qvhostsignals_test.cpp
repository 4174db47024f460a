// The host's own signal handling while the library runs in its process, and
// after: a host that ignores SIGCHLD keeps having its children reaped by the
// system, whether or not a launched program of the library's came and went;
// a host that blocks its signals on its own threads and waits for them
// gets each itself, none taken by a thread of the library's; after the
// library's end every disposition is the one the host had before; a
// handler the host set before the library's start runs as the host set it
// (its mask, a one-shot, no deferral, no call for a child's stop), and a
// SIGPIPE handler of its own is called for its SIGPIPE whatever link came,
// and launches made side by side leave SIGPIPE as it stood; a host with no
// handler of its own whose wait meets a stray SIGURG, with no link that
// takes signals open, waits on; a host's SIGIO handler is called once for
// its SIGIO while a link takes signals.
// Each host is a child process of its own, on the public calls; its link's
// peer, where it has one, is the installed program it launches.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

// A launch of the installed program over the device (none: no link), its
// definition read, as a host that asks it something would.
struct Launch {
  const char* name;
  const char* protocol;  // null: no link at all
};

const Launch kLaunches[] = {
    {"NoLink", nullptr},
    {"SharedMemory", "SharedMemory"},
    {"Pipes", "Pipes"},
    {"TCPIP", "TCPIP"},
};

// 0 when the link opened, connected, gave its definition and closed.
int LaunchAndClose(RVEnvironment* environment, const Launch& launch) {
  if (launch.protocol == nullptr) return 0;
  const std::string words = std::string("-linkmode launch -linkprotocol ") + launch.protocol + " -linkname '" +
                            QV_BINARY_DIR + "/application/quorvane-algorithm3'";
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) return 1;
  const bool connected =
      RVActivate(link) == 1 && RVTransferExpression(nullptr, link) == 1 && RVTransferExpression(nullptr, link) == 1;
  RVClose(link);
  return connected ? 0 : 1;
}

// The state letter the system shows for a process ('Z' for one that ended
// and waits to be reaped); 0 once it is gone.
char ProcessState(pid_t pid) {
  FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return 0;
  char text[1024] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  const char* close = std::strrchr(text, ')');
  char state = 0;
  if (n == 0 || close == nullptr || std::sscanf(close + 1, " %c", &state) != 1) return 0;
  return state;
}

// Forks children that end at once and waits for each to have ended;
// answers how many of them were left unreaped (zombies), -1 when a fork
// failed or a child did not end in time.
int ZombiesOfChildrenThatEnd(int count) {
  std::vector<pid_t> children;
  for (int made = 0; made < count; ++made) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) _exit(0);
    children.push_back(child);
  }
  int zombies = 0;
  for (pid_t child : children) {
    char state = 0;
    if (!qvtest::WaitUntil([&] { return (state = ProcessState(child)) == 0 || state == 'Z'; })) return -1;
    // The system shows a child it reaps by itself as a zombie for a moment;
    // a wait's look (which collects nothing) tells the one left for a reap.
    if (state == 'Z' && !qvtest::ReapedQ(child)) ++zombies;
  }
  return zombies;
}

// ---- A host that ignores SIGCHLD ----

// The ignore is set before the library's start, or between it and a second
// start (which then makes the link).
enum class IgnoreWhen { kBeforeTheStart, kBeforeASecondStart };

struct IgnoreCase {
  const Launch* launch;
  IgnoreWhen when;
};

std::string IgnoreCaseName(const testing::TestParamInfo<IgnoreCase>& info) {
  return std::string(info.param.launch->name) +
         (info.param.when == IgnoreWhen::kBeforeTheStart ? "_IgnoredBeforeTheStart" : "_IgnoredBeforeASecondStart");
}

constexpr int kChildren = 10;

bool ChildEndsIgnored() {
  struct sigaction current {};
  return sigaction(SIGCHLD, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
         current.sa_handler == SIG_IGN;
}

// The host: its ignore, the library, a launched program come and gone; its
// own children then, and again after the library's end. 0 when none of them
// stayed a zombie and the ignore stands throughout; 10 + n: n zombies while
// the library ran; 30 + n: n after its end; 50, 51: the ignore was replaced
// while the library ran, or after; 2-6: a step failed.
int HostIgnoringChildEnds(const IgnoreCase& c) {
  if (c.when == IgnoreWhen::kBeforeTheStart && ::signal(SIGCHLD, SIG_IGN) == SIG_ERR) return 2;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  RVEnvironment* second = nullptr;
  if (c.when == IgnoreWhen::kBeforeASecondStart) {
    if (::signal(SIGCHLD, SIG_IGN) == SIG_ERR) return 2;
    if ((second = RVInitialize(nullptr)) == nullptr) return 3;
  }
  if (LaunchAndClose(second != nullptr ? second : environment, *c.launch) != 0) return 4;
  const int whileRunning = ZombiesOfChildrenThatEnd(kChildren);
  if (whileRunning < 0) return 5;
  const bool ignoredWhileRunning = ChildEndsIgnored();
  if (second != nullptr) RVDeinitialize(second);
  RVDeinitialize(environment);
  const int after = ZombiesOfChildrenThatEnd(kChildren);
  if (after < 0) return 6;
  if (whileRunning != 0) return 10 + whileRunning;
  if (after != 0) return 30 + after;
  if (!ignoredWhileRunning) return 50;
  if (!ChildEndsIgnored()) return 51;
  return 0;
}

class HostIgnoringChildEndsTest : public testing::TestWithParam<IgnoreCase> {};

TEST_P(HostIgnoringChildEndsTest, GetsNoZombieForTheLibrary) {
  // The sanitizer's runtime keeps a table of dispositions of its own and
  // stands its handler in for the program's: what a host reads back, and
  // what the system holds, are not the same there.
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "under the thread sanitizer a disposition read back is its runtime's";
  const IgnoreCase c = GetParam();
  const int status = qvtest::RunInChild([&c] { return HostIgnoringChildEnds(c); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + n: n of the host's children stayed zombies while the library ran; "
                                       "30 + n: after its end; 50, 51: the host's ignore of SIGCHLD was replaced "
                                       "while the library ran, or after; 2-6: a step failed (4: the launched "
                                       "program's link)";
}

std::vector<IgnoreCase> EveryIgnoreCase() {
  std::vector<IgnoreCase> cases;
  for (const Launch& launch : kLaunches) {
    for (IgnoreWhen when : {IgnoreWhen::kBeforeTheStart, IgnoreWhen::kBeforeASecondStart}) cases.push_back({&launch, when});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachLaunch, HostIgnoringChildEndsTest, testing::ValuesIn(EveryIgnoreCase()), IgnoreCaseName);

// ---- A host that takes its signals with sigwait ----

// Signals such a host blocks on its own threads and waits for: one the
// library also registers for (a Pipes world takes SIGTERM), one it never
// touches.
constexpr int kWaitedSignals[] = {SIGTERM, SIGUSR1};

enum class LinkState { kOpen, kClosed };

struct WaitCase {
  const Launch* launch;
  LinkState state;
};

std::string WaitCaseName(const testing::TestParamInfo<WaitCase>& info) {
  return std::string(info.param.launch->name) + (info.param.state == LinkState::kOpen ? "_LinkOpen" : "_LinkClosed");
}

// The host: the library (its threads started meanwhile), a launched program
// (left open or closed); then it blocks the signals on its thread, as a host
// does that sets up its signals after starting its libraries, sends them to
// itself (to the process: any thread that does not block one may take it)
// and takes them with sigtimedwait. 0 when it took each; a library thread
// that takes one ends the host by its default action (or the library's
// handler, which ends it as the default would); 20 + n: signal n did not
// come within the time; 2-4: a step failed.
int HostWaitingForItsSignals(const WaitCase& c) {
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  QVLink* link = nullptr;
  if (c.launch->protocol != nullptr) {
    const std::string words = std::string("-linkmode launch -linkprotocol ") + c.launch->protocol + " -linkname '" +
                              QV_BINARY_DIR + "/application/quorvane-algorithm3'";
    int error = 0;
    link = RVOpenString(environment, words.c_str(), &error);
    if (link == nullptr || RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1) return 3;
    if (c.state == LinkState::kClosed) {
      RVClose(link);
      link = nullptr;
    }
  }
  sigset_t waited;
  sigemptyset(&waited);
  for (int number : kWaitedSignals) sigaddset(&waited, number);
  if (pthread_sigmask(SIG_BLOCK, &waited, nullptr) != 0) return 4;
  for (int number : kWaitedSignals) {
    if (kill(getpid(), number) != 0) return 4;
  }
  for (int number : kWaitedSignals) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    const struct timespec limit {20, 0};
    if (sigtimedwait(&one, nullptr, &limit) != number) return 20 + number;
  }
  if (link != nullptr) RVClose(link);
  RVDeinitialize(environment);
  return 0;
}

class HostWaitingForItsSignalsTest : public testing::TestWithParam<WaitCase> {};

TEST_P(HostWaitingForItsSignalsTest, TakesEachItself) {
  const WaitCase c = GetParam();
  const int status = qvtest::RunInChild([&c] { return HostWaitingForItsSignals(c); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                                 << ": a thread of the library's took a signal the host waited for";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20 + n: signal n never reached the host's wait; 2-4: a step failed";
}

std::vector<WaitCase> EveryWaitCase() {
  std::vector<WaitCase> cases;
  for (const Launch& launch : kLaunches) {
    for (LinkState state : {LinkState::kOpen, LinkState::kClosed}) {
      if (launch.protocol == nullptr && state == LinkState::kClosed) continue;
      cases.push_back({&launch, state});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachLaunch, HostWaitingForItsSignalsTest, testing::ValuesIn(EveryWaitCase()), WaitCaseName);

// ---- Every disposition after the library's end ----

// What the system runs for the signal: its handler (SIG_DFL, SIG_IGN or a
// function), the flags that change how it runs, and its mask.
struct Disposition {
  uintptr_t handler = 0;
  int flags = 0;
  sigset_t mask;
};

constexpr int kAsked = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER | SA_RESETHAND | SA_NOCLDSTOP | SA_NOCLDWAIT;

bool SameMask(const sigset_t& one, const sigset_t& other) {
  for (int number = 1; number < NSIG; ++number) {
    if (sigismember(&one, number) != sigismember(&other, number)) return false;
  }
  return true;
}

// 0 for the signals a program cannot set (and those the C library keeps).
bool Look(int number, Disposition* disposition) {
  struct sigaction current {};
  if (sigaction(number, nullptr, &current) != 0) return false;
  disposition->handler = (current.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<uintptr_t>(current.sa_sigaction)
                                                               : reinterpret_cast<uintptr_t>(current.sa_handler);
  disposition->flags = current.sa_flags & kAsked;
  disposition->mask = current.sa_mask;
  return true;
}

// The host: every disposition looked at, the library with a launched
// program come and gone, then every disposition again. 0 when each is as
// it was; 100 + n: signal n's is not; 2, 3: a step failed.
int HostDispositionsAfterTheEnd(const Launch& launch) {
  std::vector<std::pair<int, Disposition>> before;
  for (int number = 1; number < NSIG; ++number) {
    Disposition disposition;
    if (Look(number, &disposition)) before.emplace_back(number, disposition);
  }
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  if (LaunchAndClose(environment, launch) != 0) return 3;
  RVDeinitialize(environment);
  for (const auto& [number, was] : before) {
    Disposition now;
    if (!Look(number, &now) || now.handler != was.handler || now.flags != was.flags || !SameMask(now.mask, was.mask)) {
      return 100 + number;
    }
  }
  return 0;
}

class HostDispositionsTest : public testing::TestWithParam<const Launch*> {};

TEST_P(HostDispositionsTest, AreTheHostsAfterTheLibrarysEnd) {
  // The sanitizer's runtime keeps a table of dispositions of its own and
  // stands its handler in for the program's: what a host reads back, and
  // what the system holds, are not the same there.
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "under the thread sanitizer a disposition read back is its runtime's";
  const Launch& launch = *GetParam();
  const int status = qvtest::RunInChild([&launch] { return HostDispositionsAfterTheEnd(launch); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100 + n: signal n's disposition was not the host's after RVDeinitialize; "
                                       "2, 3: a step failed";
}

std::string LaunchName(const testing::TestParamInfo<const Launch*>& launch) { return launch.param->name; }

INSTANTIATE_TEST_SUITE_P(EachLaunch, HostDispositionsTest,
                         testing::Values(&kLaunches[0], &kLaunches[1], &kLaunches[2], &kLaunches[3]), LaunchName);

// ---- A handler of the host's runs as the host set it ----

// What the host's handler saw, in the host's own memory: how often it ran,
// and whether each signal of interest was blocked while it ran.
volatile sig_atomic_t gRuns = 0;
volatile sig_atomic_t gOtherBlocked = 0;  // the signal its mask names
volatile sig_atomic_t gOwnBlocked = 0;    // its own signal
int gOther = 0;

void Observe(int number) {
  const int savedErrno = errno;
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  gOtherBlocked = sigismember(&now, gOther) == 1 ? 1 : 0;
  gOwnBlocked = sigismember(&now, number) == 1 ? 1 : 0;
  gRuns = gRuns + 1;
  errno = savedErrno;
}

enum class Asked { kMask, kNoDefer, kOneShot, kNoChildStop };

struct AskedCase {
  const char* name;
  Asked asked;
  int number;
  unsigned int flags;
  int other;  // the signal its mask names (kMask), else 0
};

const AskedCase kAskedCases[] = {
    {"TermBlockingInt", Asked::kMask, SIGTERM, SA_RESTART, SIGINT},
    {"IntNotDeferred", Asked::kNoDefer, SIGINT, SA_RESTART | SA_NODEFER, 0},
    {"TermOneShot", Asked::kOneShot, SIGTERM, SA_RESTART | SA_RESETHAND, 0},
    {"ChildNoStops", Asked::kNoChildStop, SIGCHLD, SA_RESTART | SA_NOCLDSTOP, 0},
};

// A child of the host's stopped, continued and killed; 0 once reaped.
int StopContinueKill() {
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    for (;;) pause();
  }
  const auto state = [child] { return ProcessState(child); };
  kill(child, SIGSTOP);
  if (!qvtest::WaitUntil([&] { return state() == 'T'; })) return 1;
  kill(child, SIGCONT);
  if (!qvtest::WaitUntil([&] { return state() != 'T'; })) return 1;
  kill(child, SIGKILL);
  return waitpid(child, nullptr, 0) == child ? 0 : 1;
}

// The host: its handler set before the library's start, the library (whose
// Pipes world takes SIGTERM, SIGINT and SIGCHLD) with a program launched over
// Pipes come and gone, then the signal. 0 when the handler ran as set; for the one-shot
// a second signal ends the host by the default. 20: the handler did not run
// once; 21: its mask was not in force; 22: its own signal was blocked
// against SA_NODEFER; 23: it ran again after its one shot; 24: it ran for a
// stop or continue; 2-5: a step failed.
int HostWithItsHandler(const AskedCase& c) {
  gOther = c.other;
  struct sigaction action {};
  action.sa_handler = &Observe;
  action.sa_flags = static_cast<int>(c.flags);
  sigemptyset(&action.sa_mask);
  if (c.other != 0) sigaddset(&action.sa_mask, c.other);
  if (sigaction(c.number, &action, nullptr) != 0) return 2;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  // The end of a program the library launched reaches a SIGCHLD handler of
  // the host's too (the system tells the parent): none for that case.
  const Launch pipes{"Pipes", c.asked == Asked::kNoChildStop ? nullptr : "Pipes"};
  if (LaunchAndClose(environment, pipes) != 0) return 4;
  if (c.asked == Asked::kNoChildStop) {
    if (StopContinueKill() != 0) return 5;
  } else {
    raise(c.number);
  }
  if (gRuns != 1) return gRuns == 0 ? 20 : (c.asked == Asked::kNoChildStop ? 24 : 23);
  if (c.asked == Asked::kMask && gOtherBlocked != 1) return 21;
  if (c.asked == Asked::kNoDefer && gOwnBlocked != 0) return 22;
  if (c.asked == Asked::kOneShot) {
    raise(c.number);
    return 23;
  }
  RVDeinitialize(environment);
  return 0;
}

class HostHandlerAsSetTest : public testing::TestWithParam<AskedCase> {};

TEST_P(HostHandlerAsSetTest, RunsAsTheHostSetIt) {
  const AskedCase c = GetParam();
  if (qvtest::kThreadSanitizer && c.asked == Asked::kNoDefer) {
    GTEST_SKIP() << "the thread sanitizer calls a handler from its own, with the signal blocked whatever SA_NODEFER says";
  }
  // Ended through exit(), as a host program ends: its exit hooks join what
  // the library still has running.
  const int status = qvtest::RunInChildThroughExit([&c] { return HostWithItsHandler(c); });
  if (c.asked == Asked::kOneShot) {
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.number)
        << "the one-shot handler's second signal did not end the host by its default; exit "
        << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << " (23: the handler ran again)";
    return;
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the handler did not run; 21: its mask was not in force; 22: its "
                                       "signal was deferred against SA_NODEFER; 24: it ran for a child's stop or "
                                       "continue; 2-5: a step failed";
}

std::string AskedCaseName(const testing::TestParamInfo<AskedCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(EachAsking, HostHandlerAsSetTest, testing::ValuesIn(kAskedCases), AskedCaseName);

// ---- A SIGPIPE handler of the host's, with a link that ignores SIGPIPE ----

volatile sig_atomic_t gPipeSignals = 0;
void CountPipeSignal(int) { gPipeSignals = gPipeSignals + 1; }

struct PipeCase {
  const Launch* launch;
  LinkState state;
};

std::string PipeCaseName(const testing::TestParamInfo<PipeCase>& info) {
  return std::string(info.param.launch->name) + (info.param.state == LinkState::kOpen ? "_LinkOpen" : "_LinkClosed");
}

// The host: its SIGPIPE handler set before the library's start, a launched
// program's link (open, or come and gone), then a write of its own to a pipe
// with no reader. 0 when its handler took the SIGPIPE; 20: it did not; 2-5:
// a step failed.
int HostWithItsPipeHandler(const PipeCase& c) {
  struct sigaction action {};
  action.sa_handler = &CountPipeSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPIPE, &action, nullptr) != 0) return 2;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  const std::string words = std::string("-linkmode launch -linkprotocol ") + c.launch->protocol + " -linkname '" +
                            QV_BINARY_DIR + "/application/quorvane-algorithm3'";
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr || RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1) return 4;
  if (c.state == LinkState::kClosed) {
    RVClose(link);
    link = nullptr;
  }
  int ends[2];
  if (pipe(ends) != 0) return 5;
  close(ends[0]);
  const ssize_t wrote = write(ends[1], "x", 1);
  close(ends[1]);
  if (wrote != -1 || errno != EPIPE) return 5;
  if (gPipeSignals != 1) return 20;
  if (link != nullptr) RVClose(link);
  RVDeinitialize(environment);
  return 0;
}

class HostPipeHandlerTest : public testing::TestWithParam<PipeCase> {};

TEST_P(HostPipeHandlerTest, TakesTheHostsSigpipe) {
  const PipeCase c = GetParam();
  const int status = qvtest::RunInChild([&c] { return HostWithItsPipeHandler(c); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the host's SIGPIPE handler was not called for its write to a pipe "
                                       "without reader; 2-5: a step failed";
}

// Each link of the table with a device of its own, open and closed.
template <size_t kCount>
std::vector<PipeCase> OpenAndClosed(const Launch (&links)[kCount]) {
  std::vector<PipeCase> cases;
  for (const Launch& launch : links) {
    if (launch.protocol == nullptr) continue;
    for (LinkState state : {LinkState::kOpen, LinkState::kClosed}) cases.push_back({&launch, state});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachLaunch, HostPipeHandlerTest, testing::ValuesIn(OpenAndClosed(kLaunches)), PipeCaseName);

// ---- Launches side by side ----

constexpr int kLaunchingThreads = 4;
constexpr int kLaunchesEach = 5;

// The host: the library, then programs launched over SharedMemory from
// several threads at once (each open, connected, closed). 0 when SIGPIPE is
// the library's while it runs and the host's again after its end; 20: a
// launch put back an ignore of another's over the library's handler; 21:
// SIGPIPE was not the host's after the end; 2, 3: a step failed.
int HostLaunchingSideBySide() {
  Disposition before;
  if (!Look(SIGPIPE, &before)) return 2;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  Disposition running;
  if (!Look(SIGPIPE, &running)) return 2;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kLaunchingThreads; ++t) {
    threads.emplace_back([&] {
      for (int n = 0; n < kLaunchesEach; ++n) {
        if (LaunchAndClose(environment, kLaunches[1]) != 0) failed.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failed.load() != 0) return 3;
  Disposition after;
  if (!Look(SIGPIPE, &after) || after.handler != running.handler) return 20;
  RVDeinitialize(environment);
  if (!Look(SIGPIPE, &after) || after.handler != before.handler) return 21;
  return 0;
}

TEST(HostLaunchingSideBySide, LeavesSigpipeAsItStood) {
  const int status = qvtest::RunInChild([] { return HostLaunchingSideBySide(); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: a launch left another's ignore of SIGPIPE in place of the library's "
                                       "handler; 21: SIGPIPE was not the host's after RVDeinitialize; 2, 3: a "
                                       "step failed";
}

// ---- A host with no handler of its own meets a stray SIGURG ----

// The links that take signals for their messages, and none.
const Launch kSignalLinks[] = {
    {"NoLink", nullptr},
    {"Pipes", "Pipes"},
    {"TCPIP", "TCPIP"},
    {"TCP", "TCP"},
};

// The host's waits that the system never restarts after a handler ran.
enum class Wait { kPoll, kNanosleep };

struct StrayCase {
  const Launch* launch;
  Wait wait;
};

std::string StrayCaseName(const testing::TestParamInfo<StrayCase>& info) {
  return std::string(info.param.launch->name) + (info.param.wait == Wait::kPoll ? "_Poll" : "_Nanosleep");
}

bool PendingQ(int number) {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, number) == 1;
}

// The host: the library, a launched program's link come and gone; then, on
// its own thread, a wait that a helper thread (which blocks SIGURG, so the
// waiting thread takes it) sends SIGURG into. The helper ends a poll, once
// the signal is no longer pending, with a byte on the polled pipe; a sleep
// of a second ends by itself. 0 when the wait went on to its end; 20: it
// failed with EINTR; 21: it failed otherwise; 7: the sleep ended before the
// signal came; 2-5: a step failed.
int HostWaitingThroughAStraySignal(const StrayCase& c) {
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  if (LaunchAndClose(environment, *c.launch) != 0) return 3;
  int ends[2];
  if (pipe(ends) != 0) return 4;
  const pid_t waiter = static_cast<pid_t>(syscall(SYS_gettid));
  std::atomic<bool> waiting{false};
  std::atomic<bool> sent{false};
  std::atomic<int> helperFailed{0};
  std::thread helper([&] {
    sigset_t urgent;
    sigemptyset(&urgent);
    sigaddset(&urgent, SIGURG);
    pthread_sigmask(SIG_BLOCK, &urgent, nullptr);
    // Asleep once it said it waits: nothing between that and the wait sleeps.
    if (!qvtest::WaitUntil([&] { return waiting.load() && ProcessState(waiter) == 'S'; })) helperFailed.store(1);
    if (kill(getpid(), SIGURG) != 0) helperFailed.store(1);
    sent.store(true);
    if (!qvtest::WaitUntil([] { return !PendingQ(SIGURG); })) helperFailed.store(1);
    if (c.wait == Wait::kPoll && write(ends[1], "x", 1) != 1) helperFailed.store(1);
  });
  int result = 0;
  int error = 0;
  waiting.store(true);
  if (c.wait == Wait::kPoll) {
    pollfd entry{ends[0], POLLIN, 0};
    result = poll(&entry, 1, -1);
  } else {
    const struct timespec second {1, 0};
    result = nanosleep(&second, nullptr);
  }
  error = errno;
  const bool sentInTime = sent.load();
  helper.join();
  close(ends[0]);
  close(ends[1]);
  if (helperFailed.load() != 0) return 5;
  if (result < 0) return error == EINTR ? 20 : 21;
  if (!sentInTime) return 7;
  RVDeinitialize(environment);
  return 0;
}

class HostWaitingThroughAStraySignalTest : public testing::TestWithParam<StrayCase> {};

TEST_P(HostWaitingThroughAStraySignalTest, WaitsOn) {
  const StrayCase c = GetParam();
  const int status = qvtest::RunInChild([&c] { return HostWaitingThroughAStraySignal(c); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) == 7) GTEST_SKIP() << "the helper thread sent SIGURG only after the second's sleep ended";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: the wait failed with EINTR for a SIGURG the host takes no note of; "
                                       "21: it failed otherwise; 2-5: a step failed";
}

std::vector<StrayCase> EveryStrayCase() {
  std::vector<StrayCase> cases;
  for (const Launch& launch : kSignalLinks) {
    for (Wait wait : {Wait::kPoll, Wait::kNanosleep}) cases.push_back({&launch, wait});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachLinkComeAndGone, HostWaitingThroughAStraySignalTest, testing::ValuesIn(EveryStrayCase()),
                         StrayCaseName);

// ---- A SIGIO handler of the host's, with a link that takes SIGIO ----

volatile sig_atomic_t gIoSignals = 0;
void CountIoSignal(int) { gIoSignals = gIoSignals + 1; }

// The host: its SIGIO handler set before the library's start, a launched
// program's link opened (and left open, or closed), then one SIGIO raised by
// the host; the handler's count begins before the open. 0 when its handler ran once; 20 + n: it
// ran n times; 2-4: a step failed.
int HostWithItsIoHandler(const PipeCase& c) {
  struct sigaction action {};
  action.sa_handler = &CountIoSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGIO, &action, nullptr) != 0) return 2;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  const std::string words = std::string("-linkmode launch -linkprotocol ") + c.launch->protocol + " -linkname '" +
                            QV_BINARY_DIR + "/application/quorvane-algorithm3'";
  int error = 0;
  gIoSignals = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr || RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1) return 4;
  if (c.state == LinkState::kClosed) {
    RVClose(link);
    link = nullptr;
  }
  raise(SIGIO);
  const int runs = gIoSignals;
  if (link != nullptr) RVClose(link);
  RVDeinitialize(environment);
  return runs == 1 ? 0 : 20 + runs;
}

class HostIoHandlerTest : public testing::TestWithParam<PipeCase> {};

TEST_P(HostIoHandlerTest, RunsOnceForOneSigio) {
  const PipeCase c = GetParam();
  const int status = qvtest::RunInChild([&c] { return HostWithItsIoHandler(c); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20 + n: the host's SIGIO handler ran n times for its one SIGIO; 2-4: a "
                                       "step failed";
}

INSTANTIATE_TEST_SUITE_P(EachLink, HostIoHandlerTest, testing::ValuesIn(OpenAndClosed(kSignalLinks)), PipeCaseName);

}  // namespace
