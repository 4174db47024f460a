// A launch whose link finds no memory to note its program: in a host that
// keeps SIGCHLD blocked on every thread the program is reaped all the same
// as soon as it ends, for the keeper of children takes it from the launch
// itself, not from the link's note.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "api/qvlaunchedpeer.h"
#include "quorvane.h"
#include "support/qvreplacednew.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

// Set for the launch: the first request the size of the link's note of its
// program once the program is started is refused.
std::atomic<bool> gRefuseTheNote{false};
std::atomic<bool> gStarted{false};

}  // namespace

bool qvtest::RefuseAllocation(std::size_t size) noexcept {
  return size == sizeof(QVLaunchedPeer) && gStarted.load() && gRefuseTheNote.exchange(false);
}

namespace {

// The devices whose launch goes through the process manager.
class LaunchWithoutMemoryForItsNote : public testing::TestWithParam<const qvlaunch::Device*> {};

TEST_P(LaunchWithoutMemoryForItsNote, TheProgramIsReapedAsItEnds) {
  if (qvtest::kThreadSanitizer) GTEST_SKIP() << "the allocation functions are the sanitizer's";
  const qvlaunch::Device& device = *GetParam();
  qvlaunch::OnHostOf(device, [&] {
    const qvtest::ChildEndsBlocked blocked;
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    static const int noted = pthread_atfork(nullptr, [] { gStarted.store(true); }, nullptr);
    ASSERT_EQ(noted, 0);
    gStarted.store(false);
    gRefuseTheNote.store(true);
    const qvlaunch::Launched launched = qvlaunch::Launch(environment, device, qvlaunch::kProgram);
    const bool refused = !gRefuseTheNote.exchange(false);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    ASSERT_GT(launched.program, 0);
    EXPECT_TRUE(refused) << "the launch asked for no memory of the note's size";
    ASSERT_EQ(kill(launched.program, SIGKILL), 0);
    EXPECT_TRUE(qvtest::WaitUntil([&] { return qvtest::ReapedQ(launched.program); }, std::chrono::seconds(10)))
        << "process " << launched.program << " was left a zombie";
    RVClose(launched.link);
    RVDeinitialize(environment);
  });
}

std::vector<const qvlaunch::Device*> ManagedDevices() {
  std::vector<const qvlaunch::Device*> devices;
  for (const qvlaunch::Device& device : qvlaunch::kDevices) {
    if (std::string(device.name) != "Pipes") devices.push_back(&device);
  }
  return devices;
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchWithoutMemoryForItsNote, testing::ValuesIn(ManagedDevices()),
                         qvlaunch::DeviceRowName);

}  // namespace
