// A "TCPIP" connect that its yield function stops at each of its waits goes
// on where it stopped: the far end, plain sockets driven by the test, takes
// one step of the set-up at a time, and between its steps the device's
// connect is called with a yield function that stops the first wait. Once
// the far end has done all, the connect returns connected; the far end has
// met every step once (one header, one preamble answer), and a byte goes
// each way. Both models, both sides.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/device/qvtcpiptest.h"

namespace {

using namespace qvtcpiptest;

constexpr long kBackOut = 9;  // the type of a wait the yield function stopped
constexpr unsigned long kNew = QVUseNewTCPIPConnection;

int StopAtOnce(void*, QVYieldParams*) { return 1; }
int UntilDeadline(void* cookie, QVYieldParams*) {
  return std::chrono::steady_clock::now() >= *static_cast<std::chrono::steady_clock::time_point*>(cookie) ? 1 : 0;
}

unsigned short DataPortOf(QVTCPIPDevice& device) {
  return static_cast<unsigned short>(std::stoi(Str(QVNameAndPorts::Parse(device.Name(), "").DataPort)));
}

// The far end of one case: its connections, and a step it takes before each
// stopped connect (the last step before the connect that must succeed).
struct FarEnd {
  Fd listening;  // a connecting device's server, or an old server's message port
  unsigned short port = 0;
  Fd data;
  Fd mesg;
};

struct Case {
  const char* name;
  unsigned long mode;  // 2 listens, 4 connects
  unsigned long options;
  // The far end's steps; the device's connect is stopped after each but the last.
  std::vector<std::function<bool(FarEnd&, QVTCPIPDevice&)>> steps;
};

bool SendText(int fd, const std::string& bytes) { return SendAll(fd, bytes.data(), bytes.size()); }

// A connect stopped by its yield function at the first wait.
bool StoppedConnect(QVTCPIPDevice& device) {
  device.SetYieldFunction(&StopAtOnce, nullptr);
  return ThrownType([&] { device.Connect(); }) == kBackOut && !device.ConnectedQ();
}

// Stopped connects, one after the other, until ready holds: a connecting
// device's own connects may stop before the system has made its connection.
bool StopUntil(QVTCPIPDevice& device, const std::function<bool()>& ready) {
  for (int tries = 0; tries < 100000; ++tries) {
    if (ready()) return true;
    if (!StoppedConnect(device)) return false;
  }
  return false;
}

// Takes the connection waiting on listening into into, if one waits.
bool TakeWaiting(Fd& listening, Fd& into) {
  if (into.get() >= 0) return true;
  if (!Readable(listening.get(), 0)) return false;
  into.reset(::accept(listening.get(), nullptr, nullptr));
  return into.get() >= 0;
}

// Appends what the connection holds now to got; true once it holds count bytes.
bool Gathered(int fd, std::string* got, size_t count) {
  while (got->size() < count && Readable(fd, 0)) {
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - got->size()), 0);
    if (n <= 0) return false;
    got->append(buffer, static_cast<size_t>(n));
  }
  return got->size() >= count;
}

