// The end of an environment whose "TCPIP" links still have megabytes on
// their way, through the public calls against peers in processes of their
// own (forked before this side starts the library): the peers that take
// nothing (they read nothing, or are stopped) are waited for all at once, so
// that the end takes the stall limit of about 30 s however many they are, and
// a slow peer that reads all the while gets every byte. The end closes the
// links in the order they were opened; the reader's is first, so its close
// waits on it while the stalled peers' while runs.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/device/qvsenderbytes.h"
#include "tests/device/qvwatchdog.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr long kMiB = 1L << 20;
// More than the stalled peer's system and library take ahead of its reads.
constexpr int kStalledPackets = 12;
// The reader takes a MiB a second, for about 16 s from the end's start.
constexpr int kReaderPackets = 16;
constexpr auto kReaderPace = milliseconds(1000);
// A peer that took nothing is given up the stall limit after the end first
// looked at it, never sooner; the whole end stays within 32 s.
constexpr auto kEndsAtLeast = milliseconds(29000);
constexpr auto kEndsWithin = milliseconds(32000);
// Only an end that waits for the peers one after another meets this (four of
// them: about two minutes); the bounds are asserted below.
constexpr auto kEndDeadline = qvtest::kCaseTimeout * 3 / 4;

enum class Peer { readsSlowly, readsNothing, stopped };

// In the order the links are opened, and so closed.
constexpr Peer kPeers[] = {Peer::readsSlowly, Peer::readsNothing, Peer::stopped, Peer::readsNothing, Peer::stopped};

struct Model {
  const char* name;
  const char* options;  // added to both sides' open strings
};

const Model kModels[] = {
    {"FirstModel", ""},
    {"NewConnection", " -linkoptions QVUseNewTCPIPConnection"},
};

void PrintTo(const Model* model, std::ostream* out) { *out << model->name; }

int Packets(Peer peer) { return peer == Peer::readsSlowly ? kReaderPackets : kStalledPackets; }

// The packets, each flushed: false when a call failed.
bool PutPackets(QVLink* link, int packets) {
  std::vector<unsigned char> bytes(static_cast<size_t>(kMiB));
  for (int i = 0; i < packets; ++i) {
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = qvsender::ByteOf(i, j);
    if (RVPutFunction(link, "ReturnPacket", 1) != 1 ||
        RVPutByteString(link, bytes.data(), static_cast<int>(bytes.size())) != 1 || RVEndPacket(link) != 1 ||
        RVFlush(link) != 1) {
      return false;
    }
  }
  return true;
}

// Every packet at the reader's pace: true when each came whole and right.
bool ReadPackets(QVLink* link, int packets) {
  for (int i = 0; i < packets; ++i) {
    if (RVNextPacket(link) != RV_RETURN_PACKET) return false;
    const unsigned char* text = nullptr;
    int length = -1;
    if (RVGetByteString(link, &text, &length, 0) == 0) return false;
    bool right = length == kMiB;
    for (long j = 0; right && j < length; ++j) right = text[j] == qvsender::ByteOf(i, static_cast<size_t>(j));
    RVReleaseByteString(link, text);
    if (!right) return false;
    RVNewPacket(link);
    if (i + 1 < packets) std::this_thread::sleep_for(kReaderPace);
  }
  return true;
}

