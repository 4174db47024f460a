// A launched program that ends before it attaches to its link: it ends by
// itself at once, its wrapper script runs a program that does not exist, it
// cannot load (a library it needs is nowhere to be found), or it is killed
// 0, 5 or 20 ms after the open, or while the host waits. Over every device
// the host's RVConnect, a wait for activity, a wait on several links and a
// get then end once the program has ended, and the link answers that it is
// lost (error 1); the program is reaped, and once the host has closed the
// link nothing the program or the host made for it is left in the sync
// folder or in shared memory. A program that is alive and only slow
// to attach is still waited for, and connects. The installable program as
// the host of such a link returns with a failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvconnectorchild.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvprivatehost.h"
#include "tests/device/qvwatchdog.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using namespace qvlaunch;

// How the program ends.
struct Ending {
  const char* name;
  // The command, given a folder of the test's own for what it writes.
  std::string (*command)(const qvtest::TempDir& dir);
  int killAfterMilliseconds;  // -1: it ends by itself
  // A file of the test's folder in which the command writes the id of a child
  // it leaves behind: the kill waits until it is written, and the child is
  // ended after the case.
  const char* leftover = nullptr;
};

std::string EndsAtOnce(const qvtest::TempDir&) { return "/bin/false"; }

std::string WrapperRunsAMissingProgram(const qvtest::TempDir& dir) {
  const std::string script = dir.file("wrapper");
  WriteScript(script, "'" + dir.file("no-such-program") + "' \"$@\"\nexit $?\n");
  return script;
}

// A copy of a program that needs a library, in a folder where its run path
// finds none.
std::string CannotLoad(const qvtest::TempDir& dir) {
  const std::string copy = dir.file("needs-a-library");
  std::ifstream from(QV_LIBRARY_MISSING_PROGRAM, std::ios::binary);
  std::ofstream(copy, std::ios::binary) << from.rdbuf();
  chmod(copy.c_str(), 0755);
  return copy;
}

std::string RealProgram(const qvtest::TempDir&) { return kProgram; }

// A wrapper that starts a child which keeps the link's descriptors (over
// Pipes, its standard output is the link's pipe), and waits for it before it
// would run the program: once the wrapper is killed, the pipe stays open for
// as long as the child lives.
std::string WrapperWithAChildHoldingTheLink(const qvtest::TempDir& dir) {
  const std::string script = dir.file("wrapper");
  WriteScript(script, "sleep 30 &\necho $! > '" + dir.file("leftover") + "'\nwait\nexec '" + kProgram +
                          "' \"$@\"\n");
  return script;
}

// The id the command wrote in its leftover file, 0 while there is none.
pid_t LeftoverOf(const qvtest::TempDir& dir, const Ending& ending) {
  if (ending.leftover == nullptr) return 0;
  pid_t pid = 0;
  std::ifstream told(dir.file(ending.leftover));
  return told >> pid ? pid : 0;
}

const Ending kEndings[] = {
    {"EndsAtOnce", &EndsAtOnce, -1},
    {"WrapperRunsAMissingProgram", &WrapperRunsAMissingProgram, -1},
    {"CannotLoad", &CannotLoad, -1},
    {"Killed0msAfterTheOpen", &RealProgram, 0},
    {"Killed5msAfterTheOpen", &RealProgram, 5},
    {"Killed20msAfterTheOpen", &RealProgram, 20},
    {"WrapperKilledWhileItsChildHoldsTheLink", &WrapperWithAChildHoldingTheLink, 0, "leftover"},
};

using EndCase = DeviceCase<Ending>;

class ProgramEndsBeforeItAttaches : public testing::TestWithParam<EndCase> {};