std::vector<Case> Cases() {
  return {
      {"NewModelListener", 2, kNew,
       {
           [](FarEnd&, QVTCPIPDevice&) { return true; },  // nothing yet: the accept waits
           [](FarEnd& far, QVTCPIPDevice& device) {       // the data connection alone
             far.data = ConnectLoopback(DataPortOf(device));
             return far.data.get() >= 0;
           },
           [](FarEnd& far, QVTCPIPDevice& device) {  // the message connection: the header is awaited
             far.mesg = ConnectLoopback(DataPortOf(device));
             return far.mesg.get() >= 0;
           },
           [](FarEnd& far, QVTCPIPDevice&) {  // half of our header
             return ReadUpTo(far.data.get(), 16) == Header() && SendText(far.data.get(), Header().substr(0, 7));
           },
           [](FarEnd& far, QVTCPIPDevice&) { return SendText(far.data.get(), Header().substr(7)); },
       }},
      {"NewModelConnector", 4, kNew,
       {
           [](FarEnd&, QVTCPIPDevice&) { return true; },  // it connects
           [](FarEnd& far, QVTCPIPDevice& device) {  // its two connections and its header; half of ours
             std::string header;
             return StopUntil(device,
                              [&] {
                                return TakeWaiting(far.listening, far.data) && TakeWaiting(far.listening, far.mesg) &&
                                       Gathered(far.data.get(), &header, 16);
                              }) &&
                    header == Header() && SendText(far.data.get(), Header().substr(0, 9));
           },
           [](FarEnd& far, QVTCPIPDevice&) { return SendText(far.data.get(), Header().substr(9)); },
       }},
      {"OldModelListener", 2, 0,
       {
           [](FarEnd&, QVTCPIPDevice&) { return true; },
           [](FarEnd& far, QVTCPIPDevice& device) {  // a part of the preamble
             far.data = ConnectLoopback(DataPortOf(device));
             return far.data.get() >= 0 && SendText(far.data.get(), "need_m");
           },
           [](FarEnd& far, QVTCPIPDevice&) { return SendText(far.data.get(), "sg_portY"); },  // the answer is sent
           [](FarEnd& far, QVTCPIPDevice& device) {  // the message connection, to the port the answer named
             std::string answer;
             while (answer.empty() || answer.back() != 'Y') {
               const std::string byte = ReadUpTo(far.data.get(), 1);
               if (byte.empty()) return false;
               answer += byte;
             }
             const std::string expected = "msg_port=" + Str(QVNameAndPorts::Parse(device.Name(), "").MesgPort) + "Y";
             if (answer != expected) return false;
             far.mesg = ConnectLoopback(static_cast<unsigned short>(std::stoi(answer.substr(9))));
             return far.mesg.get() >= 0;
           },
       }},
      {"OldModelConnector", 4, 0,
       {
           [](FarEnd&, QVTCPIPDevice&) { return true; },  // it connects
           [](FarEnd& far, QVTCPIPDevice& device) {  // its preamble; a part of the answer
             std::string preamble;
             return StopUntil(device,
                              [&] {
                                return TakeWaiting(far.listening, far.data) &&
                                       Gathered(far.data.get(), &preamble, 14);
                              }) &&
                    preamble == "need_msg_portY" && SendText(far.data.get(), "msg_port=");
           },
           [](FarEnd& far, QVTCPIPDevice&) {  // the rest, with a port that listens
             Fd messages = ListenLoopback(&far.port);
             if (messages.get() < 0) return false;
             far.listening = std::move(messages);
             return SendText(far.data.get(), std::to_string(far.port) + "Y");
           },
       }},
  };
}

class TCPIPConnectStopped : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() { InstallSignalHandler(); }
  QVTCPIPWorld world;
};

TEST_P(TCPIPConnectStopped, GoesOnWhereItStoppedAndTheFarEndMeetsEachStepOnce) {
  const Case& c = GetParam();
  FarEnd far;
  std::string name = "@127.0.0.1";
  if (c.mode == 4) {
    far.listening = ListenLoopback(&far.port);
    ASSERT_GE(far.listening.get(), 0);
    name = std::to_string(far.port) + "@127.0.0.1";
  }
  // The yield function's deadline outlives the device: its close asks it too.
  std::chrono::steady_clock::time_point deadline;
  auto device = Make(world, Block("TCPIP", c.mode, name, c.options));
  ASSERT_NE(device, nullptr);
  for (size_t step = 0; step < c.steps.size(); ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_TRUE(c.steps[step](far, *device));
    if (step + 1 == c.steps.size()) break;
    ASSERT_TRUE(StoppedConnect(*device));
  }
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  device->SetYieldFunction(&UntilDeadline, &deadline);
  ASSERT_EQ(ThrownType([&] { device->Connect(); }), -1);
  ASSERT_TRUE(device->ConnectedQ());
  if (c.mode == 4 && c.options == 0) {
    // The old connector's message connection waits on the far end's port.
    ASSERT_TRUE(Readable(far.listening.get()));
    far.mesg.reset(::accept(far.listening.get(), nullptr, nullptr));
  }
  // Nothing of a step came twice: the link's first byte follows at once.
  qvtcpiptest::Send(*device, "x");
  EXPECT_EQ(ReadUpTo(far.data.get(), 1), "x");
  ASSERT_TRUE(qvtcpiptest::SendAll(far.data.get(), "y", 1));
  EXPECT_EQ(Receive(*device, 1), "y");
}

INSTANTIATE_TEST_SUITE_P(Models, TCPIPConnectStopped, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
