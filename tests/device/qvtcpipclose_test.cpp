// The close of a "TCPIP" link that has megabytes still on their way, through
// the public calls against a peer in a process of its own (forked before
// this side starts the library): a peer that keeps reading gets every byte
// flushed before the close, however long and however slowly it reads (one
// 64 KiB packet every 4 s, which its system acknowledges in steps up to 24 s
// apart); a peer that reads nothing, stops reading or is stopped holds the
// close about 30 s after it last took bytes (never twice that: the close's two
// waits share the limit); a peer that closes at the same moment does not hold
// it; nor does a peer that reads nothing once the link's yield function asks
// the close to stop.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
constexpr long k64KiB = 1L << 16;
// Only a close that hangs meets this (the slowest row's close waits 60 s for
// its reader): the bounds are asserted below.
constexpr auto kCloseDeadline = qvtest::kCaseTimeout * 3 / 4;
// A close that gave up on a peer that took nothing more: no sooner than the
// limit of 30 s after the peer's last take (less the writer's slice and a
// margin), and well before twice the limit.
constexpr auto kStallAtLeast = milliseconds(29000);
constexpr auto kStallAtMost = milliseconds(35000);
// Well under the limit: both sides drop what the other sends until its
// notice comes (about half a second for 24 MiB each way, more on a loaded
// machine), and nothing else is waited for.
constexpr auto kFastClose = milliseconds(5000);

enum class Peer { readsNothing, reads, closesAtOnce };

// What the close must do.
enum class Close {
  fast,        // the peer closes too: nothing is waited for
  afterStall,  // gives up between kStallAtLeast and kStallAtMost after the peer last took bytes
  everyByte,   // the peer gets every byte, however long it reads
};

struct Behaviour {
  const char* name;
  Peer peer;
  int packets;        // this side flushes them, then closes
  long packetBytes;   // each packet a byte string of this length
  milliseconds pace;  // between the packets the peer reads
  std::chrono::seconds paceFor;  // the peer keeps its pace this long, then reads at once (0: throughout)
  int stallsAfter;    // the peer reads no more after this many packets (reads alone)
  bool readsOnceClosing;  // the peer's first read waits until this side's close has begun
  bool stopped;       // SIGSTOP from before this side's puts until its close returned
  Close close;
};

// The peer's system and library take 2-3 MiB ahead of its reads; the
// stalling peer reads for 3 s after the close began, then leaves more than
// those buffers hold. The slow reader takes 64 KiB every 4 s for 60 s, twice
// the limit, from the moment the close began: its system then acknowledges
// them in steps of 16-24 s (the first read, behind full buffers, grows its
// buffer), and a close that gives up after 10 s did so on every run.
const Behaviour kBehaviours[] = {
    {"ReadsNothing", Peer::readsNothing, 24, kMiB, {}, {}, 0, false, false, Close::afterStall},
    {"IsStopped", Peer::reads, 24, kMiB, {}, {}, 24, false, true, Close::afterStall},
    {"ReadsThenStalls", Peer::reads, 24, kMiB, milliseconds(250), {}, 12, false, false, Close::afterStall},
    {"ClosesAtOnce", Peer::closesAtOnce, 24, kMiB, {}, {}, 0, false, false, Close::fast},
    {"ReadsAtOnce", Peer::reads, 24, kMiB, {}, {}, 24, false, false, Close::everyByte},
    {"ReadsAMiBEveryTenthOfASecond", Peer::reads, 24, kMiB, milliseconds(100), {}, 24, false, false, Close::everyByte},
    {"ReadsAMiBASecond", Peer::reads, 16, kMiB, milliseconds(1000), {}, 16, false, false, Close::everyByte},
    {"Reads64KiBEveryFourSecondsForAMinute", Peer::reads, 96, k64KiB, milliseconds(4000), std::chrono::seconds(60),
     96, true, false, Close::everyByte},
};

void PrintTo(const Behaviour* behaviour, std::ostream* out) { *out << behaviour->name; }

// The packets, each flushed: false when a call failed.
bool PutPackets(QVLink* link, const Behaviour& behaviour) {
  std::vector<unsigned char> bytes(static_cast<size_t>(behaviour.packetBytes));
  for (int i = 0; i < behaviour.packets; ++i) {
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = qvsender::ByteOf(i, j);
    if (RVPutFunction(link, "ReturnPacket", 1) != 1 ||
        RVPutByteString(link, bytes.data(), static_cast<int>(bytes.size())) != 1 ||
        RVEndPacket(link) != 1 || RVFlush(link) != 1) {
      return false;
    }
  }
  return true;
}

