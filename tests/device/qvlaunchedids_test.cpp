// The ids of launched programs. A program that ended and was reaped leaves
// its id free, and another process may take it: a link closed or connected
// afterwards must neither signal that process nor take it for its program.
// Here the system refuses process descriptors (as one before them does, or
// one whose descriptor table was full at the launch), so only the id tells,
// and the id is then taken by an unrelated process on purpose.
//
// And a program that exists and ends at once was launched all the same: its
// open never answers that it was not found.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvprivatehost.h"
#include "tests/device/qvreusedids.h"
#include "tests/device/qvwatchdog.h"

namespace {

using namespace qvlaunch;

class LaunchedProgramsIdTakenByAnother : public testing::TestWithParam<const Device*> {};

bool FreeQ(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// A host of the test's own, with ids of its own: steering the ids it gives
// out disturbs no other test.
qvtest::PrivateHost HostWithOwnIds() {
  qvtest::PrivateHost host = qvtest::NamedLoopbackHost();
  host.ownProcessIds = true;
  return host;
}

// The program ends when the test writes to its FIFO; what it leaves is its
// link, never attached.
TEST_P(LaunchedProgramsIdTakenByAnother, NeitherConnectNorCloseTakesItForTheProgram) {
  const Device& device = *GetParam();
  QV_ON_PRIVATE_HOST(HostWithOwnIds(), [&] {
    if (!qvtest::CanChooseProcessIds()) GTEST_SKIP() << "the ids of new processes cannot be steered here";
    ASSERT_TRUE(qvtest::RefuseProcessDescriptors());
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string go = dir.file("go");
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string program = dir.file("program");
    WriteScript(program, "read line < '" + go + "'\n");
    const Launched launched = Launch(environment, device, program);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    ASSERT_GT(launched.program, 0);
    std::ofstream(go) << "end\n";
    ASSERT_TRUE(qvtest::WaitUntil([&] { return FreeQ(launched.program); }, kEndDeadline))
        << "the program was not reaped";
    qvtest::IdTaker taker(launched.program);
    ASSERT_TRUE(taker.taken()) << "no process took id " << launched.program;
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), std::string(device.name) + ": RVConnect");
      EXPECT_EQ(RVConnect(launched.link), 0);
    }
    EXPECT_EQ(RVError(launched.link), kLinkLost) << RVErrorString(environment, RVError(launched.link));
    RVClose(launched.link);
    RVDeinitialize(environment);
    EXPECT_TRUE(taker.Release()) << "the process that took the program's id was signalled";
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedProgramsIdTakenByAnother, testing::ValuesIn(EveryDevice()),
                         DeviceRowName);

class LaunchedProgramEndsAtOnce : public testing::TestWithParam<const Device*> {};

// Seen ending while the launch still looks at it, or later: either way a
// program that exists was found. A launch through the shell counts it as
// launched (its connect answers that the link is lost); a Pipes launch says
// the program did not start (19). The launch looks at its child in the
// moments after the fork, sleeping a microsecond between looks: with a wide
// timer slack on the launching thread those sleeps stretch to milliseconds,
// so the program has mostly ended by the last look, as under a heavy load.
TEST_P(LaunchedProgramEndsAtOnce, IsNeverReportedNotFound) {
  const Device& device = *GetParam();
  constexpr int kLaunches = 40;
  constexpr unsigned long kSlackNanoseconds = 20'000'000;
  OnHostOf(device, [&] {
    const int slack = prctl(PR_GET_TIMERSLACK);
    ASSERT_EQ(prctl(PR_SET_TIMERSLACK, kSlackNanoseconds), 0);
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    int failedOpens = 0;
    for (int i = 0; i < kLaunches; ++i) {
      const Launched launched = Launch(environment, device, "/bin/false");
      if (launched.link == nullptr) {
        ++failedOpens;
        ASSERT_EQ(launched.error, RV_ERR_LAUNCH_FAILED) << "launch " << i << " of a program that exists";
        ASSERT_EQ(std::string(device.name), "Pipes") << "launch " << i << ": only a Pipes open fails";
        continue;
      }
      {
        qvtest::Watchdog watchdog(std::chrono::seconds(20), std::string(device.name) + ": RVConnect");
        ASSERT_EQ(RVConnect(launched.link), 0) << "launch " << i;
      }
      ASSERT_EQ(RVError(launched.link), kLinkLost) << "launch " << i;
      CloseAndCheckNothingIsLeft(launched.link, launched.program);
    }
    RVDeinitialize(environment);
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack));
    RecordProperty("FailedOpens", failedOpens);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedProgramEndsAtOnce, testing::ValuesIn(EveryDevice()), DeviceRowName);

}  // namespace
