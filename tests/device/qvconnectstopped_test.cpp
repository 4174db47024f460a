// A connect that the link's yield function stops, on every device, answers
// 0 and leaves the link unconnected (10), and a later connect goes on from
// there: first while the listening (or launching) link's peer has not
// arrived yet (RVConnect, and the connects a first put and a first get
// make), then at every wait of the device's connect and of the handshake
// after it, with the peer let go. Once connected, a value goes each way.
// The peer is a program (started here, or launched by the link) held back
// before it opens its link, or, for "IntraProcess", a thread of this process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "quorvane.h"
#include "support/qvconnectorchild.h"
#include "support/qvprivatenetwork.h"
#include "support/qvtest.h"
#include "tests/device/qvwatchdog.h"

namespace {

// Before the library starts any thread: the namespace needs a process of one
// thread, and the "TCP" listener binds the any-address.
const bool kPrivateNetwork = qvtest::EnterPrivateNetwork();

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr long kUnconnected = 10;
constexpr int kSent = 41;

std::string Same(const std::string& name) { return name; }

// The rows besides the connector program's own kinds: the default device
// (which is "SharedMemory") listening, and "IntraProcess", whose peer is a
// thread of this process.
const qvtest::ListenerKind kDefaultListener = {
    "DefaultDevice", "-linkmode listen", false, true, "-linkmode connect", &Same, false};
const qvtest::ListenerKind kIntraProcess = {"IntraProcess", "-linkprotocol IntraProcess -linkmode listen", false,
                                            true, "-linkprotocol IntraProcess -linkmode connect", &Same, false};

struct Row {
  const qvtest::ListenerKind* kind;
  bool threadPeer;
  // "TCP" starts a set-up stopped after the accept (or the connect) again
  // from the accept, its connection dropped: a peer already connected is
  // lost. Its connects are stopped only before the peer arrives.
  bool keepsPeerAtEveryStop = true;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.kind->name; }

std::atomic<long> gYieldCalls{0};
int StopEachWait(void*, QVYieldParams*) {
  ++gYieldCalls;
  return 1;
}
// Every wait after the peer is let go ends by this time (set before the
// peer is let go, read only afterwards).
std::chrono::steady_clock::time_point gGiveUpAt;
int GoOnUntilGiveUp(void*, QVYieldParams*) { return std::chrono::steady_clock::now() >= gGiveUpAt ? 1 : 0; }

// The peer of the listening link: held back until Release, then it connects,
// answers one integer with the next one and reads until the link closes.
class HeldBackPeer {
 public:
  HeldBackPeer(RVEnvironment* environment, const Row& row) : row_(row), report_(qvtest::PrivateRoot()) {
    const qvtest::ListenerKind& kind = *row.kind;
    // Short paths: the words of a launch hold no more than a few hundred
    // bytes, wherever the build tree lies.
    const std::string program = qvtest::ShortCommand(std::string(QV_CONNECTOR_CHILD) + " " + report_.path() + " " +
                                                     qvtest::kEchoWord + " " + qvtest::kGateWord);
    std::string open = kind.listen;
    if (kind.launches) open += " -linkname '" + program + "'";
    if (kind.named) open += " -linkname qvstopped" + std::to_string(getpid());
    int error = 0;
    link_ = RVOpenString(environment, open.c_str(), &error);
    if (link_ == nullptr) {
      failure_ = open + ": error " + std::to_string(error);
      return;
    }
    if (kind.launches) return;
    const char* name = RVName(link_);
    connectWords_ = std::string(kind.connect) + " -linkname " + kind.connectTo(name != nullptr ? name : "");
    if (row.threadPeer) {
      thread_ = std::thread([this, environment] { threadOutcome_.set_value(EchoInThread(environment)); });
      return;
    }
    child_ = qvtest::StartShellProgram("exec " + program + " " + connectWords_);
    if (child_ < 0) failure_ = "the connector did not start";
  }

  ~HeldBackPeer() {
    Release();
    if (thread_.joinable()) thread_.join();
    if (child_ > 0) qvtest::KillAndAwaitEnd(child_, true);
  }

  QVLink* link() const { return link_; }
  const std::string& failure() const { return failure_; }

  void Release() {
    if (released_.exchange(true)) return;
    gGiveUpAt = std::chrono::steady_clock::now() + kDeadline;
    if (row_.threadPeer) {
      gate_.set_value();
    } else {
      report_.OpenGate();
    }
  }

  // Empty once the peer has answered and its flush has returned, else why not.
  std::string AwaitAnswered() {
    if (row_.threadPeer) {
      std::future<void> answered = threadAnswered_.get_future();
      return answered.wait_for(kDeadline) == std::future_status::ready ? "" : "the peer thread did not answer";
    }
    const std::string told = report_.Await(kDeadline).stage;
    return told == "answered" ? "" : "the connector told \"" + told + "\"";
  }

