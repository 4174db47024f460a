// The ids of launched programs. A program that ended and was reaped leaves
// its id free, and another process may take it: a link closed or connected
// afterwards must neither signal that process nor take it for its program.
// Here the system refuses process descriptors (as one before them does, or
// one whose descriptor table was full at the launch), so only the id tells,
// and the id is then taken by an unrelated process on purpose.
#include <gtest/gtest.h>
#include <signal.h>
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

// The program ends when the test writes to its FIFO; what it leaves is its
// link, never attached.
TEST_P(LaunchedProgramsIdTakenByAnother, NeitherConnectNorCloseTakesItForTheProgram) {
  const Device& device = *GetParam();
  OnHostWithOwnIdsOf(device, [&] {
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

}  // namespace
