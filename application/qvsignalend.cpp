// The thread that takes SIGINT, SIGTERM and SIGHUP for the program, and what
// each means while the program has a link.
#include "application/qvsignalend.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "application/qvapplication.h"
#include "utilities/platform/qvthreadname.h"
#include "utilities/qvthreadprimitives.h"

namespace Quorvane {

std::atomic<int> RVEndingSignal{0};
std::atomic<int> QVSignalMeaningNow{kSignalAsBefore};

namespace {

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How long the main thread has to begin closing its link once a signal
// asked it to: every wait it makes asks the link's yield function within
// 50 ms, so only an open that takes longer (a name lookup that hangs), or a
// call still computing, lets it pass; the program then ends as it would have
// without this thread. A close once begun has longer: it removes what would
// otherwise stay behind, and a loaded machine may take its time over it.
// None of that time waits on the host: a TCPIP close's waits for the peer
// to take what was sent ask the link's yield function too, which stops them.
// The end that follows the bound takes some tens of milliseconds: a signal
// not acted on ends the program within 2 s of its coming.
constexpr auto kNoticeBound = std::chrono::milliseconds(1800);
constexpr auto kCloseBound = std::chrono::seconds(10);
// A further signal is often the same request again: `timeout` signals the
// program and then its process group, a group kill may come beside a direct
// one, a hand presses Ctrl-C twice. One that comes while the close is under
// way, or so soon after the first that the main thread may not have begun
// it (it looks every 50 ms), leaves the close this long to finish, so that
// it still removes the link's files; one that finds it stuck ends the
// program then. A later one before any close ends the program at once.
constexpr auto kRepeatWithin = std::chrono::milliseconds(500);
constexpr auto kAfterRepeat = std::chrono::seconds(2);

std::atomic<bool> gClosing{false};

// RVDeviceInformation: the device's public type, and those of two devices.
constexpr unsigned long kDeviceTypeSelector = 0x80000000UL;
constexpr int64_t kSharedMemoryDeviceType = 14;
constexpr int64_t kTCPIPDeviceType = 12;
constexpr int64_t kPipesDeviceType = 1;

// The signals this process blocked for the thread; a child the library
// starts gets them back unblocked, as the program had them.
sigset_t gBlocked;

void UnblockInChild() { pthread_sigmask(SIG_UNBLOCK, &gBlocked, nullptr); }

sigset_t Only(int number) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, number);
  return one;
}

