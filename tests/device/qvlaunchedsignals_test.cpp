// The signal dispositions a launched program starts with: SIGPIPE as its
// host had it before the library set its own (the library ignores it while
// it has links, which a program of a shell pipeline must not inherit: its
// writer would get errors where it should end quietly), on every device; a
// hang-up ignored when its host ignores it (under nohup), at its default
// otherwise; and over Pipes SIGINT ignored. A setting the host had at an
// earlier start of the library, and changed after its end, counts no more.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"

namespace {

using namespace qvlaunch;

struct Host {
  const char* name;
  bool ignoresSigpipe;  // before it starts the library
  bool ignoresHangUps;  // the same
  bool startedIgnoringSigpipeBefore;  // an earlier start and end with SIGPIPE ignored
};

const Host kHosts[] = {{"HostDefault", false, false, false},
                       {"HostIgnoresSigpipe", true, false, false},
                       {"HostIgnoresHangUps", false, true, false},
                       {"HostIgnoredSigpipeAtAnEarlierStart", false, false, true}};

bool Ignored(unsigned long long mask, int signal) { return ((mask >> (signal - 1)) & 1) != 0; }

class LaunchedProgramSignals : public testing::TestWithParam<DeviceCase<Host>> {};

TEST_P(LaunchedProgramSignals, StartWithSigpipeAndHangUpsAsTheHostHadThem) {
  const Device& device = *GetParam().device;
  const Host& host = *GetParam().row;
  OnHostOf(device, [&] {
    if (host.startedIgnoringSigpipeBefore) {
      ::signal(SIGPIPE, SIG_IGN);
      RVEnvironment* earlier = RVInitialize(nullptr);
      ASSERT_NE(earlier, nullptr);
      RVDeinitialize(earlier);
    }
    ::signal(SIGPIPE, host.ignoresSigpipe ? SIG_IGN : SIG_DFL);
    ::signal(SIGHUP, host.ignoresHangUps ? SIG_IGN : SIG_DFL);
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string told = dir.file("ignored");
    const std::string program = dir.file("program");
    WriteScript(program, "grep '^SigIgn:' /proc/$$/status > '" + told + ".part' && mv '" + told + ".part' '" +
                             told + "'\n");
    const Launched launched = Launch(environment, device, program);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return access(told.c_str(), F_OK) == 0; })) << "the program told nothing";
    std::string label;
    std::string hex;
    std::ifstream(told) >> label >> hex;
    const unsigned long long mask = std::strtoull(hex.c_str(), nullptr, 16);
    EXPECT_EQ(Ignored(mask, SIGPIPE), host.ignoresSigpipe) << "ignored: " << hex;
    EXPECT_EQ(Ignored(mask, SIGHUP), host.ignoresHangUps) << "ignored: " << hex;
    EXPECT_EQ(Ignored(mask, SIGINT), std::string(device.protocol) == "Pipes") << "ignored: " << hex;
    RVClose(launched.link);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedProgramSignals, testing::ValuesIn(EveryDeviceWith(kHosts)), CaseName<Host>);

}  // namespace