// The peer: listens on loopback, tells its name through `tell`, connects;
// the reader waits for a byte on `hold`, then reads every packet; the others
// wait until the test closes its end of `hold`. Its status: 0 when it did
// all it was to do, 9 when not every byte came.
int PeerMain(Peer peer, const Model& model, int tell, int hold) {
  // Goes with the test, even stopped, should the test end early.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  int error = 0;
  const std::string open = std::string("-linkprotocol TCPIP -linkmode listen -linkname @127.0.0.1") + model.options;
  QVLink* link = RVOpenString(environment, open.c_str(), &error);
  if (link == nullptr) return 3;
  const std::string name = std::string(RVName(link)) + "\n";
  if (write(tell, name.data(), name.size()) != static_cast<ssize_t>(name.size())) return 4;
  close(tell);
  if (RVConnect(link) != 1) return 5;
  int status = 0;
  char byte = 0;
  if (peer == Peer::readsSlowly) {
    if (read(hold, &byte, 1) != 1) return 8;
    status = ReadPackets(link, kReaderPackets) ? 0 : 9;
  } else {
    while (read(hold, &byte, 1) > 0) {
    }
  }
  RVClose(link);
  RVDeinitialize(environment);
  return status;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One peer in a process of its own; this side keeps the end of the pipe it
// tells its name on and the end of the one it holds on.
class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0) kill(pid_, SIGCONT);
    CloseHold();
    if (told_ >= 0) close(told_);
  }

  // The peer's link name, "" when it did not start.
  std::string Start(Peer peer, const Model& model) {
    int names[2];
    int holds[2];
    if (pipe(names) != 0) return "";
    if (pipe(holds) != 0) {
      close(names[0]);
      close(names[1]);
      return "";
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(names[0]);
      close(holds[1]);
      _exit(PeerMain(peer, model, names[1], holds[0]));
    }
    close(names[1]);
    close(holds[0]);
    told_ = names[0];
    hold_ = holds[1];
    if (pid_ < 0) return "";
    killer_.emplace(pid_);
    return qvtest::ToldLine(told_);
  }

  pid_t pid() const { return pid_; }
  bool Release() { return write(hold_, "1", 1) == 1; }
  void CloseHold() {
    if (hold_ >= 0) close(hold_);
    hold_ = -1;
  }
  // The peer's status once it ended within the deadline; nullopt otherwise.
  std::optional<int> Ended(milliseconds within) {
    int status = -1;
    if (!qvtest::WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, within)) return std::nullopt;
    killer_->release();
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int told_ = -1;
  int hold_ = -1;
  std::optional<qvtest::ChildKiller> killer_;
};

// Ends the environment the test has not ended; made before the peers, so
// that on an early return the peers go first and nothing is waited for.
struct EnvironmentEnd {
  RVEnvironment* environment = nullptr;
  ~EnvironmentEnd() {
    if (environment != nullptr) RVDeinitialize(environment);
  }
};

class TCPIPEnvironmentEnd : public testing::TestWithParam<const Model*> {};

TEST_P(TCPIPEnvironmentEnd, WaitsForEveryStalledPeerAtOnceAndTheReaderGetsEveryByte) {
  const Model& model = *GetParam();
  EnvironmentEnd end;
  std::vector<std::unique_ptr<PeerProcess>> peers;
  std::vector<std::string> names;
  for (Peer peer : kPeers) {
    peers.push_back(std::make_unique<PeerProcess>());
    names.push_back(peers.back()->Start(peer, model));
    ASSERT_NE(names.back(), "") << "peer " << peers.size() << " told no name";
  }
  RVEnvironment* environment = end.environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  for (size_t i = 0; i < peers.size(); ++i) {
    int error = 0;
    const std::string open = "-linkprotocol TCPIP -linkmode connect -linkname " + names[i] + model.options;
    QVLink* link = RVOpenString(environment, open.c_str(), &error);
    ASSERT_NE(link, nullptr) << "error " << error;
    ASSERT_EQ(RVConnect(link), 1) << RVErrorString(environment, RVError(link));
    if (kPeers[i] == Peer::stopped) {
      ASSERT_EQ(kill(peers[i]->pid(), SIGSTOP), 0);
    }
    ASSERT_TRUE(PutPackets(link, Packets(kPeers[i]))) << RVErrorString(environment, RVError(link));
  }
  ASSERT_TRUE(peers[0]->Release());
  const Clock::time_point called = Clock::now();
  {
    qvtest::Watchdog watchdog(kEndDeadline, "RVDeinitialize of an environment whose TCPIP peers stalled");
    end.environment = nullptr;
    RVDeinitialize(environment);
  }
  const Clock::duration took = Clock::now() - called;
  EXPECT_GE(took, kEndsAtLeast) << "the end gave up on the stalled peers after " << Seconds(took) << " s";
  EXPECT_LT(took, kEndsWithin) << "the end took " << Seconds(took) << " s";
  const std::optional<int> status = peers[0]->Ended(qvtest::kCaseTimeout / 4);
  ASSERT_TRUE(status.has_value()) << "the reader did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "the reader's status " << *status << " (9: not every byte came) after an end of " << Seconds(took) << " s";
}

INSTANTIATE_TEST_SUITE_P(Models, TCPIPEnvironmentEnd, testing::ValuesIn({&kModels[0], &kModels[1]}),
                         [](const testing::TestParamInfo<const Model*>& row) { return row.param->name; });

}  // namespace
