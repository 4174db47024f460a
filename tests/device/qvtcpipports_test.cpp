// The ports of a "TCPIP" link name through the public calls: a port outside
// 0-65535 (a number that would wrap among them) is refused at open with error
// 42, on both sides and in both wire models, where it was once read as "any
// port" and a listener waited where no peer could find it. The last port,
// 65535, is still served: a connector in a second process reaches a listener
// named by it.
//
// The program runs in a network of its own, so that the fixed ports are free.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "quorvane.h"
#include "support/qvprivatenetwork.h"
#include "support/qvtest.h"
#include "utilities/qvtestprocesses.h"

namespace {

// Before main: unshare needs a process of one thread.
const bool kPrivateNetwork = qvtest::EnterPrivateNetwork();

constexpr char kNewModel[] = " -linkoptions QVUseNewTCPIPConnection";

std::string OpenWords(bool listen, bool newModel, const std::string& name) {
  return std::string("-linkprotocol TCPIP -linkmode ") + (listen ? "listen" : "connect") + " -linkname " + name +
         (newModel ? kNewModel : "");
}

struct PortCase {
  const char* name;
  bool refused;
};

void PrintTo(const PortCase& c, std::ostream* os) { *os << c.name; }

// Each name is opened listening and connecting, in both models. Opening
// connects nothing, so a connector's port need not be served.
constexpr PortCase kPortCases[] = {
    {"65536@127.0.0.1", true},
    {"70000@127.0.0.1", true},
    {"99999", true},
    {"65536,65537", true},
    {"0@127.0.0.1,70000@127.0.0.1", true},
    {"70000@127.0.0.1,0@127.0.0.1", true},
    {"4294967297@127.0.0.1", true},            // 2^32 + 1: port 1 once wrapped
    {"18446744073709551617@127.0.0.1", true},  // 2^64 + 1
    {"70000x@127.0.0.1", true},
    {"-1@127.0.0.1", true},  // once read as "any port"
    {"@127.0.0.1", false},
    {"0@127.0.0.1", false},
    {"0@127.0.0.1,0@127.0.0.1", false},
    {"00000@127.0.0.1", false},
};

class TCPIPPortRange : public ::testing::TestWithParam<PortCase> {};

TEST_P(TCPIPPortRange, OpenRefusesAPortOutsideTheRangeOnBothSides) {
  const PortCase& c = GetParam();
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  for (bool listen : {true, false}) {
    // A connector must name its data port.
    const bool noDataPort = !listen && c.name[0] == '@';
    for (bool newModel : {false, true}) {
      const std::string words = OpenWords(listen, newModel, c.name);
      int error = -1;
      QVLink* link = RVOpenString(environment, words.c_str(), &error);
      if (c.refused) {
        EXPECT_EQ(link, nullptr) << words << ": opened as " << (link != nullptr ? RVName(link) : "");
        EXPECT_EQ(error, RV_ERR_BAD_NAME) << words;
      } else if (!noDataPort) {
        EXPECT_NE(link, nullptr) << words << ": error " << error;
        EXPECT_EQ(error, 0) << words;
      }
      if (link != nullptr) RVClose(link);
    }
  }
  RVDeinitialize(environment);
}

INSTANTIATE_TEST_SUITE_P(Names, TCPIPPortRange, ::testing::ValuesIn(kPortCases),
                         [](const ::testing::TestParamInfo<PortCase>& row) { return qvtest::RowName(row.param.name); });

// The connector: once told to go, connects to the name, answers one integer
// with the next one and reads until the listener closes. Each failing step
// has its own status.
int Connector(int goFd, const std::string& words) {
  char go = 0;
  if (::read(goFd, &go, 1) != 1) return 10;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 11;
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) return 12;
  int value = 0;
  if (RVActivate(link) == 0) return 13;
  if (RVGetInteger32(link, &value) == 0) return 14;
  if (RVPutInteger32(link, value + 1) == 0 || RVFlush(link) == 0) return 15;
  RVGetInteger32(link, &value);
  RVClose(link);
  RVDeinitialize(environment);
  return 0;
}

// Until the deadline, then the link's wait gives up.
std::chrono::steady_clock::time_point deadline;
int UntilDeadline(void*, QVYieldParams*) { return std::chrono::steady_clock::now() >= deadline ? 1 : 0; }

class TCPIPLastPort : public ::testing::TestWithParam<bool> {};

TEST_P(TCPIPLastPort, ListenerNamedByItIsReachedFromAnotherProcess) {
  const bool newModel = GetParam();
  if (!kPrivateNetwork) {
    GTEST_SKIP() << "no network of the test's own (" << qvtest::PrivateNetworkRefusal()
                 << "): port 65535 may be taken on this machine";
  }
  // The old model listens on a second port for messages.
  const std::string listenerName = newModel ? "65535@127.0.0.1" : "65535@127.0.0.1,65534@127.0.0.1";
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  // Forked before this process starts any thread of the library.
  const pid_t child = fork();
  if (child == 0) {
    ::close(go[1]);
    _exit(Connector(go[0], OpenWords(false, newModel, "65535@127.0.0.1")));
  }
  ASSERT_GT(child, 0);
  ::close(go[0]);
  qvtest::ChildKiller killer(child);

  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  int error = -1;
  const std::string words = OpenWords(true, newModel, listenerName);
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  ASSERT_NE(link, nullptr) << words << ": error " << error;
  EXPECT_EQ(std::string(RVName(link)), newModel ? "65535@127.0.0.1" : "65535@127.0.0.1,65534@127.0.0.1");
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  ASSERT_EQ(RVSetYieldFunction(link, &UntilDeadline), 1);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);

  ASSERT_NE(RVActivate(link), 0) << "error " << RVError(link);
  ASSERT_EQ(RVPutInteger32(link, 41), 1);
  ASSERT_EQ(RVFlush(link), 1);
  int answer = 0;
  ASSERT_EQ(RVGetInteger32(link, &answer), 1) << "error " << RVError(link);
  EXPECT_EQ(answer, 42);
  RVClose(link);
  RVDeinitialize(environment);

  int status = -1;
  EXPECT_TRUE(qvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }));
  if (WIFEXITED(status) || WIFSIGNALED(status)) killer.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "connector status " << status;
}

INSTANTIATE_TEST_SUITE_P(Models, TCPIPLastPort, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& model) { return model.param ? "new" : "old"; });

}  // namespace