TEST_P(ProgramEndsBeforeItAttaches, ConnectFailsAndNothingIsLeft) {
  const Device& device = *GetParam().device;
  const Ending& ending = *GetParam().row;
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const bool endsByItself = ending.killAfterMilliseconds < 0;
    std::string command = ending.command(dir);
    // A program that ends by itself may be reaped before the open returns:
    // it is started by a script that first tells its id (and then becomes
    // the program, keeping it).
    const std::string pidFile = dir.file("pid");
    if (endsByItself) {
      WriteScript(dir.file("start"), "echo $$ > '" + pidFile + "'\nexec '" + command + "' \"$@\"\n");
      command = dir.file("start");
    }
    Launched launched = Launch(environment, device, command);
    if (endsByItself && launched.program == 0) {
      qvtest::WaitUntil(
          [&] {
            std::ifstream told(pidFile);
            return static_cast<bool>(told >> launched.program);
          },
          kEndDeadline);
    }
    if (!endsByItself && launched.program > 0) {
      std::this_thread::sleep_until(launched.opened + std::chrono::milliseconds(ending.killAfterMilliseconds));
      if (ending.leftover != nullptr) {
        EXPECT_TRUE(qvtest::WaitUntil([&] { return LeftoverOf(dir, ending) > 0; }, kEndDeadline))
            << "the wrapper never started its child";
      }
      kill(launched.program, SIGKILL);
    }
    // Not this process's child: ended, and reaped by whoever adopted it.
    struct LeftoverKiller {
      const qvtest::TempDir& dir;
      const Ending& ending;
      ~LeftoverKiller() {
        if (const pid_t pid = LeftoverOf(dir, ending); pid > 0) kill(pid, SIGKILL);
      }
    } leftoverKiller{dir, ending};
    if (launched.link == nullptr) {
      // A program seen ending while it was started is refused at the open
      // (Pipes watches its child's first moments): that is an answer too.
      EXPECT_NE(launched.error, 0);
      EXPECT_TRUE(AwaitReaped(launched.program)) << "process " << launched.program << " was left unreaped";
      RVDeinitialize(environment);
      return;
    }
    ASSERT_GT(launched.program, 0) << "the open started no program";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline))
        << "the program did not end";
    int connected = -1;
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), NameOf(GetParam()) + ": RVConnect");
      connected = RVConnect(launched.link);
    }
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(RVError(launched.link), kLinkLost) << RVErrorString(environment, RVError(launched.link));
    CloseAndCheckNothingIsLeft(launched.link, launched.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramEndsBeforeItAttaches,
                         testing::ValuesIn(EveryDeviceWith(kEndings)), CaseName<Ending>);

// How the host meets a program that is killed while the host waits on the
// unconnected link: the call, and what it answers once the program is gone.
struct Meeting {
  const char* name;
  // The call on the dying program's link; `other` is a second launched link
  // whose program lives on. True when the answer is right.
  bool (*call)(RVEnvironment* environment, QVLink* dying, QVLink* other, std::string* answered);
};

bool Connects(RVEnvironment*, QVLink* dying, QVLink*, std::string* answered) {
  const int connected = RVConnect(dying);
  *answered = "RVConnect answered " + std::to_string(connected);
  return connected == 0;
}

// Activity: the link's error says what happened.
bool WaitsForActivity(RVEnvironment*, QVLink* dying, QVLink*, std::string* answered) {
  const int waited = RVWaitForLinkActivity(dying);
  *answered = "RVWaitForLinkActivity answered " + std::to_string(waited);
  return waited == 1;
}

// The dying link is the one found, not the living one before it.
bool WaitsOnTwoLinks(RVEnvironment* environment, QVLink* dying, QVLink* other, std::string* answered) {
  QVLink* links[] = {other, dying};
  const int ready = RVReadyParallel(environment, links, 2, -1, -1);
  *answered = "RVReadyParallel answered " + std::to_string(ready);
  return ready == 1;
}

bool Gets(RVEnvironment*, QVLink* dying, QVLink*, std::string* answered) {
  int value = 0;
  const int got = RVGetInteger32(dying, &value);
  *answered = "RVGetInteger32 answered " + std::to_string(got);
  return got == 0;
}

const Meeting kMeetings[] = {
    {"Connect", &Connects},
    {"WaitForActivity", &WaitsForActivity},
    {"WaitOnTwoLinks", &WaitsOnTwoLinks},
    {"Get", &Gets},
};

using MeetCase = DeviceCase<Meeting>;

class ProgramKilledWhileTheHostWaits : public testing::TestWithParam<MeetCase> {};

// The program lives but never attaches, until it is killed.
constexpr auto kKillAfter = std::chrono::milliseconds(100);

TEST_P(ProgramKilledWhileTheHostWaits, TheCallEndsAndTheLinkIsLost) {
  const Device& device = *GetParam().device;
  const Meeting& meeting = *GetParam().row;
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string neverAttaches = dir.file("never-attaches");
    WriteScript(neverAttaches, "exec sleep 60\n");
    const Launched dying = Launch(environment, device, neverAttaches);
    const Launched other = Launch(environment, device, neverAttaches);
    ASSERT_NE(dying.link, nullptr) << "error " << dying.error;
    ASSERT_NE(other.link, nullptr) << "error " << other.error;
    ASSERT_GT(dying.program, 0);
    ASSERT_GT(other.program, 0);
    std::thread killer([&] {
      std::this_thread::sleep_for(kKillAfter);
      kill(dying.program, SIGKILL);
    });
    std::string answered;
    bool right = false;
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), NameOf(GetParam()));
      right = meeting.call(environment, dying.link, other.link, &answered);
    }
    killer.join();
    EXPECT_TRUE(right) << answered;
    // Whatever the call, the link's error then says that it is lost, and a
    // connect can only say the same.
    EXPECT_EQ(RVError(dying.link), kLinkLost) << answered << ": " << RVErrorString(environment, RVError(dying.link));
    EXPECT_EQ(RVConnect(dying.link), 0);
    EXPECT_EQ(RVError(dying.link), kLinkLost) << RVErrorString(environment, RVError(dying.link));
    CloseAndCheckNothingIsLeft(dying.link, dying.program);
    kill(other.program, SIGKILL);
    CloseAndCheckNothingIsLeft(other.link, other.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramKilledWhileTheHostWaits,
                         testing::ValuesIn(EveryDeviceWith(kMeetings)), CaseName<Meeting>);

