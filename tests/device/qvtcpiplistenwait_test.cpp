// A listening "TCPIP" link whose connect waits, through the public calls,
// in a thread of this process: for its first connection (no peer comes for
// 2 s), or for the message connection of a peer that made only its data
// connection, in both wire models. While it waits its thread sleeps: without
// a yield function it does not wake at all, with one it wakes some fifty
// times a second to ask it, where looks every millisecond woke it about
// 1,800 times in the 2 s. What ends the wait still ends it at once: a peer
// that connects, a peer that shuts its data connection.
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvtcpipraw.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long the wait is measured.
constexpr auto kWait = std::chrono::seconds(2);
// A thread that sleeps without limit wakes for the connection alone; a few
// more are slack for the measure's start racing the wait's.
constexpr long kMostWakeUpsWithoutYield = 20;
// Slices from 100 us doubling to 20 ms: about 110 wake-ups in 2 s.
constexpr long kMostWakeUpsWithYield = 150;
// A yield function asked within 20 ms is asked some 100 times in 2 s.
constexpr long kLeastYieldAsks = 40;
// 0.02 CPU-s a second.
constexpr double kMostCpuSeconds = 0.04;
// The wait ends this soon after what ends it (scheduling slack on a busy machine).
constexpr auto kAtOnce = std::chrono::seconds(1);

enum class Awaits { firstConnection, messageConnection };

struct Case {
  const char* name;
  bool newModel;
  Awaits awaits;
  bool yield;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

constexpr Case kCases[] = {
    {"NewModelFirstConnection", true, Awaits::firstConnection, false},
    {"NewModelFirstConnectionWithYield", true, Awaits::firstConnection, true},
    {"OldModelFirstConnection", false, Awaits::firstConnection, false},
    {"OldModelFirstConnectionWithYield", false, Awaits::firstConnection, true},
    {"NewModelMessageConnection", true, Awaits::messageConnection, false},
    {"NewModelMessageConnectionWithYield", true, Awaits::messageConnection, true},
    {"OldModelMessageConnection", false, Awaits::messageConnection, false},
    {"OldModelMessageConnectionWithYield", false, Awaits::messageConnection, true},
};

std::atomic<long> gYieldAsks{0};
Clock::time_point gGiveUpAt;

// Never stops the wait, unless the test has gone on far too long.
int CountAsks(void*, QVYieldParams*) {
  gYieldAsks.fetch_add(1);
  return Clock::now() >= gGiveUpAt ? 1 : 0;
}

std::string Words(const Case& c, const char* mode) {
  return std::string("-linkprotocol TCPIP -linkmode ") + mode +
         (c.newModel ? " -linkoptions QVUseNewTCPIPConnection" : "");
}

// The thread's voluntary context switches: each is a wake-up from a sleep.
long WakeUps(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

double CpuSeconds(std::thread& thread) {
  clockid_t clock{};
  timespec used{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

unsigned short PortOf(const std::string& name) { return static_cast<unsigned short>(std::stoi(name)); }

// A peer that makes its data connection and no more, on plain sockets; in
// the old model it also asks for the message port and reads the answer.
qvtcpiptest::Fd DataConnectionOnly(const Case& c, const std::string& name) {
  qvtcpiptest::Fd data = qvtcpiptest::ConnectLoopback(PortOf(name));
  if (data.get() < 0 || c.newModel) return data;
  const std::string preamble = "need_msg_portY";
  if (!qvtcpiptest::SendAll(data.get(), preamble.data(), preamble.size())) return qvtcpiptest::Fd();
  char byte = 0;
  while (byte != 'Y') {
    if (!qvtcpiptest::Readable(data.get()) || ::recv(data.get(), &byte, 1, 0) != 1) return qvtcpiptest::Fd();
  }
  return data;
}

class TCPIPListenWait : public testing::TestWithParam<Case> {};

TEST_P(TCPIPListenWait, SleepsUntilThePeerActs) {
  const Case& c = GetParam();
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  int error = 0;
  QVLink* listener = RVOpenString(environment, (Words(c, "listen") + " -linkname @127.0.0.1").c_str(), &error);
  ASSERT_NE(listener, nullptr) << "error " << error;
  const std::string name = RVName(listener);
  gYieldAsks = 0;
  gGiveUpAt = Clock::now() + std::chrono::seconds(60);
  if (c.yield) {
    ASSERT_EQ(RVSetYieldFunction(listener, &CountAsks), 1);
  }

  std::atomic<pid_t> waiter{0};
  int connected = -1;
  Clock::time_point returned;
  std::thread waiting([&] {
    waiter = gettid();
    connected = RVConnect(listener);
    returned = Clock::now();
  });
  qvtcpiptest::Fd data;
  if (c.awaits == Awaits::messageConnection) {
    data = DataConnectionOnly(c, name);
    EXPECT_GE(data.get(), 0) << "the data connection failed";
  }
  EXPECT_TRUE(qvtest::WaitUntil([&] { return waiter.load() != 0 && qvtest::ThreadState(waiter.load()) == 'S'; }));

  const long wakeUps = WakeUps(waiter.load());
  const double cpu = CpuSeconds(waiting);
  const long asks = gYieldAsks.load();
  std::this_thread::sleep_for(kWait);  // the wait measured, not a synchronisation
  const long woke = WakeUps(waiter.load()) - wakeUps;
  const double used = CpuSeconds(waiting) - cpu;
  const long asked = gYieldAsks.load() - asks;

  const Clock::time_point acted = Clock::now();
  QVLink* connector = nullptr;
  if (c.awaits == Awaits::firstConnection) {
    connector = RVOpenString(environment, (Words(c, "connect") + " -linkname " + name).c_str(), &error);
    EXPECT_NE(connector, nullptr) << "error " << error;
    if (connector != nullptr) {
      EXPECT_EQ(RVConnect(connector), 1) << RVErrorString(environment, RVError(connector));
    }
  } else {
    data.reset();
  }
  waiting.join();

  EXPECT_LT(woke, c.yield ? kMostWakeUpsWithYield : kMostWakeUpsWithoutYield)
      << "the waiting thread woke " << woke << " times in " << kWait.count() << " s, using " << used << " CPU-s";
  EXPECT_LT(used, kMostCpuSeconds) << "the waiting thread used " << used << " CPU-s in " << kWait.count() << " s";
  if (c.yield) {
    EXPECT_GE(asked, kLeastYieldAsks) << "the yield function was asked " << asked << " times";
  }
  const double answered = std::chrono::duration<double>(returned - acted).count();
  EXPECT_LT(returned - acted, kAtOnce) << "the wait ended " << answered << " s after the peer acted";
  if (c.awaits == Awaits::firstConnection) {
    EXPECT_EQ(connected, 1) << RVErrorString(environment, RVError(listener));
    int got = 0;
    if (connector != nullptr && connected == 1) {
      EXPECT_EQ(RVPutInteger(connector, 41), 1);
      EXPECT_EQ(RVFlush(connector), 1);
      EXPECT_EQ(RVGetInteger(listener, &got), 1);
      EXPECT_EQ(got, 41);
    }
  } else {
    EXPECT_EQ(connected, 0) << "the link connected to a peer that shut its data connection";
  }
  if (connector != nullptr) RVClose(connector);
  RVClose(listener);
  RVDeinitialize(environment);
}

INSTANTIATE_TEST_SUITE_P(Waits, TCPIPListenWait, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