  // Empty once the peer, having read the link's close, has ended in order.
  std::string AwaitEnd() {
    if (row_.threadPeer) {
      std::future<std::string> outcome = threadOutcome_.get_future();
      if (outcome.wait_for(kDeadline) != std::future_status::ready) return "the peer thread did not end";
      return outcome.get();
    }
    if (child_ <= 0) return "";  // launched: its link reaps it
    int status = -1;
    if (!qvtest::WaitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; }, kDeadline)) {
      return "the connector did not end";
    }
    child_ = 0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "" : "the connector's status " + std::to_string(status);
  }

 private:
  std::string EchoInThread(RVEnvironment* environment) {
    gate_.get_future().wait();
    int error = 0;
    QVLink* link = RVOpenString(environment, connectWords_.c_str(), &error);
    if (link == nullptr) return "the peer's open: error " + std::to_string(error);
    std::string outcome;
    int value = 0;
    if (RVSetYieldFunction(link, &GoOnUntilGiveUp) != 1 || RVConnect(link) != 1) {
      outcome = "the peer's connect: error " + std::to_string(RVError(link));
    } else if (RVGetInteger32(link, &value) != 1 || RVPutInteger32(link, value + 1) != 1 || RVFlush(link) != 1) {
      outcome = "the peer's echo: error " + std::to_string(RVError(link));
    } else {
      threadAnswered_.set_value();
      for (int packets = 0; packets < 1000 && RVNextPacket(link) != 0; ++packets) {
      }
    }
    RVClose(link);
    return outcome;
  }

  Row row_;
  qvtest::ConnectorReport report_;
  QVLink* link_ = nullptr;
  std::string failure_;
  std::string connectWords_;
  pid_t child_ = 0;
  std::thread thread_;
  std::promise<void> gate_;
  std::promise<void> threadAnswered_;
  std::promise<std::string> threadOutcome_;
  std::atomic<bool> released_{false};
};

class ConnectStoppedByYield : public testing::TestWithParam<Row> {};

TEST_P(ConnectStoppedByYield, LeavesTheLinkUnconnectedAndALaterConnectGoesOn) {
  const qvtest::ListenerKind& kind = *GetParam().kind;
  if (kind.anyAddress && !kPrivateNetwork) {
    GTEST_SKIP() << "no private network namespace (" << qvtest::PrivateNetworkRefusal()
                 << "): the listener would bind this machine's interfaces";
  }
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  {
    HeldBackPeer peer(environment, GetParam());
    QVLink* link = peer.link();
    ASSERT_EQ(peer.failure(), "");
    qvtest::Watchdog watchdog(std::chrono::seconds(60), std::string(kind.name) + ": connects stopped by the yield function");

    // The peer has not arrived: each connect is stopped while it waits.
    ASSERT_EQ(RVSetYieldFunction(link, &StopEachWait), 1);
    gYieldCalls = 0;
    EXPECT_EQ(RVConnect(link), 0);
    EXPECT_EQ(RVError(link), kUnconnected) << RVErrorString(environment, RVError(link));
    EXPECT_GE(gYieldCalls.load(), 1) << "the connect did not wait for the peer";
    EXPECT_EQ(RVPutInteger32(link, kSent), 0);
    EXPECT_EQ(RVError(link), kUnconnected);
    int value = 0;
    EXPECT_EQ(RVGetInteger32(link, &value), 0);
    EXPECT_EQ(RVError(link), kUnconnected);
    EXPECT_EQ(RVConnect(link), 0);
    EXPECT_EQ(RVError(link), kUnconnected);

    // The peer is let go, and every wait is still stopped: each connect goes
    // as far as it can without waiting, in the device's connect and in the
    // handshake after it, and the next goes on from there.
    peer.Release();
    if (GetParam().keepsPeerAtEveryStop) {
      gYieldCalls = 0;
      long stopped = 0;
      int connected = 0;
      while ((connected = RVConnect(link)) == 0 && std::chrono::steady_clock::now() < gGiveUpAt) {
        ASSERT_EQ(RVError(link), kUnconnected) << "after " << stopped << " stopped connects";
        ++stopped;
      }
      ASSERT_EQ(connected, 1) << "error " << RVError(link) << " after " << stopped << " stopped connects";
      EXPECT_EQ(stopped, gYieldCalls.load()) << "each stopped connect was stopped once";
    }
    // With a yield function that lets it wait, the link is (or now gets)
    // connected, and a value goes each way.
    ASSERT_EQ(RVSetYieldFunction(link, &GoOnUntilGiveUp), 1);
    ASSERT_EQ(RVConnect(link), 1) << "error " << RVError(link);
    ASSERT_EQ(RVPutInteger32(link, kSent), 1);
    ASSERT_EQ(RVFlush(link), 1) << "error " << RVError(link);
    EXPECT_EQ(RVGetInteger32(link, &value), 1) << "error " << RVError(link);
    EXPECT_EQ(value, kSent + 1);
    EXPECT_EQ(RVError(link), 0);
    // Closed once the peer's flush has returned; the peer then reads the close.
    EXPECT_EQ(peer.AwaitAnswered(), "");
    RVClose(link);
    EXPECT_EQ(peer.AwaitEnd(), "");
  }
  RVDeinitialize(environment);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (const qvtest::ListenerKind& kind : qvtest::kListenerKinds) {
    rows.push_back({&kind, false, std::string(kind.name) != "TCP"});
  }
  rows.push_back({&kDefaultListener, false});
  rows.push_back({&kIntraProcess, true});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Devices, ConnectStoppedByYield, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& row) { return std::string(row.param.kind->name); });

}  // namespace