// The first `packets` packets at the behaviour's pace: true when every one
// came whole and right.
bool ReadPackets(QVLink* link, int packets, const Behaviour& behaviour) {
  const Clock::time_point first = Clock::now();
  for (int i = 0; i < packets; ++i) {
    if (RVNextPacket(link) != RV_RETURN_PACKET) return false;
    const unsigned char* text = nullptr;
    int length = -1;
    if (RVGetByteString(link, &text, &length, 0) == 0) return false;
    bool right = length == behaviour.packetBytes;
    for (long j = 0; right && j < length; ++j) right = text[j] == qvsender::ByteOf(i, static_cast<size_t>(j));
    RVReleaseByteString(link, text);
    if (!right) return false;
    RVNewPacket(link);
    const bool paced = behaviour.paceFor.count() == 0 || Clock::now() - first < behaviour.paceFor;
    if (i + 1 < packets && paced) std::this_thread::sleep_for(behaviour.pace);
  }
  return true;
}

// Blocks until the test closes its end of `hold`.
void Hold(int hold) {
  char byte = 0;
  while (read(hold, &byte, 1) > 0) {
  }
}

// The steady clock is the system's monotonic one: both processes read the same.
long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool StallsQ(const Behaviour& behaviour) {
  return behaviour.peer == Peer::reads && behaviour.stallsAfter < behaviour.packets;
}