// A way of asking after the link; the answer it gives for a lost one.
struct Asking {
  const char* name;
  int (*ask)(RVEnvironment* environment, QVLink* link);
  int lost;
};

int WaitForActivity(RVEnvironment*, QVLink* link) { return RVWaitForLinkActivity(link); }
int NeverStops(QVLink*, void*) { return 0; }
int WaitWithACallback(RVEnvironment*, QVLink* link) { return RVWaitForLinkActivityWithCallback(link, &NeverStops); }
int WaitInParallel(RVEnvironment* environment, QVLink* link) { return RVReadyParallel(environment, &link, 1, -1, -1); }
int AskReady(RVEnvironment*, QVLink* link) { return RVReady(link); }

const Asking kAskings[] = {
    {"WaitForActivity", &WaitForActivity, 1},
    {"WaitWithACallback", &WaitWithACallback, 1},
    {"WaitInParallel", &WaitInParallel, 0},
    {"Ready", &AskReady, -1},
};

using AskCase = DeviceCase<Asking>;

class ProgramKilledAfterItReachedItsLink : public testing::TestWithParam<AskCase> {};

// The program reached its end of the link (its socket connected, its
// segment attached, its pipes synchronised) and was killed while it waited
// there for the host's connect: each way of asking says so, and the link's
// error then reads that it is lost, whatever the device made of what the
// program left.
TEST_P(ProgramKilledAfterItReachedItsLink, TheAnswerAndTheErrorSayTheLinkIsLost) {
  const Device& device = *GetParam().device;
  const Asking& asking = *GetParam().row;
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    qvtest::ConnectorReport report(dir.path());
    const Launched launched = Launch(environment, device, std::string(QV_CONNECTOR_CHILD) + " " + report.path());
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    ASSERT_EQ(report.Await(std::chrono::seconds(20)).stage, "waiting");
    ASSERT_EQ(kill(launched.program, SIGKILL), 0);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline));
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), NameOf(GetParam()));
      EXPECT_EQ(asking.ask(environment, launched.link), asking.lost);
    }
    EXPECT_EQ(RVError(launched.link), kLinkLost) << RVErrorString(environment, RVError(launched.link));
    CloseAndCheckNothingIsLeft(launched.link, launched.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramKilledAfterItReachedItsLink,
                         testing::ValuesIn(EveryDeviceWith(kAskings)), CaseName<Asking>);

class ProgramSlowToAttach : public testing::TestWithParam<const Device*> {};

// The program is started by a script that first takes its time: it is alive
// all along, so the host waits for it as long as it takes.
TEST_P(ProgramSlowToAttach, IsWaitedForAndConnects) {
  const Device& device = *GetParam();
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string script = dir.file("slow");
    WriteScript(script, "sleep 0.5\nexec '" + kProgram + "' \"$@\"\n");
    const Launched launched = Launch(environment, device, script);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(30), std::string(device.name) + ": RVConnect, slow program");
      ASSERT_EQ(RVConnect(launched.link), 1) << "error " << RVError(launched.link);
    }
    // The program serves its link: what it sends first comes.
    int count = 0;
    EXPECT_EQ(RVTestHead(launched.link, "DefineExternal", &count), 1) << "error " << RVError(launched.link);
    EXPECT_EQ(RVPutMessage(launched.link, kTerminate), 1);
    CloseAndCheckNothingIsLeft(launched.link, launched.program, true);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramSlowToAttach,
                         testing::ValuesIn(EveryDevice()), DeviceRowName);

}  // namespace

namespace {

class ApplicationLaunchingAProgramThatEndsAtOnce : public testing::TestWithParam<const Device*> {};

// The installable program, told to launch its host and to connect to it, is
// itself the host of a link whose program ends at once: it returns, and says
// it failed.
TEST_P(ApplicationLaunchingAProgramThatEndsAtOnce, ReturnsAnError) {
  const Device& device = *GetParam();
  OnHostOf(device, [&] {
    std::vector<std::string> words = {kProgram, "-linkmode", "launch", "-linkname", "/bin/false"};
    if (*device.protocol != '\0') words.insert(words.begin() + 1, {"-linkprotocol", device.protocol});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t application = fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    int status = 0;
    const bool returned = qvtest::WaitUntil([&] { return waitpid(application, &status, WNOHANG) == application; },
                                            std::chrono::seconds(20));
    if (!returned) {
      kill(application, SIGKILL);
      waitpid(application, nullptr, 0);
    }
    ASSERT_TRUE(returned) << "the program still waits for the program it launched";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << "status " << status;
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ApplicationLaunchingAProgramThatEndsAtOnce,
                         testing::ValuesIn(EveryDevice()), DeviceRowName);

}  // namespace
