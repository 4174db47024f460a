// The host's own signal handling while the library runs in its process, and
// after: a host that ignores SIGCHLD keeps having its children reaped by the
// system, whether or not a launched program of the library's came and went;
// a host that blocks its signals on its own threads and waits for them
// gets each itself, none taken by a thread of the library's; after the
// library's end every disposition is the one the host had before.
// Each host is a child process of its own, on the public calls; its link's
// peer, where it has one, is the installed program it launches.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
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
  const Launch& launch = *GetParam();
  const int status = qvtest::RunInChild([&launch] { return HostDispositionsAfterTheEnd(launch); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "100 + n: signal n's disposition was not the host's after RVDeinitialize; "
                                       "2, 3: a step failed";
}

std::string LaunchName(const testing::TestParamInfo<const Launch*>& launch) { return launch.param->name; }

INSTANTIATE_TEST_SUITE_P(EachLaunch, HostDispositionsTest,
                         testing::Values(&kLaunches[0], &kLaunches[1], &kLaunches[2], &kLaunches[3]), LaunchName);

}  // namespace
