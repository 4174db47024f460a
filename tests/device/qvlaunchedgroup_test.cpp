// Nothing started for a link outlives the link's end before its program
// attached: not the program of a wrapper script that runs it in the
// foreground (the close ends the launched process and its descendants), and
// not a program whose host went without closing the link, by returning from
// main or by being killed (the program notices that its host has gone). Nothing
// of either is left in the sync folder or in shared memory.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvwatchdog.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using namespace qvlaunch;

// A wrapper that runs the program in the foreground, as the README allows.
std::string Wrapper(const qvtest::TempDir& dir) {
  const std::string script = dir.file("wrapper");
  WriteScript(script, "'" + kProgram + "' \"$@\"\nexit $?\n");
  return script;
}

bool OverSharedMemoryQ(const Device& device) {
  return *device.protocol == '\0' || std::string(device.protocol) == "SharedMemory";
}

// The program has reached its end of the link: over SharedMemory it maps the
// link's segment; over the other devices it has started.
bool ReachedItsLinkQ(const Device& device, pid_t program, const std::string& deviceName) {
  if (!OverSharedMemoryQ(device)) return true;
  std::ifstream maps("/proc/" + std::to_string(program) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(deviceName) != std::string::npos) return true;
  }
  return false;
}

class WrappedProgramOfALinkClosedBeforeItAttached : public testing::TestWithParam<const Device*> {};

// The program runs and waits in its connect for the host's; the host
// closes the link. Several times, one after the other.
TEST_P(WrappedProgramOfALinkClosedBeforeItAttached, EndsWithTheWrapperAndLeavesNothing) {
  const Device& device = *GetParam();
  constexpr int kLinks = 3;
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    for (int i = 0; i < kLinks; ++i) {
      const Launched launched = Launch(environment, device, Wrapper(dir));
      ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
      ASSERT_GT(launched.program, 0);
      const pid_t program = qvtest::FirstChildOf(launched.program, kEndDeadline);
      ASSERT_GT(program, 0) << "the wrapper started no program";
      const std::string deviceName = DeviceName(launched.link);
      EXPECT_TRUE(qvtest::WaitUntil([&] { return ReachedItsLinkQ(device, program, deviceName); }, kEndDeadline))
          << "link " << i << ": the program never reached its link";
      RVClose(launched.link);
      EXPECT_TRUE(qvtest::WaitUntil([&] { return GoneQ(program); }, kEndDeadline))
          << "link " << i << ": the wrapper's program outlives its link";
      EXPECT_TRUE(AwaitReaped(launched.program)) << "link " << i << ": the wrapper was left unreaped";
      for (const pid_t pid : {launched.program, program}) {
        for (const std::string& entry : LeftBehind(deviceName, pid)) {
          ADD_FAILURE() << "link " << i << " left behind: " << entry;
        }
      }
    }
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, WrappedProgramOfALinkClosedBeforeItAttached, testing::ValuesIn(EveryDevice()),
                         DeviceRowName);

