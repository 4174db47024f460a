// The library as a guest in its host's process, as far as signals go. Its
// handlers leave the host's own system calls as they were: a read the host
// blocks in goes on through every signal the library takes (restarted, as
// a program's own handlers usually have it), with or without handlers of
// the host's own, with or without a link open; where the host's handlers
// asked for no restart, each signal ends the read (EINTR) as it would
// without the library, and one that asked for its alternate stack runs
// there. And a disposition the host sets for a signal after starting the
// library (default, ignore, or a handler of its own; before a link, with
// one open, or before a second start) stands after the library's end, and
// a later start keeps it as it keeps one made before. Each host is a child
// process of its own; its link's peer is the installed program it
// launches, or the test's process over pipes (as a program launched over
// Pipes has its link), or none (a listening link of its own over
// IntraProcess, or no link at all).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvprivatehost.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

// What the host holds while its signals come: a link to a launched program
// over a device, a listening link that no peer joins, or no link at all.
struct LinkKind {
  const char* name;
  const char* open;      // null: no link
  bool launches;         // the installed program's path follows as -linkname
  bool ignoresSigpipe;   // its connect makes the process ignore SIGPIPE
  bool toParent;         // the pipes of ParentPipes follow as the protocol
  // The launched program connects back to the port at the machine's name
  // (TCP): the row runs on a host of its own, whose hosts file names it.
  bool ownHost = false;
};

const LinkKind kLinkKinds[] = {
    {"NoLink", nullptr, false, false, false},
    {"IntraProcess", "-linkprotocol IntraProcess -linkmode listen -linkname qvguest", false, false, false},
    {"SharedMemory", "-linkprotocol SharedMemory -linkmode launch", true, false, false},
    {"DefaultDevice", "-linkmode launch", true, false, false},
    {"Pipes", "-linkprotocol Pipes -linkmode launch", true, false, false},
    {"PipesToItsParent", "-linkmode parentconnect -linkprotocol ", false, false, true},
    {"TCP", "-linkprotocol TCP -linkmode launch", true, false, false, true},
    {"TCPIP", "-linkprotocol TCPIP -linkmode launch", true, true, false},
};

void OnHostOfItsLink(const LinkKind& link, const std::function<void()>& body) {
  if (!link.ownHost) {
    body();
    return;
  }
  QV_ON_PRIVATE_HOST(qvtest::NamedLoopbackHost(), body);
}

// The host's link to the test's process over pipes, messages included, as
// a program launched over Pipes has it: made before the host is forked, the
// host's ends closed here once it has been.
class ParentPipes {
 public:
  ParentPipes() {
    for (auto& pair : pipes_) {
      if (pipe(pair) != 0) pair[0] = pair[1] = -1;
    }
  }
  ~ParentPipes() {
    for (auto& pair : pipes_) {
      for (int fd : pair) {
        if (fd >= 0) close(fd);
      }
    }
  }
  ParentPipes(const ParentPipes&) = delete;
  ParentPipes& operator=(const ParentPipes&) = delete;
  // The host's protocol: it reads pipe 0 and writes pipe 1, its messages
  // come on pipe 2 and go on pipe 3.
  std::string protocol() const {
    return "Pipes:" + std::to_string(pipes_[0][0]) + "," + std::to_string(pipes_[1][1]) + "," +
           std::to_string(pipes_[2][0]) + "," + std::to_string(pipes_[3][1]);
  }
  void closeHostEnds() {
    for (int* fd : {&pipes_[0][0], &pipes_[1][1], &pipes_[2][0], &pipes_[3][1]}) {
      close(*fd);
      *fd = -1;
    }
  }

 private:
  int pipes_[4][2];
};

// The link of the kind, connected with the program's definition read where
// it launches; null when that failed.
QVLink* OpenLink(RVEnvironment* environment, const LinkKind& kind, const ParentPipes& parent, bool* failed) {
  *failed = false;
  if (kind.open == nullptr) return nullptr;
  std::string words = kind.open;
  if (kind.launches) {
    words += std::string(" -linkname '") + QV_BINARY_DIR + "/application/quorvane-algorithm3'";
  } else if (kind.toParent) {
    words += parent.protocol();
  } else {
    words += std::to_string(getpid());
  }
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) {
    *failed = true;
    return nullptr;
  }
  if (kind.launches &&
      (RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1 || RVTransferExpression(nullptr, link) != 1)) {
    RVClose(link);
    *failed = true;
    return nullptr;
  }
  return link;
}

