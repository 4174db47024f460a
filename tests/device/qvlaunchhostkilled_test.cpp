// A host killed at any step of its launches leaves nothing it launched
// behind: no child blocked for good on its word to start, no process of a
// family left running or stopped for good. The host is a process of its own whose system
// calls the test holds (tests/device/qvcallholds.h): it is killed at an exact
// step, and this process, the subreaper of what the host leaves, sees each
// of those processes end. The shared memory the host made for launches whose
// programs never started stays, as any killed program's does, until the next
// environment on the same sync folder starts: the test starts one, and
// nothing of the host's may stay past it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvdescriptorpassing.h"
#include "support/qvtest.h"
#include "tests/device/qvcallholds.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using namespace qvlaunch;
using qvtest::HeldCall;

constexpr int kRefused = 77;

enum class Scenario {
  // A link is opened (its program runs, unconnected); then two threads
  // launch at once, each making its word pipe before either forks, and the
  // host dies with both between fork and word: each child holds the other's
  // pipe.
  crossedLaunches,
  // A link of a family of three (a wrapper that runs a wrapper that runs the
  // program) is closed before the program attached; the host dies at a
  // signal of the family's end.
  closeBeforeAttach,
};

struct Step {
  const char* name;
  Scenario scenario;
  // closeBeforeAttach: the host dies at this call's nth making in the close
  // (the descriptors go from the inner wrapper's down, the kills from the
  // program up).
  HeldCall signal;
  int nth;
};

// At a descriptor the close takes nothing has been signalled yet; at a kill
// the processes below it are killed already, those above it run on.
const Step kSteps[] = {
    {"TwoLaunchesBetweenForkAndWord", Scenario::crossedLaunches, HeldCall::fork, 0},
    {"CloseBeforeAttachAtTheInnerWrappersDescriptor", Scenario::closeBeforeAttach, HeldCall::processDescriptor, 1},
    {"CloseBeforeAttachAtTheProgramsDescriptor", Scenario::closeBeforeAttach, HeldCall::processDescriptor, 2},
    {"CloseBeforeAttachAtTheFirstKill", Scenario::closeBeforeAttach, HeldCall::kill, 1},
    {"CloseBeforeAttachAtTheSecondKill", Scenario::closeBeforeAttach, HeldCall::kill, 2},
    {"CloseBeforeAttachAtTheLastKill", Scenario::closeBeforeAttach, HeldCall::kill, 3},
};

// The devices that launch (the default one is SharedMemory).
std::vector<DeviceCase<Step>> LaunchingDevicesWithSteps() {
  std::vector<DeviceCase<Step>> cases;
  for (const DeviceCase<Step>& c : EveryDeviceWith(kSteps)) {
    if (*c.device->protocol != '\0') cases.push_back(c);
  }
  return cases;
}

// Outer wrapper, inner wrapper, program: each in the foreground of the one
// before.
std::string TwoWrappers(const qvtest::TempDir& dir) {
  const std::string inner = dir.file("inner");
  const std::string outer = dir.file("outer");
  WriteScript(inner, "'" + kProgram + "' \"$@\"\nexit $?\n");
  WriteScript(outer, "'" + inner + "' \"$@\"\nexit $?\n");
  return outer;
}

bool Tell(int socket) { return write(socket, "g", 1) == 1; }

bool Hear(int socket, std::chrono::milliseconds deadline) {
  pollfd ready{socket, POLLIN, 0};
  char byte = 0;
  return poll(&ready, 1, static_cast<int>(deadline.count())) == 1 && read(socket, &byte, 1) == 1;
}

// The host: the filter first, then, once told, the scenario. It ends only
// killed; an exit status says what went otherwise.
[[noreturn]] void RunHost(int socket, const Device& device, const Step& step, const std::string& command) {
  // Only the calls the step holds go to the supervisor.
  const int listener = step.scenario == Scenario::crossedLaunches
                           ? qvtest::InstallCallFilter({HeldCall::fork, HeldCall::processDescriptor})
                           : qvtest::InstallCallFilter({step.signal});
  if (listener < 0) _exit(kRefused);
  if (!qvtest::SendDescriptor(socket, listener) || !Hear(socket, std::chrono::seconds(20))) _exit(2);
  close(listener);
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) _exit(3);
  if (step.scenario == Scenario::crossedLaunches) {
    if (Launch(environment, device, command).link == nullptr || !qvtest::MarkForks()) _exit(4);
    std::thread launches[2];
    for (std::thread& launch : launches) launch = std::thread([&] { Launch(environment, device, command); });
    for (std::thread& launch : launches) launch.join();
    _exit(5);
  }
  const Launched launched = Launch(environment, device, command);
  if (launched.link == nullptr || !Tell(socket) || !Hear(socket, std::chrono::seconds(20))) _exit(6);
  RVClose(launched.link);
  _exit(7);
}