// The program's path as the PATH finds it; "" when it does not.
std::string FoundOnPath(const std::string& name) {
  std::stringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    const std::string candidate = folder + "/" + name;
    if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

void CollectEveryChild(int) {
  const int saved = errno;
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// How the host hears of its children: as the library has it, or through a
// handler of its own that collects every child that ended or stopped.
struct Hearing {
  const char* name;
  bool collectsEveryChild;
};

const Hearing kHearings[] = {
    {"AsTheLibraryHasIt", false},
    {"HandlerCollectsEveryChild", true},
};

// A wrapper whose child dies with it (PR_SET_PDEATHSIG) and starts a process
// of its own in the background: the close ends that process too, though its
// parent goes the moment the wrapper does and it is handed to another.
class BackgroundOfAChildThatDiesWithItsWrapper : public testing::TestWithParam<DeviceCase<Hearing>> {};

TEST_P(BackgroundOfAChildThatDiesWithItsWrapper, EndsWithTheLinkClosedBeforeAnythingAttached) {
  const Device& device = *GetParam().device;
  const std::string setpriv = FoundOnPath("setpriv");
  if (setpriv.empty()) GTEST_SKIP() << "no setpriv on PATH";
  constexpr int kLinks = 3;
  OnHostOf(device, [&] {
    // An escaped process comes to this process: it is seen, and ended here.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    struct sigaction previous = {};
    if (GetParam().row->collectsEveryChild) {
      struct sigaction action = {};
      action.sa_handler = &CollectEveryChild;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      ASSERT_EQ(sigaction(SIGCHLD, &action, &previous), 0);
    }
    const qvtest::TempDir dir;
    for (int i = 0; i < kLinks; ++i) {
      const std::string started = dir.file("started" + std::to_string(i));
      const std::string wrapper = dir.file("wrapper" + std::to_string(i));
      WriteScript(wrapper, "'" + setpriv + "' --pdeathsig KILL sh -c 'sleep 1000 & echo $! > \"$0\"; wait' '" +
                               started + "'\nexit $?\n");
      const Launched launched = Launch(environment, device, wrapper);
      ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
      pid_t background = 0;
      ASSERT_TRUE(qvtest::WaitUntil([&] { return (std::ifstream(started) >> background) && background > 0; },
                                    kEndDeadline))
          << "link " << i << ": the background process never started";
      RVClose(launched.link);
      EXPECT_TRUE(qvtest::WaitUntil([&] { return GoneQ(background); }, kEndDeadline))
          << "link " << i << ": the background process outlives the link";
      kill(background, SIGKILL);
      waitpid(background, nullptr, 0);
      EXPECT_TRUE(AwaitReaped(launched.program)) << "link " << i << ": the wrapper was left unreaped";
    }
    if (GetParam().row->collectsEveryChild) sigaction(SIGCHLD, &previous, nullptr);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, BackgroundOfAChildThatDiesWithItsWrapper,
                         testing::ValuesIn(EveryDeviceWith(kHearings)), CaseName<Hearing>);

// More links than any fixed table of launched programs would hold, all
// open and unattached at once; each wrapper's program has started. Their
// closes end every one of those programs.
TEST(ManyUnattachedWrappedPrograms, EndWithTheirLinksClose) {
  constexpr int kLinks = 1030;
  const Device& device = kDevices[2];  // TCP: one listening socket a link
  ASSERT_STREQ(device.name, "TCP");
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string started = dir.file("started");
    const std::string wrapper = dir.file("wrapper");
    // The wrapper's program tells its id, then waits in the foreground.
    WriteScript(wrapper, "sh -c 'echo $$ >> \"$0\"; exec sleep 600' '" + started + "'\nexit $?\n");
    std::vector<QVLink*> links;
    for (int i = 0; i < kLinks; ++i) {
      std::string words[] = {"-linkprotocol", device.protocol, "-linkmode", "launch", "-linkname", wrapper};
      char* argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(), words[4].data(),
                      words[5].data(), nullptr};
      int error = 0;
      QVLink* link = RVOpenArgcArgv(environment, 6, argv, &error);
      ASSERT_NE(link, nullptr) << "link " << i << ": error " << error;
      links.push_back(link);
    }
    std::vector<pid_t> programs;
    ASSERT_TRUE(qvtest::WaitUntil(
        [&] {
          programs.clear();
          std::ifstream list(started);
          pid_t pid = 0;
          while (list >> pid) programs.push_back(pid);
          return programs.size() == static_cast<size_t>(kLinks);
        },
        std::chrono::seconds(60)))
        << programs.size() << " of " << kLinks << " programs started";
    for (QVLink* link : links) RVClose(link);
    long left = 0;
    qvtest::WaitUntil(
        [&] {
          left = std::count_if(programs.begin(), programs.end(), [](pid_t program) { return !GoneQ(program); });
          return left == 0;
        },
        kEndDeadline);
    EXPECT_EQ(left, 0) << "programs outlived their links";
    for (const pid_t program : programs) kill(program, SIGKILL);
    RVDeinitialize(environment);
  });
}

// How the host goes, and what it launched.
struct Going {
  const char* name;
  bool killed;   // else it returns from main without closing its link
  bool wrapped;  // the program runs under a wrapper
};

const Going kGoings[] = {
    {"ReturnsFromMain", false, false},
    {"ReturnsFromMainOfAWrappedProgram", false, true},
    {"Killed", true, false},
    {"KilledWithAWrappedProgram", true, true},
};

using GoingCase = DeviceCase<Going>;

class HostGoneBeforeItsProgramAttached : public testing::TestWithParam<GoingCase> {};

// What the host tells the test before it goes: its link's device name and
// the process it launched.
struct HostReport {
  std::string deviceName;
  pid_t launched = 0;
};

HostReport ReadReport(const std::string& path) {
  HostReport report;
  std::ifstream in(path);
  std::string line;
  if (std::getline(in, line)) report.deviceName = line == "-" ? "" : line;
  in >> report.launched;
  return report;
}

// The command the host launches: it starts the program, in the foreground
// or by becoming it, only once the test has written a line to go.
std::string HeldBackProgram(const qvtest::TempDir& dir, const std::string& go, bool wrapped) {
  const std::string script = dir.file("held-back");
  const std::string run = "'" + kProgram + "' \"$@\"";
  WriteScript(script, "read line < '" + go + "'\n" + (wrapped ? run + "\nexit $?\n" : "exec " + run + "\n"));
  return script;
}

// The host, a process of its own: it launches the program, tells what it
// started, and goes at once. Its exit status says what failed before that.
int RunHost(const Device& device, const Going& going, const std::string& command, const std::string& reportPath) {
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 3;
  const Launched launched = Launch(environment, device, command);
  if (launched.link == nullptr || launched.program <= 0) return 4;
  const std::string deviceName = DeviceName(launched.link);
  {
    std::ofstream report(reportPath + ".part");
    report << (deviceName.empty() ? "-" : deviceName) << "\n" << launched.program << "\n";
  }
  std::rename((reportPath + ".part").c_str(), reportPath.c_str());
  if (going.killed) raise(SIGKILL);
  std::exit(0);  // as a return from main: exit hooks run, the link stays open
}

// The host goes before its program has even begun to reach the link; then
// the program starts, and must find that its host has gone.
TEST_P(HostGoneBeforeItsProgramAttached, TheProgramEndsAndNothingIsLeft) {
  const Device& device = *GetParam().device;
  const Going& going = *GetParam().row;
  OnHostOf(device, [&] {
    // Orphans come to this process, which reaps them as they end.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const qvtest::TempDir dir;
    const std::string go = dir.file("go");
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    const std::string command = HeldBackProgram(dir, go, going.wrapped);
    const std::string reportPath = dir.file("report");
    const pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) _exit(RunHost(device, going, command, reportPath));
    int status = 0;
    ASSERT_TRUE(qvtest::WaitUntil([&] { return waitpid(host, &status, WNOHANG) == host; }, kEndDeadline))
        << "the host did not go";
    if (!going.killed) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "host status " << status;
    }
    const HostReport report = ReadReport(reportPath);
    ASSERT_GT(report.launched, 0) << "the host told nothing";
    std::vector<pid_t> started = {report.launched};
    // The launched process may have been ended with its host: then the line
    // never finds its reader.
    int told = -1;
    qvtest::WaitUntil(
        [&] { return (told = open(go.c_str(), O_WRONLY | O_NONBLOCK)) >= 0 || GoneQ(report.launched); },
        kEndDeadline);
    if (told >= 0) {
      EXPECT_EQ(write(told, "go\n", 3), 3);
      close(told);
      if (going.wrapped) {
        const pid_t program = qvtest::FirstChildOf(report.launched, kEndDeadline);
        if (program > 0) started.push_back(program);
      }
    }
    for (const pid_t pid : started) {
      EXPECT_TRUE(qvtest::WaitUntil([&] { return GoneQ(pid); }, kEndDeadline))
          << "process " << pid << " outlives its host";
    }
    // Nor is the host's record of its named objects left.
    started.push_back(host);
    for (const pid_t pid : started) {
      for (const std::string& entry : LeftBehind(report.deviceName, pid)) ADD_FAILURE() << "left behind: " << entry;
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, HostGoneBeforeItsProgramAttached, testing::ValuesIn(EveryDeviceWith(kGoings)),
                         CaseName<Going>);

}  // namespace