// The signals the library takes a host's call for: a host's child ending,
// a launched program's end (over Pipes, TCP, TCPIP), input on a link's
// descriptors, a write to a peer gone, the terminal's and the user's.
constexpr int kLibrarySignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGCHLD, SIGIO, SIGURG};
// Of those, the ones that end no host that leaves them at their default
// while the library runs. SIGIO's default ends a process: the library takes
// it only while a descriptor of its own raises it, and a host that leaves
// it at its default otherwise is ended by it as without the library.
constexpr int kHarmlessSignals[] = {SIGPIPE, SIGCHLD, SIGURG};

// Counts, in memory the test shares with the host, of each signal the
// host's own handler took, of those taken on the alternate stack, and of
// the host's reads a signal ended.
struct Counts {
  std::atomic<int> taken[NSIG];
  std::atomic<int> onItsStack[NSIG];
  std::atomic<int> readsEnded;
};
Counts* gCounts = nullptr;

void CountSignal(int number) { gCounts->taken[number].fetch_add(1); }

void CountSignalWhereItRuns(int number) {
  CountSignal(number);
  stack_t stack {};
  if (sigaltstack(nullptr, &stack) == 0 && (stack.ss_flags & SS_ONSTACK) != 0) gCounts->onItsStack[number].fetch_add(1);
}

