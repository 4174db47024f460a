// A SharedMemory connect that waits for its peer, through the public calls
// with the peer in a second process: a connector whose host connects late (a
// launched program's case), a connector that comes before its listener, and
// a listener whose connector comes late, over the SharedMemory protocol and
// the default device. The wait ends connected when the peer arrives, and
// with the link lost when the peer is killed meanwhile. While it waits it
// sleeps: its thread wakes a few dozen times a second at most, where a look
// every 100 us woke it thousands of times (and used a fifth of a CPU).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <string>
#include <thread>

#include "quorvane.h"
#include "qvshmtest.h"

using namespace qvshmtest;

namespace {

// How long the peer keeps the waiter waiting in the cases that measure it.
constexpr auto kWait = std::chrono::seconds(2);
// Wake-ups of the waiting thread in that wait (voluntary switches): a wait
// that sleeps up to 20 ms at a time wakes about a hundred times.
constexpr long kMostWakeUps = 400;
constexpr double kMostCpuSeconds = 0.1;
constexpr long kLinkLost = 1;

enum class Late {
  host,       // the listener is open; its connect comes late
  listener,   // the connector comes first; the listener opens late
  connector,  // the listener waits; the connector comes late
};

struct Case {
  const char* name;
  Late late;
  const char* protocol;  // words before the mode ("": the default device)
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr Case kCases[] = {
    {"HostLate", Late::host, "-linkprotocol SharedMemory"},
    {"HostLateDefaultDevice", Late::host, ""},
    {"ListenerLate", Late::listener, "-linkprotocol SharedMemory"},
    {"ConnectorLate", Late::connector, ""},
};

std::string Words(const Case& c, bool listens, const std::string& name) {
  return std::string(c.protocol) + (listens ? " -linkmode listen" : " -linkmode connect") + " -linkname " + name;
}

// The waiter's yield function: its first call says the wait began (stage
// 2); a peer to be killed is killed once it has opened its link (stage 3).
// It gives up once the deadline has passed (then the error is 52, not 1).
struct WaitWatch {
  SharedMailbox* box = nullptr;
  Child* toKill = nullptr;
  std::chrono::steady_clock::time_point giveUpAt;
};
WaitWatch gWatch;

int Watch(void*, QVYieldParams*) {
  if (gWatch.box != nullptr) {
    std::atomic<int>& stage = (*gWatch.box)->stage;
    if (stage.load() < 2) stage = 2;
    if (gWatch.toKill != nullptr && stage.load() == 3) {
      gWatch.toKill->Kill();
      gWatch.toKill = nullptr;
    }
  }
  return std::chrono::steady_clock::now() >= gWatch.giveUpAt ? 1 : 0;
}

// The peer, in the child. Opens its link (before stage 1 when the host is
// the late one, else once the waiter waits at stage 2); unless it is to be
// killed there, it then waits kWait, connects, and answers the waiter's
// integer plus one.
int Peer(const SharedMailbox& box, const Case& c, const std::string& name, bool killed) {
  const bool listens = c.late != Late::connector;
  RVEnvironment* environment = nullptr;
  QVLink* link = nullptr;
  auto open = [&] {
    environment = RVInitialize(nullptr);
    int error = 0;
    link = environment != nullptr ? RVOpenString(environment, Words(c, listens, name).c_str(), &error) : nullptr;
    return link != nullptr;
  };
  if (c.late == Late::host && !open()) return 10;
  box->stage = 1;
  if (!Reaches(box, 2)) return 11;
  if (c.late != Late::host && !open()) return 12;
  if (killed) {
    box->stage = 3;  // killed by the waiter from here on
    Reaches(box, 99, std::chrono::seconds(60));
    return 13;
  }
  std::this_thread::sleep_for(kWait);  // the wait measured, not a synchronisation
  int got = 0;
  const bool ok = RVActivate(link) == 1 && RVGetInteger(link, &got) == 1 && RVPutInteger(link, got + 1) == 1 &&
                  RVFlush(link) == 1;
  const bool told = Reaches(box, 4);
  RVClose(link);
  RVDeinitialize(environment);
  return ok ? (told ? 0 : 15) : 14;
}

struct Figures {
  int connected = -1;
  long error = 0;
  long wakeUps = 0;
  double cpuSeconds = 0;
};

double ThreadCpuSeconds() {
  timespec used{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

long ThreadWakeUps() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// The waiter's RVActivate, with what its thread used meanwhile.
Figures Activate(QVLink* link) {
  Figures figures;
  const long wakeUps = ThreadWakeUps();
  const double cpu = ThreadCpuSeconds();
  figures.connected = RVActivate(link);
  figures.cpuSeconds = ThreadCpuSeconds() - cpu;
  figures.wakeUps = ThreadWakeUps() - wakeUps;
  figures.error = RVError(link);
  return figures;
}

class SharedMemoryConnectWait : public testing::TestWithParam<Case> {
 protected:
  // Runs the waiter here and the peer in a child (forked first); the child's
  // status comes back in childStatus.
  Figures Run(bool killed, int* childStatus) {
    const Case& c = GetParam();
    const std::string name = UniqueName(std::string("qvcw") + c.name);
    SharedMailbox box;
    Child child([&] { return Peer(box, c, name, killed); });
    gWatch = {&box, killed ? &child : nullptr, std::chrono::steady_clock::now() + std::chrono::seconds(30)};
    Figures figures;
    if (c.late == Late::host) {
      if (!Reaches(box, 1)) {
        ADD_FAILURE() << "the host did not open its link";
        return figures;
      }
    } else {
      box->stage = 1;
    }
    RVEnvironment* environment = RVInitialize(nullptr);
    EXPECT_NE(environment, nullptr);
    if (environment == nullptr) return figures;
    int error = 0;
    QVLink* link = RVOpenString(environment, Words(c, c.late == Late::connector, name).c_str(), &error);
    EXPECT_NE(link, nullptr) << error;
    if (link != nullptr && RVSetYieldFunction(link, &Watch) == 1) {
      figures = Activate(link);
      int back = 0;
      if (figures.connected == 1) {
        EXPECT_EQ(RVPutInteger(link, 41), 1);
        EXPECT_EQ(RVFlush(link), 1);
        EXPECT_EQ(RVGetInteger(link, &back), 1);
        EXPECT_EQ(back, 42);
      }
      box->stage = 4;
      if (!killed) *childStatus = child.Wait();
    }
    if (link != nullptr) RVClose(link);
    RVDeinitialize(environment);
    gWatch = {};
    return figures;
  }
};

// The peer arrives two seconds into the wait: the link connects and carries
// a value each way, and the waiting thread slept meanwhile.
TEST_P(SharedMemoryConnectWait, APeerArrivingLateIsMetAndTheWaitSleeps) {
  int status = -1;
  const Figures figures = Run(false, &status);
  EXPECT_EQ(figures.connected, 1) << "error " << figures.error;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(figures.wakeUps, kMostWakeUps) << "the waiting thread used " << figures.cpuSeconds << " s of CPU";
  EXPECT_LT(figures.cpuSeconds, kMostCpuSeconds) << "the waiting thread woke " << figures.wakeUps << " times";
}

// The peer is killed (and reaped) while the wait goes on: the connect answers
// that the link is lost, not that the yield function gave up.
TEST_P(SharedMemoryConnectWait, APeerKilledMeanwhileEndsTheWaitWithTheLinkLost) {
  int status = -1;
  const Figures figures = Run(true, &status);
  EXPECT_EQ(figures.connected, 0);
  EXPECT_EQ(figures.error, kLinkLost);
}

INSTANTIATE_TEST_SUITE_P(Sides, SharedMemoryConnectWait, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
