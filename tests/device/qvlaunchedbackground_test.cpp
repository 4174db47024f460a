// A launch command that starts its program in the background and ends once
// the program has connected, as the README allows: the link serves the
// program for as long as the program lives, whatever became of the command.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvalgorithm3sample.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvwatchdog.h"

namespace {

using namespace qvlaunch;

constexpr int kCalls = 5;

// Starts the program in the background, tells its id and waits until the
// test lets it end.
std::string BackgroundWrapper(const qvtest::TempDir& dir, WrapperHold& hold) {
  const std::string script = dir.file("wrapper");
  WriteScript(script, "'" + kProgram + "' \"$@\" &\necho $! > '" + dir.file("program") + "'\n" + hold.Line());
  return script;
}

// Connected, with the program's definition read.
std::string Connect(RVEnvironment* environment, QVLink* link) {
  if (RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1 ||
      RVTransferExpression(nullptr, link) != 1) {
    return std::string("the program did not connect: ") + RVErrorString(environment, RVError(link));
  }
  return "";
}

// Calls after the wrapper's end; "" when each was answered.
std::string CallsAnswered(RVEnvironment* environment, QVLink* link) {
  for (int i = 0; i < kCalls; ++i) {
    double answer = 0;
    if (!qvtest::PutAlgorithm3Call(link) || RVGetReal64(link, &answer) != 1 || RVNewPacket(link) != 1) {
      return "call " + std::to_string(i) + " of " + std::to_string(kCalls) + " failed with error " +
             std::to_string(RVError(link)) + ": " + RVErrorString(environment, RVError(link));
    }
  }
  return "";
}

class ProgramStartedInTheBackground : public testing::TestWithParam<const Device*> {};

TEST_P(ProgramStartedInTheBackground, AnswersCallsOnceItsCommandEnded) {
  const Device& device = *GetParam();
  OnHostOf(device, [&] {
    const qvtest::TempDir dir;
    WrapperHold hold(dir);
    ASSERT_TRUE(hold.MadeQ());
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const Launched launched = Launch(environment, device, BackgroundWrapper(dir, hold));
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    pid_t program = 0;
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(60), std::string(device.name) + ": the calls");
      EXPECT_EQ(Connect(environment, launched.link), "");
      EXPECT_TRUE(qvtest::WaitUntil([&] { return (std::ifstream(dir.file("program")) >> program) && program > 0; },
                                    kEndDeadline))
          << "the wrapper told no program";
      ASSERT_TRUE(hold.Release()) << "the wrapper never came to its end";
      ASSERT_TRUE(qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline))
          << "the wrapper did not end";
      EXPECT_EQ(CallsAnswered(environment, launched.link), "");
    }
    const std::string deviceName = DeviceName(launched.link);
    RVClose(launched.link);
    EXPECT_TRUE(AwaitReaped(launched.program)) << "the wrapper was left unreaped";
    // Told by the close, the program ends by itself, and the last of the two
    // sides to go removes what the link left.
    EXPECT_TRUE(program <= 0 || qvtest::WaitUntil([&] { return GoneQ(program); }, kEndDeadline))
        << "the program outlives its link";
    for (const pid_t pid : {launched.program, program}) {
      for (const std::string& entry : LeftBehind(deviceName, pid)) ADD_FAILURE() << "left behind: " << entry;
    }
    RVDeinitialize(environment);
  });
}

// Not over Pipes: a background job of the shell cannot reach the link's pipes.
std::vector<const Device*> DevicesOfABackgroundProgram() {
  std::vector<const Device*> devices;
  for (const Device* device : EveryDevice()) {
    if (std::string(device->name) != "Pipes") devices.push_back(device);
  }
  return devices;
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramStartedInTheBackground, testing::ValuesIn(DevicesOfABackgroundProgram()),
                         DeviceRowName);

}  // namespace
