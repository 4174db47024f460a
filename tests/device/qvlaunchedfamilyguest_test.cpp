// The close of a link whose launched program has not attached ends the
// program's whole family; the host pays nothing for it. Not its life: a host
// under a system-call filter that kills on (or refuses) the tracing of other
// processes closes as any other. Not its time: a close returns within its
// bound whatever the program does meanwhile, even replace itself from one of
// many threads. Not its waits: once the close returns, no child of the
// library's is left for the host's wait, and nothing but the end of the
// host's own launched child reaches its SIGCHLD handler.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvwatchdog.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using namespace qvlaunch;
using namespace std::chrono_literals;

constexpr int kRefused = 77;

// A wrapper that runs the program in the foreground, as the README allows.
std::string Wrapper(const qvtest::TempDir& dir) {
  const std::string script = dir.file("wrapper");
  WriteScript(script, "'" + kProgram + "' \"$@\"\nexit $?\n");
  return script;
}

// A wrapper that runs the program in the background beside a process of its
// own, and waits for both. That process writes nowhere: started in the very
// instant of the close, it may outrun the close (see the README), and it must
// not then hold the test's output open.
std::string WrapperWithBackground(const qvtest::TempDir& dir) {
  const std::string script = dir.file("background");
  WriteScript(script, "'" + kProgram + "' \"$@\" &\nsleep 1000 </dev/null >/dev/null 2>&1 &\nwait\n");
  return script;
}

// The launch's wrapper, its first child, and that child's start.
struct Family {
  Launched launched;
  pid_t program = 0;
};

Family LaunchFamily(RVEnvironment* environment, const Device& device, const std::string& command) {
  Family family;
  family.launched = Launch(environment, device, command);
  if (family.launched.program > 0) family.program = qvtest::FirstChildOf(family.launched.program, kEndDeadline);
  return family;
}

// How a filter meets a call that traces another process.
struct Filter {
  const char* name;
  uint32_t action;
};

const Filter kFilters[] = {
    {"KillsTheProcessOnATrace", SECCOMP_RET_KILL_PROCESS},
    {"RefusesATrace", SECCOMP_RET_ERRNO | EPERM},
};

// As a service manager or a sandbox sets one: every call allowed but
// ptrace. For good: only a process of the test's own may install it.
bool InstallTraceFilter(uint32_t action) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) return false;
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, arch))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offsetof(seccomp_data, nr))),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_ptrace), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, action),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

