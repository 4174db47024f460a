// A host that ignored hang-ups before it started the library (as under
// nohup) has asked that its terminal's going change nothing: a hang-up then
// ends no link. A get or a wait blocked when it comes goes on and reads what
// the peer sends next, and links busy with calls to launched programs go on
// answering. Each host is a child process of its own; its peer is this
// process, or the installed program it launches.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/application/qvalgorithm3sample.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using namespace std::chrono_literals;

struct Device {
  const char* name;
  const char* listenWords;   // this side's; over SharedMemory the name follows
  const char* connectWords;  // the host's, before -linkname
  bool named;                // the link's name is ours to choose, else the listener's
};

const Device kDevices[] = {
    {"SharedMemory", "-linkmode listen -linkprotocol SharedMemory", "-linkmode connect -linkprotocol SharedMemory",
     true},
    {"DefaultDevice", "-linkmode listen", "-linkmode connect", true},
    {"TCPIP", "-linkmode listen -linkprotocol TCPIP -linkname @127.0.0.1", "-linkmode connect -linkprotocol TCPIP",
     false},
    {"TCPIPOnePort", "-linkmode listen -linkprotocol TCPIP -linkname @127.0.0.1 -linkoptions QVUseNewTCPIPConnection",
     "-linkmode connect -linkprotocol TCPIP -linkoptions QVUseNewTCPIPConnection", false},
};

enum class Blocked { inAGet, inAWaitForActivity };

struct Case {
  const Device* device;
  Blocked blocked;
};

std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.device->name) + (info.param.blocked == Blocked::inAGet ? "Get" : "Wait");
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The process's main thread sleeps in a system call.
bool MainThreadAsleep(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
}

// The host: hang-ups ignored, then the library; it connects, says it is
// ready, blocks, answers the 42 that comes after the hang-up with 43, and
// ends with 0 once this side has closed the link (10 + the link's error when
// a call failed before).
int HostIgnoringHangUps(const Case& c, int names) {
  ::signal(SIGHUP, SIG_IGN);
  std::string name;
  char byte = 0;
  while (read(names, &byte, 1) == 1) name += byte;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  const std::string words = std::string(c.device->connectWords) + " -linkname " + name;
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) return 3;
  const auto failed = [link] { return 10 + RVError(link); };
  if (RVActivate(link) != 1 || RVPutInteger32(link, 1) != 1 || RVEndPacket(link) != 1 || RVFlush(link) != 1) {
    return failed();
  }
  if (c.blocked == Blocked::inAWaitForActivity && RVWaitForLinkActivity(link) != 1) return failed();
  int got = 0;
  if (RVGetInteger32(link, &got) != 1) return failed();
  if (got != 42) return 4;
  if (RVNewPacket(link) != 1 || RVPutInteger32(link, 43) != 1 || RVEndPacket(link) != 1 || RVFlush(link) != 1) {
    return failed();
  }
  const bool closedThere = RVGetInteger32(link, &got) == 0 && RVError(link) == 11;
  RVClose(link);
  RVDeinitialize(environment);
  return closedThere ? 0 : 5;
}

class HostIgnoringHangUpsBlocked : public testing::TestWithParam<Case> {};

TEST_P(HostIgnoringHangUpsBlocked, GoesOnAndReadsWhatComesAfterTheHangUp) {
  const Case& c = GetParam();
  int names[2];
  ASSERT_EQ(pipe2(names, O_CLOEXEC), 0);
  const pid_t host = fork();
  ASSERT_GE(host, 0);
  if (host == 0) {
    close(names[1]);
    _exit(HostIgnoringHangUps(c, names[0]));
  }
  qvtest::ChildKiller killer(host);
  close(names[0]);
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  std::string words = c.device->listenWords;
  const std::string chosen = "hupign" + std::to_string(getpid());
  if (c.device->named) words += " -linkname " + chosen;
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  ASSERT_NE(link, nullptr) << error;
  const std::string name = c.device->named ? chosen : RVName(link);
  ASSERT_EQ(write(names[1], name.data(), name.size()), static_cast<ssize_t>(name.size()));
  close(names[1]);
  ASSERT_EQ(RVActivate(link), 1) << RVError(link);
  int ready = 0;
  ASSERT_EQ(RVGetInteger32(link, &ready), 1) << RVError(link);
  ASSERT_EQ(RVNewPacket(link), 1);
  // Past its connect, it sleeps where it waits for the next packet.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return MainThreadAsleep(host); })) << "the host did not block";

  ASSERT_EQ(kill(host, SIGHUP), 0);
  // An ignored signal is gone once sent: what comes now comes after it.
  ASSERT_EQ(RVPutInteger32(link, 42), 1);
  ASSERT_EQ(RVEndPacket(link), 1);
  EXPECT_EQ(RVFlush(link), 1) << RVError(link);
  int answer = 0;
  EXPECT_EQ(RVGetInteger32(link, &answer), 1) << "the host did not answer: error " << RVError(link);
  EXPECT_EQ(answer, 43);
  RVClose(link);
  int status = -1;
  EXPECT_TRUE(qvtest::WaitUntil([&] { return waitpid(host, &status, WNOHANG) == host; }))
      << "the host still waits: the packet after the hang-up did not wake it";
  if (status != -1) killer.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "wait status " << status << " (exit 10 + n: the link's error n)";
  RVDeinitialize(environment);
}