// Holds the host where the step says and kills it there; answers what went
// wrong before, or "".
std::string KillHostAtStep(const Step& step, qvtest::CallSupervisor& calls, pid_t host, int socket) {
  using Held = std::optional<qvtest::Held>;
  if (step.scenario == Scenario::crossedLaunches) {
    calls.Hold(HeldCall::fork);
    calls.Hold(HeldCall::processDescriptor);
    if (!Tell(socket)) return "the host did not start";
    // The first link's launch goes through.
    const Held firstWord = calls.Await(HeldCall::processDescriptor);
    if (!firstWord) return "the first launch never took its child's descriptor";
    calls.Let(*firstWord);
    // Each launch held at the start of its fork, its word pipe made: each
    // child then inherits the other launch's pipe.
    const Held one = calls.Await(HeldCall::fork);
    const Held other = calls.Await(HeldCall::fork);
    if (!one || !other) return "the two launches did not both reach their forks";
    calls.Let(*one);
    if (!calls.Await(HeldCall::processDescriptor, one->thread)) return "a launch never took its child's descriptor";
    calls.Let(*other);
    if (!calls.Await(HeldCall::processDescriptor, other->thread)) return "a launch never took its child's descriptor";
  } else {
    if (!Tell(socket) || !Hear(socket, kEndDeadline)) return "the host did not open its link";
    // From the close on: its launch takes a descriptor too.
    calls.Hold(step.signal);
    // The whole family runs before the close.
    const pid_t launched = qvtest::FirstChildOf(host, kEndDeadline);
    const pid_t inner = launched > 0 ? qvtest::FirstChildOf(launched, kEndDeadline) : 0;
    if (inner <= 0 || qvtest::FirstChildOf(inner, kEndDeadline) <= 0) return "the program did not start";
    if (!Tell(socket)) return "the host did not wait for its close";
    for (int sent = 1; sent <= step.nth; ++sent) {
      const Held held = calls.Await(step.signal);
      if (!held) return "the close signalled fewer than " + std::to_string(step.nth) + " processes so";
      if (sent < step.nth) calls.Let(*held);
    }
  }
  return "";
}

// The descendants of this process, each with its state and name.
void Describe(pid_t parent, std::string* text) {
  for (const pid_t child : qvtest::ChildrenOf(parent)) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    *text += "\n  " + line.substr(0, line.find(')') + 3);
    Describe(child, text);
  }
}

void KillDescendants(pid_t parent) {
  for (const pid_t child : qvtest::ChildrenOf(parent)) {
    KillDescendants(child);
    kill(child, SIGKILL);
  }
}

// Every process the host left comes to this process, their subreaper, as
// its parent ends, and is reaped here once it ends.
bool AllReaped() {
  pid_t reaped;
  while ((reaped = waitpid(-1, nullptr, WNOHANG)) > 0) {
  }
  return reaped < 0 && errno == ECHILD;
}

// The shared-memory segments of the test's sync folder: each has a record
// there ("qvshm-" name ".rec") naming the processes that use it.
std::vector<std::string> RecordedSegments() {
  std::vector<std::string> names;
  const std::string prefix = "qvshm-";
  const std::string suffix = ".rec";
  for (const std::string& entry : qvtest::FolderEntries(qvtest::PrivateRoot() + "/org.quorvane.sync")) {
    if (entry.size() > prefix.size() + suffix.size() && entry.rfind(prefix, 0) == 0 &&
        entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(entry.substr(prefix.size(), entry.size() - prefix.size() - suffix.size()));
    }
  }
  return names;
}

// What a killed host leaves in shared memory goes when the next environment
// of the same sync folder starts: a segment whose record names no living
// process is removed there. Those left unswept, of the names given.
std::vector<std::string> SegmentsLeftAfterTheNextStart(const std::vector<std::string>& names) {
  RVEnvironment* next = RVInitialize(nullptr);
  if (next != nullptr) RVDeinitialize(next);
  std::vector<std::string> left;
  for (const std::string& entry : qvtest::FolderEntries("/dev/shm")) {
    for (const std::string& name : names) {
      if (entry.find(name) != std::string::npos) left.push_back("/dev/shm/" + entry);
    }
  }
  return left;
}

using StepCase = DeviceCase<Step>;

class HostKilledMidLaunch : public testing::TestWithParam<StepCase> {};

TEST_P(HostKilledMidLaunch, LeavesNoProcessBehind) {
  const Device& device = *GetParam().device;
  const Step& step = *GetParam().row;
  OnHostOf(device, [&] {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const qvtest::TempDir dir;
    const std::string command = step.scenario == Scenario::closeBeforeAttach ? TwoWrappers(dir) : kProgram;
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    // Forked while this process has one thread.
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) RunHost(ends[1], device, step, command);
    close(ends[1]);
    const int listener = qvtest::ReceiveDescriptor(ends[0]);
    if (listener < 0) {
      int status = 0;
      waitpid(host, &status, 0);
      close(ends[0]);
      if (WIFEXITED(status) && WEXITSTATUS(status) == kRefused) {
        GTEST_SKIP() << "the kernel refuses to hand system calls to a supervisor (seccomp user notification)";
      }
      FAIL() << "the host sent no listener; status " << status;
    }
    {
      qvtest::CallSupervisor calls(listener, host);
      const std::string failed = KillHostAtStep(step, calls, host, ends[0]);
      kill(host, SIGKILL);
      int status = 0;
      waitpid(host, &status, 0);
      EXPECT_EQ(failed, "") << "host status " << status;
      std::string left;
      if (!qvtest::WaitUntil(AllReaped, kEndDeadline)) {
        Describe(getpid(), &left);
        KillDescendants(getpid());
        qvtest::WaitUntil(AllReaped, kEndDeadline);
      }
      EXPECT_EQ(left, "") << "processes the host left, " << kEndDeadline.count() << " s after its end";
      // The launches the host was killed in made segments that no program
      // ever took up; nothing else removes them, and the test's folder, which
      // holds their records, goes at its end.
      const std::vector<std::string> made = RecordedSegments();
      EXPECT_EQ(SegmentsLeftAfterTheNextStart(made), std::vector<std::string>{});
    }
    close(ends[0]);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostKilledMidLaunch, testing::ValuesIn(LaunchingDevicesWithSteps()),
                         CaseName<Step>);

}  // namespace
