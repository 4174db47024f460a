// A child that a host makes by fork, without exec, shares the sockets of the
// host's TCPIP links: its exit ends none of them, and the host's program goes
// on answering.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvalgorithm3sample.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvwatchdog.h"

namespace {

using namespace qvlaunch;

// "" once the call was answered.
std::string Call(RVEnvironment* environment, QVLink* link) {
  double answer = 0;
  if (qvtest::PutAlgorithm3Call(link) && RVGetReal64(link, &answer) == 1 && RVNewPacket(link) == 1) return "";
  return "the call failed with error " + std::to_string(RVError(link)) + ": " +
         RVErrorString(environment, RVError(link));
}

TEST(ForkedChildOfAHost, ItsExitEndsNoneOfTheHostsTCPIPLinks) {
  // The child's exit runs the leak check, which takes what the host's other
  // threads held on their stacks (none of them the child's) for its leaks.
  if (qvtest::kAddressSanitizer) GTEST_SKIP() << "the address sanitizer's leak check at a forked child's exit";
  const Device& device = *std::find_if(std::begin(kDevices), std::end(kDevices),
                                       [](const Device& d) { return std::string(d.name) == "TCPIP"; });
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const Launched launched = Launch(environment, device, kProgram);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    QVLink* link = launched.link;
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(60), "the calls around a forked child's exit");
      ASSERT_TRUE(RVActivate(link) == 1 && RVTransferExpression(nullptr, link) == 1 &&
                  RVTransferExpression(nullptr, link) == 1)
          << "the program did not connect: " << RVErrorString(environment, RVError(link));
      ASSERT_EQ(Call(environment, link), "");
      const int status = qvtest::RunInChildThroughExit([] { return 0; });
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's wait status " << status;
      EXPECT_EQ(Call(environment, link), "");
    }
    CloseAndCheckNothingIsLeft(link, launched.program, true);
    RVDeinitialize(environment);
  });
}

}  // namespace
