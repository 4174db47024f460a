// A launched program that ends before it attaches to its link: it ends by
// itself at once, its wrapper script runs a program that does not exist, it
// cannot load (a library it needs is nowhere to be found), or it is killed
// 0, 5 or 20 ms after the open, or while the host waits. Over every device
// the host's RVConnect, a wait for activity, a wait on several links and a
// get then end within a second of the program's end, and the link answers
// that it is lost (error 1); the program is reaped, and once the host has
// closed the link nothing the program or the host made for it is left in
// the sync folder or in shared memory. A program that is alive and only slow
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
#include "support/qvtest.h"
#include "tests/device/qvprivatehost.h"
#include "tests/device/qvwatchdog.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kLinkLost = 1;
// The bound the host must keep, counted from the program's end.
constexpr auto kAnswerWithin = std::chrono::seconds(1);
constexpr auto kEndDeadline = std::chrono::seconds(10);
constexpr unsigned long kDeviceNameCode = 0x80000001UL;
constexpr long kTerminate = 1;

const std::string kProgram = QV_BINARY_DIR "/application/quorvane-algorithm3";

struct Device {
  const char* name;
  const char* protocol;  // empty: the default device
  bool ownHost;          // its listener binds the any-address: on a host of the test's own
};

const Device kDevices[] = {
    {"Default", "", false},
    {"SharedMemory", "SharedMemory", false},
    {"TCP", "TCP", true},
    {"TCPIP", "TCPIP", true},
    {"Pipes", "Pipes", false},
};

std::vector<const Device*> EveryDevice() {
  std::vector<const Device*> devices;
  for (const Device& device : kDevices) devices.push_back(&device);
  return devices;
}

std::string DeviceRowName(const testing::TestParamInfo<const Device*>& row) { return row.param->name; }

// Every device with every row of a table: the cases of a suite that meets
// each way a program ends on each device.
template <typename Case, typename Row, std::size_t kRows>
std::vector<Case> EveryDeviceWith(const Row (&rows)[kRows]) {
  std::vector<Case> cases;
  for (const Device& device : kDevices) {
    for (const Row& row : rows) cases.push_back({&device, &row});
  }
  return cases;
}

// Runs the body where the device may listen.
void OnHostOf(const Device& device, const std::function<void()>& body) {
  if (!device.ownHost) {
    body();
    return;
  }
  QV_ON_PRIVATE_HOST(qvtest::NamedLoopbackHost(), body);
}