std::string Status(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

class HostUnderACallFilter : public testing::TestWithParam<DeviceCase<Filter>> {};

// A few links, each closed once its program runs; the host must live through
// every close, and each family end as without the filter.
TEST_P(HostUnderACallFilter, ClosesAnUnattachedFamilyAsWithoutIt) {
  const Device& device = *GetParam().device;
  const Filter& filter = *GetParam().row;
  constexpr int kLinks = 3;
  OnHostOf(device, [&] {
    const qvtest::TempDir dir;
    const std::string wrapper = Wrapper(dir);
    const int status = qvtest::RunInChild([&] {
      if (!InstallTraceFilter(filter.action)) return kRefused;
      RVEnvironment* environment = RVInitialize(nullptr);
      if (environment == nullptr) return 2;
      for (int i = 0; i < kLinks; ++i) {
        const Family family = LaunchFamily(environment, device, wrapper);
        if (family.launched.link == nullptr || family.program <= 0) return 3;
        RVClose(family.launched.link);
        if (!qvtest::WaitUntil([&] { return GoneQ(family.program); }, kEndDeadline)) return 4;
        if (!AwaitReaped(family.launched.program)) return 5;
      }
      RVDeinitialize(environment);
      return 0;
    });
    if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) {
      GTEST_SKIP() << "the system refuses a process its own system-call filter";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the host: " << Status(status) << " (3: no link or no program; 4: the program outlived its link; 5: the "
        << "wrapper was left unreaped)";
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostUnderACallFilter, testing::ValuesIn(EveryDeviceWith(kFilters)),
                         CaseName<Filter>);

class ProgramThatReplacesItselfFromAThread : public testing::TestWithParam<const Device*> {};

// Closed at a varying instant after its launch: starting its threads,
// replacing itself, or starting anew. The bound is the close's own (2 s)
// with room for a loaded machine.
TEST_P(ProgramThatReplacesItselfFromAThread, EveryCloseReturnsWithinItsBound) {
  const Device& device = *GetParam();
  constexpr int kCloses = 120;
  constexpr auto kBound = 6s;
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    std::minstd_rand instants(12345);
    for (int i = 0; i < kCloses; ++i) {
      const Launched launched = Launch(environment, device, QV_EXEC_THREADS_CHILD);
      ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
      // The instant of the close is the case's subject, not a wait for it.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + instants() % 36));
      const auto start = Clock::now();
      {
        const qvtest::Watchdog watchdog(60s, "close " + std::to_string(i) + " of a program that replaces itself");
        RVClose(launched.link);
      }
      const auto took = Clock::now() - start;
      EXPECT_LT(took, kBound) << "close " << i << " took "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_TRUE(AwaitReaped(launched.program)) << "close " << i << ": the program was left unreaped";
    }
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramThatReplacesItselfFromAThread, testing::ValuesIn(EveryDevice()),
                         DeviceRowName);

// What reached the host's SIGCHLD handler: the first report of another
// process than the one allowed, or of a stop.
std::atomic<pid_t> gAllowed{0};
std::atomic<pid_t> gStranger{0};
std::atomic<int> gStrangeCode{0};

void NoteChildReport(int, siginfo_t* info, void*) {
  if (info->si_pid == gAllowed.load() && (info->si_code == CLD_EXITED || info->si_code == CLD_KILLED)) return;
  pid_t none = 0;
  if (gStranger.compare_exchange_strong(none, info->si_pid)) gStrangeCode.store(info->si_code);
}

class HostWaitsAtTheCloseOfAnUnattachedFamily : public testing::TestWithParam<const Device*> {};

// A host with a running child of its own and a handler that only notes what
// it hears (SA_NOCLDSTOP: stops are none of its business); after each close
// it looks, without collecting, for any child report at all.
TEST_P(HostWaitsAtTheCloseOfAnUnattachedFamily, MeetNothingButTheirOwn) {
  const Device& device = *GetParam();
  constexpr int kLinks = 8;
  OnHostOf(device, [&] {
    const qvtest::TempDir dir;
    const std::string wrapper = WrapperWithBackground(dir);
    const int status = qvtest::RunInChild([&] {
      struct sigaction action = {};
      action.sa_sigaction = &NoteChildReport;
      action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NOCLDSTOP;
      sigemptyset(&action.sa_mask);
      if (sigaction(SIGCHLD, &action, nullptr) != 0) return 2;
      RVEnvironment* environment = RVInitialize(nullptr);
      if (environment == nullptr) return 3;
      const pid_t own = fork();
      if (own == 0) {
        for (;;) pause();
      }
      int code = 0;
      for (int i = 0; i < kLinks && code == 0; ++i) {
        const Family family = LaunchFamily(environment, device, wrapper);
        if (family.launched.link == nullptr || family.program <= 0) {
          code = 4;
          break;
        }
        gAllowed.store(family.launched.program);
        RVClose(family.launched.link);
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        if (waitid(P_ALL, 0, &info, WEXITED | WSTOPPED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0) {
          std::fprintf(stderr, "link %d: after the close the host's wait met process %d (its own child %d, the "
                               "launched %d), report %d\n",
                       i, info.si_pid, own, family.launched.program, info.si_code);
          code = 5;
        }
        if (gStranger.load() != 0) {
          std::fprintf(stderr, "link %d: the host's handler heard of process %d, report %d (the launched %d)\n", i,
                       gStranger.load(), gStrangeCode.load(), family.launched.program);
          code = 6;
        }
      }
      kill(own, SIGKILL);
      waitpid(own, nullptr, 0);
      RVDeinitialize(environment);
      return code;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the host: " << Status(status) << " (4: no link or no program; 5: its wait met a process after the "
        << "close; 6: its handler heard of another process than its launched child, or of a stop)";
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostWaitsAtTheCloseOfAnUnattachedFamily, testing::ValuesIn(EveryDevice()),
                         DeviceRowName);

}  // namespace