// Raised on this thread with the signal unblocked: the disposition in force
// (the library's handler, the default, or ignore) acts on it as it would
// have if nothing had blocked it.
void DeliverAsBefore(int number) {
  const sigset_t one = Only(number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(number);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

[[noreturn]] void EndBy(int number) {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(number, &standard, nullptr);
  const sigset_t one = Only(number);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(number);
  _exit(128 + number);
}

// The next signal taken (> 0), 0 once the stop is asked for (or the wait
// fails), -1 when the time runs out first.
int NextSignal(int signals, int stop, std::chrono::steady_clock::time_point deadline, bool bounded) {
  pollfd fds[2] = {{stop, POLLIN, 0}, {signals, POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (bounded) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      timeout = static_cast<int>(left.count());
    }
    const int ready = poll(fds, 2, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[0].revents != 0) return 0;
    if (ready == 0) continue;  // the deadline is looked at again
    signalfd_siginfo info{};
    if (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      return static_cast<int>(info.ssi_signo);
    }
  }
}

// Once number has begun the program's end: the signal that ends it as
// before, or 0 once the stop is asked for (the main thread ended the
// environment in time). A main thread that has not done so within the
// bounds, or a further signal that finds no close under way, ends it; a
// repeat leaves a close that removes the link's files a moment to finish.
// Over Pipes (a close that leaves nothing) any further signal ends it at once.
int SignalThatEnds(int signals, int stop, int number, bool repeatWaits) {
  const auto signalled = std::chrono::steady_clock::now();
  auto noticeBy = signalled + kNoticeBound;
  auto closeBy = signalled + kCloseBound;
  bool closing = false;
  int ending = number;
  for (;;) {
    const int next = NextSignal(signals, stop, closing ? closeBy : noticeBy, true);
    if (next == 0) return 0;
    if (next < 0) {
      if (closing || !gClosing.load()) return ending;
      closing = true;
      continue;
    }
    ending = next;
    const auto now = std::chrono::steady_clock::now();
    if (!repeatWaits || (!gClosing.load() && now - signalled >= kRepeatWithin)) return ending;
    noticeBy = std::min(noticeBy, now + kAfterRepeat);
    closeBy = std::min(closeBy, now + kAfterRepeat);
  }
}

}  // namespace

namespace {

int QVYieldUnlessEnding(void* link, QVYieldParams* parameters) {
  if (RVEndingSignal.load() != 0) return 1;
  return stdyielder != nullptr ? stdyielder(link, parameters) : 0;
}

int64_t DeviceType(QVLink* link) {
  int64_t type = 0;
  long size = sizeof type;
  return RVDeviceInformation(link, kDeviceTypeSelector, &type, &size) == 1 ? type : 0;
}

}  // namespace

void QVNoteClosing() noexcept { gClosing.store(true); }

void QVNoteLinkOpened(QVLink* link) noexcept {
  // A SharedMemory connect asks its yield function between its looks for
  // the peer anyway, so the one that stops it costs nothing. The other
  // devices' connects wait in the system without one (a TCP or Pipes connect
  // would look every millisecond with one): a signal acts on them at once,
  // as before, and their connect leaves nothing behind.
  const bool sharedMemory = DeviceType(link) == kSharedMemoryDeviceType;
  if (sharedMemory || stdyielder != nullptr) RVSetYieldFunction(link, QVYieldUnlessEnding);
  if (RVEndingSignal.load() == 0) QVSignalMeaningNow.store(sharedMemory ? kSignalClosesLink : kSignalAsBefore);
}

void QVNoteLinkConnected(QVLink* link) noexcept {
  // The answer loop's wait stops on the signal by itself; the gets of a call
  // whose rest has not come yet, and a flush that waits for room, stop on the
  // yield function. A SharedMemory or TCPIP device asks it between waits of
  // 50 ms. A TCP or Pipes read waits in the system and would ask it every
  // microsecond: there a signal acts at once, as before, which leaves
  // nothing of the link behind (and over Pipes SIGINT and SIGTERM stay the
  // host's interrupt and terminate messages).
  const int64_t type = DeviceType(link);
  const bool waitsAsk = type == kSharedMemoryDeviceType || type == kTCPIPDeviceType;
  if (waitsAsk) RVSetYieldFunction(link, QVYieldUnlessEnding);
  if (RVEndingSignal.load() != 0) return;
  QVSignalMeaningNow.store(waitsAsk                     ? kSignalClosesLink
                           : type == kPipesDeviceType ? kSignalIsHostMessage
                                                      : kSignalAsBefore);
}

QVSignalEnd::QVSignalEnd() noexcept {
  sigset_t before;
  sigemptyset(&gBlocked);
  if (pthread_sigmask(SIG_SETMASK, nullptr, &before) != 0) return;
  for (int number : kEndingSignals) {
    // One the program was started with blocked stays so, and so does a
    // hang-up it was started with ignored (under nohup): the library leaves
    // that one ignored. SIGINT and SIGTERM ignored at the start (a script's
    // background job) end the program once the library has loaded its
    // devices all the same, so they are taken too.
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0 || sigismember(&before, number) == 1) continue;
    if (number == SIGHUP && (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaddset(&gBlocked, number);
  }
  stop_.reset(eventfd(0, EFD_CLOEXEC));
  signals_.reset(signalfd(-1, &gBlocked, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop_.valid() || !signals_.valid()) return;
  static const bool forkHandled = pthread_atfork(nullptr, nullptr, &UnblockInChild) == 0;
  if (!forkHandled) return;
  pthread_sigmask(SIG_BLOCK, &gBlocked, nullptr);
  try {
    taker_ = std::thread([this] { Take(); });
  } catch (...) {
    pthread_sigmask(SIG_UNBLOCK, &gBlocked, nullptr);
  }
}

QVSignalEnd::~QVSignalEnd() { Stop(); }

void QVSignalEnd::Take() noexcept {
  platform::SetCurrentThreadName(QVThread::threadNamePrefix, "SignalEnd");
  for (;;) {
    const int number = NextSignal(signals_.get(), stop_.get(), {}, false);
    if (number <= 0) return;
    const int meaning = QVSignalMeaningNow.load();
    if (meaning == kSignalAsBefore || (meaning == kSignalIsHostMessage && number != SIGTERM)) {
      DeliverAsBefore(number);
      continue;
    }
    if (meaning == kSignalIsHostMessage) {
      // The host's terminate: the program closes its link and ends with 0.
      DeliverAsBefore(number);
    } else {
      RVEndingSignal.store(number);
      RVAbort.store(1);
    }
    const int ending = SignalThatEnds(signals_.get(), stop_.get(), number, meaning == kSignalClosesLink);
    if (ending == 0) return;
    DeliverAsBefore(ending);
    EndBy(ending);
  }
}

void QVSignalEnd::Stop() noexcept {
  if (!taker_.joinable()) return;
  const uint64_t one = 1;
  (void)!write(stop_.get(), &one, sizeof one);
  try {
    taker_.join();
  } catch (...) {
    // Not joinable after all: nothing to wait for.
  }
  pthread_sigmask(SIG_UNBLOCK, &gBlocked, nullptr);
}

int QVSignalEnd::Finish(int status) noexcept {
  Stop();
  const int number = RVEndingSignal.load();
  if (number != 0) EndBy(number);
  return status;
}

}  // namespace Quorvane
