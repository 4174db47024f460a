// What the tests of launched programs share: the devices a launch can go
// over, a launch that tells which program it started, and the check that once
// a link is closed its program is reaped and nothing of either is left in the
// sync folder or in shared memory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvprivatehost.h"
#include "tests/utilities/qvtestprocesses.h"

namespace qvlaunch {

using Clock = std::chrono::steady_clock;

constexpr long kLinkLost = 1;
constexpr auto kEndDeadline = std::chrono::seconds(10);
constexpr unsigned long kDeviceNameCode = 0x80000001UL;
constexpr long kTerminate = 1;

inline const std::string kProgram = QV_BINARY_DIR "/application/quorvane-algorithm3";

struct Device {
  const char* name;
  const char* protocol;  // empty: the default device
  bool ownHost;          // its listener binds the any-address: on a host of the test's own
  bool ownName;          // its program connects back to the machine's name: that host's hosts file names it
};

inline const Device kDevices[] = {
    {"Default", "", false, false},
    {"SharedMemory", "SharedMemory", false, false},
    {"TCP", "TCP", true, true},
    {"TCPIP", "TCPIP", true, false},
    {"Pipes", "Pipes", false, false},
};

inline std::vector<const Device*> EveryDevice() {
  std::vector<const Device*> devices;
  for (const Device& device : kDevices) devices.push_back(&device);
  return devices;
}

inline std::string DeviceRowName(const testing::TestParamInfo<const Device*>& row) { return row.param->name; }

// One row of a table (a way a program ends, a way the host waits) on one
// device: a case of a suite that meets every row on every device.
template <typename Row>
struct DeviceCase {
  const Device* device;
  const Row* row;
};

template <typename Row>
std::string NameOf(const DeviceCase<Row>& c) {
  return std::string(c.device->name) + "_" + c.row->name;
}

template <typename Row>
void PrintTo(const DeviceCase<Row>& c, std::ostream* out) {
  *out << NameOf(c);
}

// The test's name: the device's and the row's.
template <typename Row>
std::string CaseName(const testing::TestParamInfo<DeviceCase<Row>>& info) {
  return NameOf(info.param);
}

template <typename Row, std::size_t kRows>
std::vector<DeviceCase<Row>> EveryDeviceWith(const Row (&rows)[kRows]) {
  std::vector<DeviceCase<Row>> cases;
  for (const Device& device : kDevices) {
    for (const Row& row : rows) cases.push_back({&device, &row});
  }
  return cases;
}

// The host a case on the device runs on: a network of its own where the
// device listens on the any-address, and a name of its own where its
// program connects back to the machine's name.
inline qvtest::PrivateHost HostOf(const Device& device) {
  return device.ownName ? qvtest::NamedLoopbackHost() : qvtest::LoopbackHost();
}

// Runs the body where the device may listen.
inline void OnHostOf(const Device& device, const std::function<void()>& body) {
  if (!device.ownHost) {
    body();
    return;
  }
  QV_ON_PRIVATE_HOST(HostOf(device), body);
}

// Runs the body where the device may listen, with process ids of its own: a
// body that steers the ids the system gives out disturbs no other test.
inline void OnHostWithOwnIdsOf(const Device& device, const std::function<void()>& body) {
  qvtest::PrivateHost host = device.ownHost ? HostOf(device) : qvtest::OwnProcessIdsHost();
  host.ownProcessIds = true;
  QV_ON_PRIVATE_HOST(host, body);
}

// A program the launch's children never showed (0) had ended and was reaped
// within its open.
inline bool EndedQ(pid_t pid) {
  if (pid <= 0) return true;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

// What a program or a link of this test left: an entry naming the link's
// segment, or a record of the program's named objects.
inline std::vector<std::string> LeftBehind(const std::string& deviceName, pid_t program) {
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

// Gone, or ended and waiting to be reaped by whoever adopted it; a child of
// this process (an orphan this process adopted) is reaped here.
inline bool GoneQ(pid_t pid) {
  if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() || text[close + 2] == 'Z';
}

// Where a wrapper script waits until the test lets it end: its line
// `read go < FIFO` (Line) returns once the test has opened the FIFO and
// closed it again. Let go at the latest as the hold ends, so that no
// wrapper outlives its test.
class WrapperHold {
 public:
  explicit WrapperHold(const qvtest::TempDir& dir) : fifo_(dir.file("go")) { made_ = mkfifo(fifo_.c_str(), 0600) == 0; }
  ~WrapperHold() { Release(); }
  WrapperHold(const WrapperHold&) = delete;
  WrapperHold& operator=(const WrapperHold&) = delete;

  bool MadeQ() const { return made_; }
  std::string Line() {
    given_ = true;
    return "read go < '" + fifo_ + "'\n";
  }
  // False when the wrapper never came to its read.
  bool Release() {
    if (!made_ || !given_ || released_) return released_;
    int fd = -1;
    // Without waiting, the open succeeds once the wrapper reads.
    released_ = qvtest::WaitUntil(
        [&] { return (fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, kEndDeadline);
    if (fd >= 0) close(fd);
    return released_;
  }

 private:
  std::string fifo_;
  bool made_ = false;
  bool given_ = false;  // a wrapper waits on it
  bool released_ = false;
};

inline std::string DeviceName(QVLink* link) {
  char name[512] = {};
  long size = sizeof name - 1;
  if (RVDeviceInformation(link, kDeviceNameCode, name, &size) == 0) return "";
  return name;
}

inline void WriteScript(const std::string& path, const std::string& body) {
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

// The command's paths are written short (qvtest::ShortCommand): a launch
// takes a few hundred bytes at most, wherever the tree is checked out.
inline Launched Launch(RVEnvironment* environment, const Device& device, const std::string& command,
                       const std::vector<std::string>& more = {}) {
  std::vector<std::string> words = {"-linkmode", "launch", "-linkname", qvtest::ShortCommand(command)};
  words.insert(words.end(), more.begin(), more.end());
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

// Runs a host on each of several threads at once, round after round; each
// answers "" or what went wrong. The failures, in no particular order.
template <typename Host>
std::vector<std::string> RunHostsAtOnce(int hostsAtOnce, int rounds, Host&& host) {
  std::mutex failuresLock;
  std::vector<std::string> failures;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::thread> hosts;
    for (int h = 0; h < hostsAtOnce; ++h) {
      hosts.emplace_back([&] {
        const std::string failure = host();
        if (failure.empty()) return;
        std::lock_guard<std::mutex> hold(failuresLock);
        failures.push_back(failure);
      });
    }
    for (std::thread& thread : hosts) thread.join();
  }
  return failures;
}

inline bool AwaitReaped(pid_t program) {
  return program <= 0 || qvtest::WaitUntil([&] { return qvtest::ReapedQ(program); }, kEndDeadline);
}

// The link's end and the program's: reaped, and nothing left of either once
// the link is closed. A program that ended first is reaped before the close;
// one that lives ends with its link, and cleans up after itself.
inline void CloseAndCheckNothingIsLeft(QVLink* link, pid_t program, bool endsWithTheLink = false) {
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

}  // namespace qvlaunch