// The peer: listens on loopback, tells its name through `tell`, connects and
// behaves; a peer that stalls tells the moment of its last read (0 when a
// read failed) and holds; one that reads once this side is closing waits for
// a byte on `hold` first. Its status: 0 when it did all it was to do, 9 when
// not every byte came.
int PeerMain(const Behaviour& behaviour, int tell, int hold) {
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  int error = 0;
  QVLink* link = RVOpenString(environment, "-linkprotocol TCPIP -linkmode listen -linkname @127.0.0.1", &error);
  if (link == nullptr) return 3;
  const std::string name = std::string(RVName(link)) + "\n";
  if (write(tell, name.data(), name.size()) != static_cast<ssize_t>(name.size())) return 4;
  if (RVConnect(link) != 1) return 5;
  int status = 0;
  switch (behaviour.peer) {
    case Peer::readsNothing:
      Hold(hold);
      break;
    case Peer::reads:
      if (StallsQ(behaviour)) {
        const bool read = ReadPackets(link, behaviour.stallsAfter, behaviour);
        const std::string lastRead = std::to_string(read ? Now() : 0) + "\n";
        if (write(tell, lastRead.data(), lastRead.size()) != static_cast<ssize_t>(lastRead.size())) return 4;
        Hold(hold);
      } else {
        char closing = 0;
        if (behaviour.readsOnceClosing && read(hold, &closing, 1) != 1) return 8;
        status = ReadPackets(link, behaviour.packets, behaviour) ? 0 : 9;
      }
      break;
    case Peer::closesAtOnce:
      status = PutPackets(link, behaviour) ? 0 : 6;
      break;
  }
  close(tell);
  RVClose(link);
  RVDeinitialize(environment);
  return status;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The peer in a process of its own, and this side's link connected to it;
// this side keeps names[0] (what the peer tells) and holds[1].
class PeerLink {
 public:
  ~PeerLink() {
    for (int fd : {names_[0], holds_[1]}) {
      if (fd >= 0) close(fd);
    }
    if (environment_ != nullptr) RVDeinitialize(environment_);
  }

  // "" once connected, else what failed.
  std::string Start(const Behaviour& behaviour) {
    if (pipe(names_) != 0 || pipe(holds_) != 0) return "no pipes";
    peer_ = fork();
    if (peer_ == 0) {
      close(names_[0]);
      close(holds_[1]);
      _exit(PeerMain(behaviour, names_[1], holds_[0]));
    }
    close(names_[1]);
    close(holds_[0]);
    if (peer_ < 0) return "the peer did not start";
    killer_.emplace(peer_);
    const std::string name = qvtest::ToldLine(names_[0]);
    if (name.empty()) return "the peer told no name";
    environment_ = RVInitialize(nullptr);
    if (environment_ == nullptr) return "no environment";
    int error = 0;
    const std::string open = "-linkprotocol TCPIP -linkmode connect -linkname " + name;
    link_ = RVOpenString(environment_, open.c_str(), &error);
    if (link_ == nullptr) return "error " + std::to_string(error);
    return RVConnect(link_) == 1 ? "" : RVErrorString(environment_, RVError(link_));
  }

  pid_t peer() const { return peer_; }
  QVLink* link() const { return link_; }
  RVEnvironment* environment() const { return environment_; }
  int told() const { return names_[0]; }
  int hold() const { return holds_[1]; }
  // The test reaped the peer itself.
  void Reaped() { killer_->release(); }

 private:
  int names_[2] = {-1, -1};
  int holds_[2] = {-1, -1};
  pid_t peer_ = -1;
  std::optional<qvtest::ChildKiller> killer_;
  RVEnvironment* environment_ = nullptr;
  QVLink* link_ = nullptr;
};

class TCPIPClose : public testing::TestWithParam<const Behaviour*> {};

TEST_P(TCPIPClose, WaitsWhileThePeerTakes) {
  const Behaviour& behaviour = *GetParam();
  PeerLink connected;
  ASSERT_EQ(connected.Start(behaviour), "");
  const pid_t peer = connected.peer();
  QVLink* link = connected.link();
  RVEnvironment* environment = connected.environment();
  if (behaviour.stopped) {
    ASSERT_EQ(kill(peer, SIGSTOP), 0);
  }
  EXPECT_TRUE(PutPackets(link, behaviour)) << RVErrorString(environment, RVError(link));
  if (behaviour.readsOnceClosing) {
    const char closing = 1;
    ASSERT_EQ(write(connected.hold(), &closing, 1), 1);
  }
  const Clock::time_point called = Clock::now();
  {
    qvtest::Watchdog watchdog(kCloseDeadline, std::string("RVClose of a link whose peer ") + behaviour.name);
    RVClose(link);
  }
  const Clock::time_point returned = Clock::now();
  if (behaviour.stopped) kill(peer, SIGCONT);
  switch (behaviour.close) {
    case Close::fast:
      EXPECT_LT(returned - called, kFastClose) << "the close took " << Seconds(returned - called) << " s";
      break;
    case Close::afterStall: {
      // The peer last took bytes when the close began, or at its last read.
      Clock::time_point tookLast = called;
      if (StallsQ(behaviour)) {
        const long long told = std::stoll("0" + qvtest::ToldLine(connected.told()));
        ASSERT_NE(told, 0) << "the peer did not read its first " << behaviour.stallsAfter << " packets";
        tookLast = std::max(called, Clock::time_point(std::chrono::nanoseconds(told)));
      }
      EXPECT_GE(returned - tookLast, kStallAtLeast) << "the close gave up " << Seconds(returned - tookLast)
                                                    << " s after the peer last took bytes";
      EXPECT_LT(returned - tookLast, kStallAtMost) << "the close gave up " << Seconds(returned - tookLast)
                                                   << " s after the peer last took bytes";
      break;
    }
    case Close::everyByte:
      break;
  }
  if (behaviour.close != Close::afterStall) {
    // Its own close is bounded too.
    int status = -1;
    const bool ended = qvtest::WaitUntil([&] { return waitpid(peer, &status, WNOHANG) == peer; }, kCloseDeadline);
    EXPECT_TRUE(ended) << "the peer did not end";
    if (ended) {
      connected.Reaped();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << "the peer's status " << status << " (9: not every byte came) after a close of "
          << Seconds(returned - called) << " s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Peers, TCPIPClose, testing::ValuesIn({&kBehaviours[0], &kBehaviours[1], &kBehaviours[2],
                                                                 &kBehaviours[3], &kBehaviours[4], &kBehaviours[5],
                                                                 &kBehaviours[6], &kBehaviours[7]}),
                         [](const testing::TestParamInfo<const Behaviour*>& row) { return row.param->name; });

// What the link's yield function met, asked during the close.
struct Asked {
  std::atomic<int> times{0};
  std::atomic<int> error{-1};  // RVError then
  std::atomic<int> put{-1};    // RVPutInteger's answer
  std::atomic<int> next{-1};   // RVNextPacket's answer
};
Asked gAsked;

int StopAndLookAtTheLink(void* link, QVYieldParams*) {
  QVLink* closing = static_cast<QVLink*>(link);
  if (gAsked.times.fetch_add(1) == 0) {
    gAsked.error.store(RVError(closing));
    gAsked.put.store(RVPutInteger(closing, 1));
    gAsked.next.store(RVNextPacket(closing));
  }
  return 1;
}

// A yield function that asks to stop ends the close's wait for a peer that
// reads nothing at once. It is asked while the link is taken apart: its
// calls on the link find the link lost and refuse.
TEST(TCPIPCloseYield, AStopEndsTheWaitAndCallsOnTheClosingLinkRefuse) {
  PeerLink connected;
  ASSERT_EQ(connected.Start(kBehaviours[0]), "");  // reads nothing
  QVLink* link = connected.link();
  RVEnvironment* environment = connected.environment();
  EXPECT_TRUE(PutPackets(link, kBehaviours[0])) << RVErrorString(environment, RVError(link));
  ASSERT_EQ(RVSetYieldFunction(link, &StopAndLookAtTheLink), 1);
  const Clock::time_point called = Clock::now();
  {
    qvtest::Watchdog watchdog(kCloseDeadline, "RVClose of a link whose yield function stops");
    RVClose(link);
  }
  const Clock::duration took = Clock::now() - called;
  EXPECT_LT(took, kFastClose) << "the close took " << Seconds(took) << " s";
  EXPECT_GE(gAsked.times.load(), 1);
  EXPECT_EQ(gAsked.error.load(), 1) << "the link reads as lost";
  EXPECT_EQ(gAsked.put.load(), 0);
  EXPECT_EQ(gAsked.next.load(), 0);
}

}  // namespace
