// A host that reaps its own children (a SIGCHLD handler that collects every
// child, SIGCHLD ignored, a thread that waits for any child) collects its
// launched program too, and the program's id is then free for the host's
// next child: the link's connect and close must neither take that child for
// the program nor signal it, nor the program of another link that took the
// id. And where the system gives no process descriptors, a program the
// library reaped itself counts as ended whatever takes its id later.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvprivatehost.h"
#include "tests/device/qvreusedids.h"
#include "tests/device/qvwatchdog.h"

namespace {

using namespace qvlaunch;

constexpr auto kCallDeadline = std::chrono::seconds(20);

bool FreeQ(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// How the host reaps its children, set up after the environment's start (the
// host's own disposition is then the one in force) and undone at the end.
class HostReaping {
 public:
  virtual ~HostReaping() = default;
};

void CollectEveryChild(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

class ReapingHandler : public HostReaping {
 public:
  ReapingHandler() {
    struct sigaction action = {};
    action.sa_handler = &CollectEveryChild;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, &previous_);
  }
  ~ReapingHandler() override { sigaction(SIGCHLD, &previous_, nullptr); }

 private:
  struct sigaction previous_ = {};
};

class ChildSignalIgnored : public HostReaping {
 public:
  ChildSignalIgnored() { previous_ = signal(SIGCHLD, SIG_IGN); }
  ~ChildSignalIgnored() override { signal(SIGCHLD, previous_); }

 private:
  sighandler_t previous_;
};

// With SIGCHLD at its default, as a host that resets its dispositions has
// it: nothing but the loop hears of a child's end.
class WaitLoop : public HostReaping {
 public:
  WaitLoop() {
    previous_ = signal(SIGCHLD, SIG_DFL);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // With no child to wait for, the host's loop looks again soon.
        if (wait(nullptr) < 0 && errno == ECHILD) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~WaitLoop() override {
    stop_.store(true);
    thread_.join();
    signal(SIGCHLD, previous_);
  }

 private:
  sighandler_t previous_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Reaping {
  const char* name;
  HostReaping* (*start)();
};

const Reaping kReapings[] = {
    {"HandlerCollectsEveryChild", [] { return static_cast<HostReaping*>(new ReapingHandler); }},
    {"ChildSignalIgnored", [] { return static_cast<HostReaping*>(new ChildSignalIgnored); }},
    {"WaitLoop", [] { return static_cast<HostReaping*>(new WaitLoop); }},
};

using ReapingCase = DeviceCase<Reaping>;

// A program that ends, never attached, once the test writes its line.
struct EndingProgram {
  explicit EndingProgram(const qvtest::TempDir& dir) : go(dir.file("go")), script(dir.file("ending")) {
    mkfifo(go.c_str(), 0600);
    WriteScript(script, "read line < '" + go + "'\n");
  }
  // Launches it and lets it end: the link, and the program once its id is
  // free again, whoever reaped it (0 when it did not start or was not reaped).
  Launched LaunchAndEnd(RVEnvironment* environment, const Device& device) const {
    Launched launched = Launch(environment, device, script);
    if (launched.link == nullptr || launched.program <= 0) return launched;
    std::ofstream(go) << "end\n";
    if (!qvtest::WaitUntil([&] { return FreeQ(launched.program); }, kEndDeadline)) launched.program = 0;
    return launched;
  }
  std::string go;
  std::string script;
};

// How many ids a launch gives out before its program's (the threads a
// listener starts): learned from a launch on a steered id.
long IdsAheadOfTheProgram(RVEnvironment* environment, const Device& device) {
  constexpr pid_t kProbe = 20000;
  std::ofstream("/proc/sys/kernel/ns_last_pid") << kProbe;
  const Launched probe = Launch(environment, device, kProgram);
  if (probe.link == nullptr) return 0;
  RVClose(probe.link);
  const long ahead = probe.program - kProbe - 1;
  return ahead >= 0 && ahead <= 64 ? ahead : 0;
}

// The steered id goes to the next process made; should other ids be given
// out first, the steering is corrected by what the last try gave out.
Launched LaunchTakingId(RVEnvironment* environment, const Device& device, pid_t id, long ahead) {
  for (int attempt = 0; attempt < 40; ++attempt) {
    std::ofstream("/proc/sys/kernel/ns_last_pid") << (id - 1 - ahead);
    Launched launched = Launch(environment, device, kProgram);
    if (launched.link == nullptr || launched.program == id) return launched;
    ahead += launched.program - id;
    if (ahead < 0 || ahead > 64) ahead = 0;
    RVClose(launched.link);
  }
  return {};
}

class HostReapsItsOwnChildren : public testing::TestWithParam<ReapingCase> {};

// The host's next child takes the program's id: the close, before any
// connect, does not signal that child.
TEST_P(HostReapsItsOwnChildren, TheCloseSparesTheChildThatTookTheId) {
  const Device& device = *GetParam().device;
  const Reaping& reaping = *GetParam().row;
  OnHostWithOwnIdsOf(device, [&] {
    if (!qvtest::CanChooseProcessIds()) GTEST_SKIP() << "the ids of new processes cannot be steered here";
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    {
      const std::unique_ptr<HostReaping> host(reaping.start());
      const qvtest::TempDir dir;
      const EndingProgram ending(dir);
      const Launched launched = ending.LaunchAndEnd(environment, device);
      ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
      ASSERT_GT(launched.program, 0) << "the program did not start, or was not reaped";
      qvtest::IdTaker taker(launched.program, std::chrono::seconds(20), true);
      ASSERT_TRUE(taker.taken()) << "no child took id " << launched.program;
      RVClose(launched.link);
      EXPECT_TRUE(taker.Release()) << "the host's child that took the program's id was signalled";
    }
    RVDeinitialize(environment);
  });
}

// Another link's program takes the id: the first link's close leaves it
// running, and its link connects.
TEST_P(HostReapsItsOwnChildren, TheCloseSparesTheProgramOfAnotherLinkThatTookTheId) {
  const Device& device = *GetParam().device;
  const Reaping& reaping = *GetParam().row;
  OnHostWithOwnIdsOf(device, [&] {
    if (!qvtest::CanChooseProcessIds()) GTEST_SKIP() << "the ids of new processes cannot be steered here";
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    {
      const std::unique_ptr<HostReaping> host(reaping.start());
      const long ahead = IdsAheadOfTheProgram(environment, device);
      const qvtest::TempDir dir;
      const EndingProgram ending(dir);
      const Launched first = ending.LaunchAndEnd(environment, device);
      ASSERT_NE(first.link, nullptr) << "error " << first.error;
      ASSERT_GT(first.program, 0) << "the program did not start, or was not reaped";
      const Launched second = LaunchTakingId(environment, device, first.program, ahead);
      ASSERT_NE(second.link, nullptr) << "no second program took id " << first.program;
      RVClose(first.link);
      {
        qvtest::Watchdog watchdog(kCallDeadline, std::string(device.name) + ": RVConnect of the second link");
        EXPECT_EQ(RVConnect(second.link), 1) << "error " << RVError(second.link);
      }
      EXPECT_EQ(RVPutMessage(second.link, kTerminate), 1);
      RVClose(second.link);
    }
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostReapsItsOwnChildren, testing::ValuesIn(EveryDeviceWith(kReapings)),
                         CaseName<Reaping>);

// The host reaps the program before its open has returned, and its next
// child takes the id at once. Set off by the first fork after Arm, in the
// launching thread right after the launch forked: it waits a while for the
// program to end (a launch that holds its child until it has a descriptor of
// it keeps it from ending, and is let go), then reaps it and has the id taken.
class ReapDuringTheOpen {
 public:
  static void Arm() {
    static const bool hooked = pthread_atfork(nullptr, &AfterFork, nullptr) == 0;
    ASSERT_TRUE(hooked);
    forked_.store(0);
    reaped_.store(0);
    armed_.store(true);
  }
  // The program's id (the launch may have reaped it before it returned).
  static pid_t Forked() { return forked_.load(); }
  // The program's id once reaped here, else 0.
  static pid_t Reaped() { return reaped_.load(); }
  static std::unique_ptr<qvtest::IdTaker>& Taker() {
    static std::unique_ptr<qvtest::IdTaker> taker;
    return taker;
  }

 private:
  static void AfterFork() {
    if (!armed_.exchange(false)) return;
    pid_t child = 0;
    std::ifstream("/proc/sys/kernel/ns_last_pid") >> child;
    forked_.store(child);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    siginfo_t info{};
    while (std::chrono::steady_clock::now() < until) {
      info.si_pid = 0;
      if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return;
      if (info.si_pid == child) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (info.si_pid != child) return;
    waitpid(child, nullptr, 0);
    reaped_.store(child);
    Taker() = std::make_unique<qvtest::IdTaker>(child, std::chrono::seconds(20), true);
  }
  static inline std::atomic<bool> armed_{false};
  static inline std::atomic<pid_t> forked_{0};
  static inline std::atomic<pid_t> reaped_{0};
};

class HostReapsTheProgramDuringItsOpen : public testing::TestWithParam<const Device*> {};

// A program that ends at once, reaped by the host before the open returned,
// and the host's next child on its id: the close leaves that child alone.
TEST_P(HostReapsTheProgramDuringItsOpen, TheCloseSparesTheChildThatTookTheId) {
  const Device& device = *GetParam();
  OnHostWithOwnIdsOf(device, [&] {
    if (!qvtest::CanChooseProcessIds()) GTEST_SKIP() << "the ids of new processes cannot be steered here";
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    {
      ReapDuringTheOpen::Arm();
      const Launched launched = Launch(environment, device, "/bin/true");
      ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
      std::unique_ptr<qvtest::IdTaker>& taker = ReapDuringTheOpen::Taker();
      if (ReapDuringTheOpen::Reaped() == 0) {
        // Held until the launch had its descriptor: it ends, is reaped (by the
        // library), and its id is taken only now.
        const pid_t program = ReapDuringTheOpen::Forked();
        ASSERT_GT(program, 0);
        ASSERT_TRUE(qvtest::WaitUntil([&] { return FreeQ(program); }, kEndDeadline)) << "the program was not reaped";
        taker = std::make_unique<qvtest::IdTaker>(program, std::chrono::seconds(20), true);
      }
      ASSERT_TRUE(taker->taken()) << "no child took the program's id";
      RVClose(launched.link);
      EXPECT_TRUE(taker->Release()) << "the host's child that took the program's id was signalled";
      taker.reset();
    }
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostReapsTheProgramDuringItsOpen, testing::ValuesIn(EveryDevice()),
                         DeviceRowName);

class ReapedByTheLibraryWithoutDescriptors : public testing::TestWithParam<const Device*> {};

// No process descriptors; the library reaps the program, and the host's next
// child takes its id: the connect answers at once that the link is lost,
// and the close leaves that child alone.
TEST_P(ReapedByTheLibraryWithoutDescriptors, TheConnectFindsTheProgramEndedThoughItsIdIsTheHostsChilds) {
  const Device& device = *GetParam();
  OnHostWithOwnIdsOf(device, [&] {
    if (!qvtest::CanChooseProcessIds()) GTEST_SKIP() << "the ids of new processes cannot be steered here";
    ASSERT_TRUE(qvtest::RefuseProcessDescriptors());
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const EndingProgram ending(dir);
    const Launched launched = ending.LaunchAndEnd(environment, device);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    ASSERT_GT(launched.program, 0) << "the program did not start, or the library did not reap it";
    qvtest::IdTaker taker(launched.program, std::chrono::seconds(20), true);
    ASSERT_TRUE(taker.taken()) << "no child took id " << launched.program;
    {
      qvtest::Watchdog watchdog(kCallDeadline, std::string(device.name) + ": RVConnect");
      EXPECT_EQ(RVConnect(launched.link), 0);
    }
    EXPECT_EQ(RVError(launched.link), kLinkLost) << RVErrorString(environment, RVError(launched.link));
    RVClose(launched.link);
    EXPECT_TRUE(taker.Release()) << "the host's child that took the program's id was signalled";
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ReapedByTheLibraryWithoutDescriptors, testing::ValuesIn(EveryDevice()),
                         DeviceRowName);

}  // namespace