std::vector<Case> EveryCase() {
  std::vector<Case> cases;
  for (const Device& device : kDevices) {
    for (Blocked blocked : {Blocked::inAGet, Blocked::inAWaitForActivity}) cases.push_back({&device, blocked});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EachDevice, HostIgnoringHangUpsBlocked, testing::ValuesIn(EveryCase()), CaseName);

// A launched program's link, connected and its definition read.
QVLink* LaunchProgram(RVEnvironment* environment, const char* protocol) {
  const std::string open = std::string("-linkprotocol ") + protocol + " -linkmode launch -linkname '" +
                           QV_BINARY_DIR + "/application/quorvane-algorithm3'";
  int error = 0;
  QVLink* link = RVOpenString(environment, open.c_str(), &error);
  if (link == nullptr) return nullptr;
  if (RVActivate(link) != 1 || RVTransferExpression(nullptr, link) != 1 || RVTransferExpression(nullptr, link) != 1) {
    RVClose(link);
    return nullptr;
  }
  return link;
}

// One call and its answer: false once the link failed.
bool Call(QVLink* link, double expected) {
  double answer = 0;
  return qvtest::PutAlgorithm3Call(link) && RVGetReal64(link, &answer) == 1 && answer == expected &&
         RVNewPacket(link) == 1;
}

class HostIgnoringHangUpsBusy : public testing::TestWithParam<const char*> {};

// Threads busy with calls over links to launched programs, the hang-up
// landing wherever it does: every link goes on answering.
TEST_P(HostIgnoringHangUpsBusy, EveryLinkGoesOnAnswering) {
  const char* protocol = GetParam();
  constexpr int kLinks = 4;
  constexpr int kCallsAfter = 8;
  const int status = qvtest::RunInChild([protocol] {
    ::signal(SIGHUP, SIG_IGN);
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) return 10;
    std::vector<QVLink*> links;
    for (int i = 0; i < kLinks; ++i) {
      QVLink* link = LaunchProgram(environment, protocol);
      if (link == nullptr) return 11;
      links.push_back(link);
    }
    const double expected = qvtest::Algorithm3Sample().Direct();
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
    std::atomic<bool> hungUp{false};
    std::vector<std::thread> threads;
    for (QVLink* link : links) {
      threads.emplace_back([&, link] {
        int after = 0;
        while (after < kCallsAfter) {
          const bool sentAfter = hungUp.load();
          if (!Call(link, expected)) {
            failed++;
            return;
          }
          calls++;
          if (sentAfter) after++;
        }
      });
    }
    // Every thread is at work before the hang-up comes.
    qvtest::WaitUntil([&] { return calls.load() >= 4 * kLinks || failed.load() != 0; }, 30s);
    kill(getpid(), SIGHUP);
    hungUp = true;
    for (std::thread& thread : threads) thread.join();
    for (QVLink* link : links) RVClose(link);
    RVDeinitialize(environment);
    return failed.load() == 0 ? 0 : 12;
  });
  ASSERT_TRUE(WIFEXITED(status)) << "the host ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no environment, 11: a launch failed, 12: a call failed";
}

INSTANTIATE_TEST_SUITE_P(EachDevice, HostIgnoringHangUpsBusy, testing::Values("SharedMemory", "TCPIP"),
                         [](const auto& param) { return std::string(param.param); });

}  // namespace