bool EndedQ(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// What a program or a link of this test left: an entry naming the link's
// segment, or a record of the program's named objects.
std::vector<std::string> LeftBehind(const std::string& deviceName, pid_t program) {
  std::vector<std::string> left;
  const std::string sync = qvtest::PrivateRoot() + "/org.quorvane.sync";
  const std::string ofProgram = "qv" + std::to_string(program) + "-";
  for (const std::string& entry : qvtest::FolderEntries(sync)) {
    if ((!deviceName.empty() && entry.find(deviceName) != std::string::npos) || entry.rfind(ofProgram, 0) == 0) {
      left.push_back(sync + "/" + entry);
    }
  }
  if (!deviceName.empty()) {
    for (const std::string& entry : qvtest::FolderEntries("/dev/shm")) {
      if (entry.find(deviceName) != std::string::npos) left.push_back("/dev/shm/" + entry);
    }
  }
  return left;
}

std::string DeviceName(QVLink* link) {
  char name[512] = {};
  long size = sizeof name - 1;
  if (RVDeviceInformation(link, kDeviceNameCode, name, &size) == 0) return "";
  return name;
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  chmod(path.c_str(), 0755);
}

// A launching link of the device on the command, and the program it started
// (0 when the open was refused or started none).
struct Launched {
  QVLink* link = nullptr;
  int error = 0;
  pid_t program = 0;
  Clock::time_point opened;
};

Launched Launch(RVEnvironment* environment, const Device& device, const std::string& command) {
  std::vector<std::string> words = {"-linkmode", "launch", "-linkname", command};
  if (*device.protocol != '\0') words.insert(words.begin(), {"-linkprotocol", device.protocol});
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::vector<pid_t> before = qvtest::ChildrenOfThisProcess();
  Launched launched;
  launched.link = RVOpenArgcArgv(environment, static_cast<int>(words.size()), argv.data(), &launched.error);
  launched.opened = Clock::now();
  for (const pid_t pid : qvtest::ChildrenOfThisProcess()) {
    if (!std::binary_search(before.begin(), before.end(), pid)) launched.program = pid;
  }
  return launched;
}

bool AwaitReaped(pid_t program) {
  return program <= 0 || qvtest::WaitUntil([&] { return qvtest::ReapedQ(program); }, kEndDeadline);
}

// The link's end and the program's: reaped, and nothing left of either once
// the link is closed. A program that ended first is reaped before the close;
// one that lives ends with its link, and cleans up after itself.
void CloseAndCheckNothingIsLeft(QVLink* link, pid_t program, bool endsWithTheLink = false) {
  const std::string deviceName = DeviceName(link);
  if (!endsWithTheLink) {
    EXPECT_TRUE(AwaitReaped(program)) << "process " << program << " was left unreaped";
  }
  RVClose(link);
  if (endsWithTheLink) {
    EXPECT_TRUE(AwaitReaped(program)) << "process " << program << " was left unreaped";
  }
  for (const std::string& entry : LeftBehind(deviceName, program)) ADD_FAILURE() << "left behind: " << entry;
}

// How the program ends.
struct Ending {
  const char* name;
  // The command, given a folder of the test's own for what it writes.
  std::string (*command)(const qvtest::TempDir& dir);
  int killAfterMilliseconds;  // -1: it ends by itself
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

const Ending kEndings[] = {
    {"EndsAtOnce", &EndsAtOnce, -1},
    {"WrapperRunsAMissingProgram", &WrapperRunsAMissingProgram, -1},
    {"CannotLoad", &CannotLoad, -1},
    {"Killed0msAfterTheOpen", &RealProgram, 0},
    {"Killed5msAfterTheOpen", &RealProgram, 5},
    {"Killed20msAfterTheOpen", &RealProgram, 20},
};

struct EndCase {
  const Device* device;
  const Ending* ending;
};

std::string NameOf(const EndCase& c) { return std::string(c.device->name) + "_" + c.ending->name; }
void PrintTo(const EndCase& c, std::ostream* out) { *out << NameOf(c); }

class ProgramEndsBeforeItAttaches : public testing::TestWithParam<EndCase> {};

TEST_P(ProgramEndsBeforeItAttaches, ConnectFailsWithinASecondAndNothingIsLeft) {
  const Device& device = *GetParam().device;
  const Ending& ending = *GetParam().ending;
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
      kill(launched.program, SIGKILL);
    }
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
    Clock::duration took{};
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), NameOf(GetParam()) + ": RVConnect");
      const Clock::time_point start = Clock::now();
      connected = RVConnect(launched.link);
      took = Clock::now() - start;
    }
    EXPECT_EQ(connected, 0);
    EXPECT_EQ(RVError(launched.link), kLinkLost) << RVErrorString(environment, RVError(launched.link));
    EXPECT_LT(took, kAnswerWithin);
    CloseAndCheckNothingIsLeft(launched.link, launched.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramEndsBeforeItAttaches,
                         testing::ValuesIn(EveryDeviceWith<EndCase>(kEndings)),
                         [](const testing::TestParamInfo<EndCase>& row) { return NameOf(row.param); });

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

// Activity, or an error: the next call on the link says what happened.
bool WaitsForActivity(RVEnvironment*, QVLink* dying, QVLink*, std::string* answered) {
  const int waited = RVWaitForLinkActivity(dying);
  *answered = "RVWaitForLinkActivity answered " + std::to_string(waited);
  return waited == 1 || waited == 2;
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

struct MeetCase {
  const Device* device;
  const Meeting* meeting;
};

std::string NameOf(const MeetCase& c) { return std::string(c.device->name) + "_" + c.meeting->name; }
void PrintTo(const MeetCase& c, std::ostream* out) { *out << NameOf(c); }

class ProgramKilledWhileTheHostWaits : public testing::TestWithParam<MeetCase> {};

// The program lives but never attaches, until it is killed.
constexpr auto kKillAfter = std::chrono::milliseconds(100);

TEST_P(ProgramKilledWhileTheHostWaits, TheCallEndsWithinASecondAndTheLinkIsLost) {
  const Device& device = *GetParam().device;
  const Meeting& meeting = *GetParam().meeting;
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
    Clock::time_point killed{};
    std::thread killer([&] {
      std::this_thread::sleep_for(kKillAfter);
      killed = Clock::now();
      kill(dying.program, SIGKILL);
    });
    std::string answered;
    bool right = false;
    Clock::time_point returned{};
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), NameOf(GetParam()));
      right = meeting.call(environment, dying.link, other.link, &answered);
      returned = Clock::now();
    }
    killer.join();
    EXPECT_TRUE(right) << answered;
    EXPECT_LT(returned - killed, kAnswerWithin) << answered;
    // Whatever the call answered, the link is lost now.
    EXPECT_EQ(RVConnect(dying.link), 0);
    EXPECT_EQ(RVError(dying.link), kLinkLost) << RVErrorString(environment, RVError(dying.link));
    CloseAndCheckNothingIsLeft(dying.link, dying.program);
    kill(other.program, SIGKILL);
    CloseAndCheckNothingIsLeft(other.link, other.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramKilledWhileTheHostWaits,
                         testing::ValuesIn(EveryDeviceWith<MeetCase>(kMeetings)),
                         [](const testing::TestParamInfo<MeetCase>& row) { return NameOf(row.param); });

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