class SharedCounts {
 public:
  SharedCounts() {
    void* block = mmap(nullptr, sizeof(Counts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) gCounts = new (block) Counts();
  }
  ~SharedCounts() {
    if (gCounts != nullptr) munmap(gCounts, sizeof(Counts));
    gCounts = nullptr;
  }
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;
};

bool InstallCounting(int number) {
  struct sigaction action {};
  action.sa_handler = &CountSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  return sigaction(number, &action, nullptr) == 0;
}

// A handler that asks to end the call the signal comes in (no SA_RESTART)
// and to run on the alternate stack, which is set up here.
bool InstallCountingOnItsStack(int number) {
  static char stackMemory[1 << 16];
  stack_t stack {};
  stack.ss_sp = stackMemory;
  stack.ss_size = sizeof stackMemory;
  if (sigaltstack(&stack, nullptr) != 0) return false;
  struct sigaction action {};
  action.sa_handler = &CountSignalWhereItRuns;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  return sigaction(number, &action, nullptr) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string MainThreadFile(pid_t pid, const char* name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/" + name);
}

// The process's main thread sleeps in read() on the descriptor.
bool MainThreadReads(pid_t pid, int fd) {
  std::istringstream call(MainThreadFile(pid, "syscall"));
  long number = -1;
  std::string first;
  if (!(call >> number >> first) || number != SYS_read || std::stol(first, nullptr, 16) != fd) return false;
  const std::string stat = MainThreadFile(pid, "stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The signal sent to the process's main thread has been taken off its queue
// (its handler has run, or runs).
bool TakenByMainThread(pid_t pid, int number) {
  std::istringstream status(MainThreadFile(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigPnd:", 0) != 0) continue;
    const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
    return ((pending >> (number - 1)) & 1) == 0;
  }
  return false;
}

// ---- A read of the host's own, blocked while the library's signals come ----

// Whether the host handles every one of the signals itself, and how its
// handlers have a signal treat the call it comes in.
enum class Handlers { kNone, kRestarting, kEndingTheCallOnItsStack };

struct ReadCase {
  const LinkKind* link;
  Handlers handlers;
};

std::string ReadCaseName(const testing::TestParamInfo<ReadCase>& info) {
  const Handlers handlers = info.param.handlers;
  return std::string(info.param.link->name) + (handlers == Handlers::kNone         ? "_NoHandlers"
                                               : handlers == Handlers::kRestarting ? "_OwnHandlers"
                                                                                   : "_OwnHandlersEndingTheRead");
}

// The signals the host's handlers take while it reads: a TCPIP link's
// connect ignores SIGPIPE in place of the host's handler (so that one ends
// no read either).
std::vector<int> SignalsTaken(const ReadCase& c) {
  if (c.handlers == Handlers::kNone) return {std::begin(kHarmlessSignals), std::end(kHarmlessSignals)};
  std::vector<int> taken;
  for (int number : kLibrarySignals) {
    if (number != SIGPIPE || !c.link->ignoresSigpipe) taken.push_back(number);
  }
  return taken;
}

constexpr char kAfter[] = "after";
constexpr int kReadEndedByASignal = 20;

// The host: its handlers (when the case has them), the library, its link;
// then it says it is ready and reads from the test's socket what comes
// after the signals. 0 when that read waited for it and every signal sent
// reached the host's handler; kReadEndedByASignal when the read failed with
// EINTR. Where its handlers end the read, it counts each read ended and
// reads again; 0 then also needs each handler run on the alternate stack.
int HostReading(const ReadCase& c, const ParentPipes& parent, int fd) {
  const bool endingTheRead = c.handlers == Handlers::kEndingTheCallOnItsStack;
  if (c.handlers != Handlers::kNone) {
    for (int number : kLibrarySignals) {
      if (!(endingTheRead ? InstallCountingOnItsStack(number) : InstallCounting(number))) return 2;
    }
  }
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  bool failed = false;
  QVLink* link = OpenLink(environment, *c.link, parent, &failed);
  if (failed) return 4;
  if (write(fd, "r", 1) != 1) return 5;
  char buffer[sizeof kAfter] = {};
  ssize_t got = -1;
  while ((got = read(fd, buffer, sizeof kAfter - 1)) < 0 && errno == EINTR && endingTheRead) {
    gCounts->readsEnded.fetch_add(1);
  }
  if (got < 0) return errno == EINTR ? kReadEndedByASignal : 6;
  if (std::string(buffer, static_cast<size_t>(got)) != kAfter) return 7;
  if (c.handlers != Handlers::kNone) {
    for (int number : SignalsTaken(c)) {
      if (gCounts->taken[number].load() < 1) return 30 + number;
      // The thread sanitizer runs a handler that interrupts a blocking call
      // on the thread's own stack, library or none.
      if (endingTheRead && !qvtest::kThreadSanitizer && gCounts->onItsStack[number].load() < 1) return 80 + number;
    }
  }
  if (link != nullptr) RVClose(link);
  RVDeinitialize(environment);
  return 0;
}

class HostReadBlocked : public testing::TestWithParam<ReadCase> {};

void HostReadBlockedBody(const ReadCase& c) {
  SharedCounts counts;
  ASSERT_NE(gCounts, nullptr);
  ParentPipes parent;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(pair[0]);
    _exit(HostReading(c, parent, pair[1]));
  }
  qvtest::ChildKiller killer(host);
  close(pair[1]);
  parent.closeHostEnds();
  int status = -1;
  const auto ended = [&] { return status != -1 || waitpid(host, &status, WNOHANG) == host; };
  char ready = 0;
  ASSERT_EQ(read(pair[0], &ready, 1), 1) << "the host did not start";

  const std::vector<int> sent = c.handlers != Handlers::kNone
                                    ? std::vector<int>(std::begin(kLibrarySignals), std::end(kLibrarySignals))
                                    : std::vector<int>(std::begin(kHarmlessSignals), std::end(kHarmlessSignals));
  const std::vector<int> taken = SignalsTaken(c);
  int readsEnded = 0;
  for (int number : sent) {
    SCOPED_TRACE(strsignal(number));
    // Each one lands on the thread asleep in the read, and only once it is
    // back there after the one before.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return ended() || MainThreadReads(host, pair[1]); }))
        << "the host did not block in its read";
    // One the read ended on leaves the host at its end.
    if (ended() || syscall(SYS_tgkill, host, host, number) != 0) break;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return ended() || TakenByMainThread(host, number); }))
        << "the host did not take the signal";
    if (c.handlers == Handlers::kEndingTheCallOnItsStack && std::count(taken.begin(), taken.end(), number) != 0) {
      ++readsEnded;
      ASSERT_TRUE(qvtest::WaitUntil([&] { return ended() || gCounts->readsEnded.load() >= readsEnded; }))
          << "the signal did not end the host's read (restarted against its handler's flags)";
    }
  }
  if (!ended()) {
    EXPECT_EQ(send(pair[0], kAfter, sizeof kAfter - 1, MSG_NOSIGNAL), 5);
  }
  EXPECT_TRUE(qvtest::WaitUntil(ended)) << "the host did not end";
  if (status != -1) killer.release();
  close(pair[0]);
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "20: a signal ended the host's read (EINTR); 30 + n: its handler of "
                                       "signal n was not called once; 80 + n: not on its alternate stack; 2-7: a "
                                       "step failed";
}

TEST_P(HostReadBlocked, GoesOnThroughEverySignalTheLibraryTakes) {
  const ReadCase& c = GetParam();
  OnHostOfItsLink(*c.link, [&] { HostReadBlockedBody(c); });
}

std::vector<ReadCase> EveryReadCase() {
  std::vector<ReadCase> cases;
  for (const LinkKind& link : kLinkKinds) {
    for (Handlers handlers : {Handlers::kNone, Handlers::kRestarting, Handlers::kEndingTheCallOnItsStack}) {
      cases.push_back({&link, handlers});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachLink, HostReadBlocked, testing::ValuesIn(EveryReadCase()), ReadCaseName);

// ---- Dispositions the host sets while the library runs ----

// The signals a host commonly sets for itself: a daemon's reload, a server
// that ignores a peer gone, a clean-up, a reaper.
constexpr int kHostSetSignals[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGCHLD};

// kIgnoreOverItsHandler: the host had its own handler before the library's
// first start, and ignores the signals since.
enum class Setting { kNone, kIgnore, kOwnHandler, kDefault, kIgnoreOverItsHandler };
// Before the link opens in the same start of the library, while it is open,
// or between one start and a second that opens the link.
enum class SetWhen { kBeforeTheLink, kWithTheLinkOpen, kBeforeASecondStart };

struct SettingCase {
  const LinkKind* link;
  Setting setting;
  SetWhen when;
};

std::string SettingCaseName(const testing::TestParamInfo<SettingCase>& info) {
  const SettingCase& c = info.param;
  const char* setting = c.setting == Setting::kNone         ? "Untouched"
                        : c.setting == Setting::kIgnore     ? "Ignored"
                        : c.setting == Setting::kOwnHandler ? "OwnHandler"
                        : c.setting == Setting::kDefault    ? "Default"
                                                            : "IgnoredOverItsHandler";
  const char* when = c.when == SetWhen::kBeforeTheLink      ? "_BeforeTheLink"
                     : c.when == SetWhen::kWithTheLinkOpen ? "_WithTheLinkOpen"
                                                           : "_BeforeASecondStart";
  return std::string(c.link->name) + "_" + setting + when;
}

// The handler the system runs for the signal: SIG_DFL, SIG_IGN or a function.
uintptr_t InForce(int number) {
  struct sigaction current {};
  sigaction(number, nullptr, &current);
  if ((current.sa_flags & SA_SIGINFO) != 0) return reinterpret_cast<uintptr_t>(current.sa_sigaction);
  return reinterpret_cast<uintptr_t>(current.sa_handler);
}

// What the host's setting leaves in force for the signal, whatever the
// link did meanwhile (a TCPIP link's connect ignores SIGPIPE, and the
// library takes that ignore of its own back at its end).
uintptr_t Expected(const SettingCase& c, int number) {
  switch (c.setting) {
    case Setting::kIgnore:
    case Setting::kIgnoreOverItsHandler: return reinterpret_cast<uintptr_t>(SIG_IGN);
    case Setting::kOwnHandler: return reinterpret_cast<uintptr_t>(&CountSignal);
    case Setting::kNone:
    case Setting::kDefault: break;
  }
  return reinterpret_cast<uintptr_t>(SIG_DFL);
}

bool Set(Setting setting) {
  for (int number : kHostSetSignals) {
    if (setting == Setting::kOwnHandler && !InstallCounting(number)) return false;
    const bool ignore = setting == Setting::kIgnore || setting == Setting::kIgnoreOverItsHandler;
    if (ignore && ::signal(number, SIG_IGN) == SIG_ERR) return false;
    if (setting == Setting::kDefault && ::signal(number, SIG_DFL) == SIG_ERR) return false;
  }
  return true;
}

// 0 when every signal has the host's setting; 40 + n when signal n has not.
int SettingsStand(const SettingCase& c) {
  for (int number : kHostSetSignals) {
    if (InForce(number) != Expected(c, number)) return 40 + number;
  }
  return 0;
}

// Raised with the host's setting in force: ignored, or taken by its handler
// (a launched program's end may have brought some before); 60 + n when the
// handler missed signal n. A signal at its default is not raised.
int RaiseEach(const SettingCase& c) {
  if (c.setting == Setting::kNone || c.setting == Setting::kDefault) return 0;
  for (int number : kHostSetSignals) {
    const int before = gCounts->taken[number].load();
    raise(number);
    const bool handled = Expected(c, number) == reinterpret_cast<uintptr_t>(&CountSignal);
    if (handled && gCounts->taken[number].load() == before) return 60 + number;
  }
  return 0;
}

// The host: the library; its setting made before the link opens, while it
// is open, or before a second start of the library that opens it; the
// library's end (each start's). Then the setting still stands and acts; a
// later start of the library takes the signals to the host's handler (or
// leaves them ignored), and its end leaves them as they were again.
int HostSetting(const SettingCase& c, const ParentPipes& parent) {
  if (c.setting == Setting::kIgnoreOverItsHandler && !Set(Setting::kOwnHandler)) return 3;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  if (c.when != SetWhen::kWithTheLinkOpen && !Set(c.setting)) return 3;
  RVEnvironment* second = nullptr;
  if (c.when == SetWhen::kBeforeASecondStart && (second = RVInitialize(nullptr)) == nullptr) return 2;
  bool failed = false;
  QVLink* link = OpenLink(second != nullptr ? second : environment, *c.link, parent, &failed);
  if (failed) return 4;
  if (c.when == SetWhen::kWithTheLinkOpen && !Set(c.setting)) return 3;
  if (link != nullptr) RVClose(link);
  if (second != nullptr) RVDeinitialize(second);
  RVDeinitialize(environment);
  if (const int wrong = SettingsStand(c); wrong != 0) return wrong;
  if (const int missed = RaiseEach(c); missed != 0) return missed;

  environment = RVInitialize(nullptr);
  if (environment == nullptr) return 5;
  // SIGINT and SIGTERM ignored before a start end the host once the library
  // has loaded its devices: only a handler of the host's is tried here.
  if (c.setting == Setting::kOwnHandler) {
    if (const int missed = RaiseEach(c); missed != 0) return missed;
  }
  RVDeinitialize(environment);
  if (const int wrong = SettingsStand(c); wrong != 0) return wrong + 10;
  return 0;
}

class HostSignalSettings : public testing::TestWithParam<SettingCase> {};

void HostSettingsStand(const SettingCase& c) {
  SharedCounts counts;
  ASSERT_NE(gCounts, nullptr);
  ParentPipes parent;
  const int status = qvtest::RunInChild([&c, &parent] { return HostSetting(c, parent); });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "40 + n (50 + n after the second start): signal n lost the host's setting "
                                       "at the library's end; 60 + n: its handler missed it; 2-5: a step failed";
}

TEST_P(HostSignalSettings, StandAfterTheLibraryEndsAndAreKeptByItsNextStart) {
  const SettingCase c = GetParam();
  if (qvtest::kThreadSanitizer && c.link->ignoresSigpipe && Expected(c, SIGPIPE) == reinterpret_cast<uintptr_t>(SIG_IGN) &&
      c.when == SetWhen::kWithTheLinkOpen) {
    GTEST_SKIP() << "the thread sanitizer shows the host's ignore and the link's alike";
  }
  OnHostOfItsLink(*c.link, [&c] { HostSettingsStand(c); });
}

std::vector<SettingCase> EverySettingCase() {
  std::vector<SettingCase> cases;
  for (const LinkKind& link : kLinkKinds) {
    for (Setting setting : {Setting::kNone, Setting::kIgnore, Setting::kOwnHandler, Setting::kDefault,
                            Setting::kIgnoreOverItsHandler}) {
      for (SetWhen when : {SetWhen::kBeforeTheLink, SetWhen::kWithTheLinkOpen, SetWhen::kBeforeASecondStart}) {
        if (setting == Setting::kNone && when == SetWhen::kWithTheLinkOpen) continue;
        cases.push_back({&link, setting, when});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachLink, HostSignalSettings, testing::ValuesIn(EverySettingCase()), SettingCaseName);

}  // namespace
