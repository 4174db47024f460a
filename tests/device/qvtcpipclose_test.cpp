// The close of a "TCPIP" link that has megabytes still on their way, through
// the public calls against a peer in a process of its own (forked before
// this side starts the library): whatever the peer does (reads nothing,
// reads slowly, is stopped, closes at the same moment) RVClose returns
// within its bound, and a peer that reads gets every byte flushed before the
// close.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

constexpr int kPackets = 24;        // each a byte string of a MiB
constexpr long kPacketBytes = 1L << 20;
constexpr auto kCloseDeadline = std::chrono::seconds(20);  // twice the close's bound

enum class Peer { readsNothing, reads, closesAtOnce };

struct Behaviour {
  const char* name;
  Peer peer;
  std::chrono::milliseconds pace;  // between the packets it reads
  bool stopped;                    // SIGSTOP from before this side's puts until its close returned
  bool getsEveryByte;              // the peer's status tells that every byte came
};

const Behaviour kBehaviours[] = {
    {"ReadsNothing", Peer::readsNothing, {}, false, false},
    {"ReadsAMiBEveryEightSeconds", Peer::reads, std::chrono::milliseconds(8000), false, false},
    {"IsStopped", Peer::reads, {}, true, false},
    {"ClosesAtOnce", Peer::closesAtOnce, {}, false, false},
    {"ReadsAtOnce", Peer::reads, {}, false, true},
    {"ReadsAMiBEveryTenthOfASecond", Peer::reads, std::chrono::milliseconds(100), false, true},
};

void PrintTo(const Behaviour* behaviour, std::ostream* out) { *out << behaviour->name; }

// The packets, each flushed: false when a call failed.
bool PutPackets(QVLink* link) {
  std::vector<unsigned char> bytes(static_cast<size_t>(kPacketBytes));
  for (int i = 0; i < kPackets; ++i) {
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = qvsender::ByteOf(i, j);
    if (RVPutFunction(link, "ReturnPacket", 1) != 1 || RVPutByteString(link, bytes.data(), kPacketBytes) != 1 ||
        RVEndPacket(link) != 1 || RVFlush(link) != 1) {
      return false;
    }
  }
  return true;
}

// Each packet at the pace given: true when every one came whole and right.
bool ReadPackets(QVLink* link, std::chrono::milliseconds pace) {
  for (int i = 0; i < kPackets; ++i) {
    if (RVNextPacket(link) != RV_RETURN_PACKET) return false;
    const unsigned char* text = nullptr;
    int length = -1;
    if (RVGetByteString(link, &text, &length, 0) == 0) return false;
    bool right = length == kPacketBytes;
    for (long j = 0; right && j < length; ++j) right = text[j] == qvsender::ByteOf(i, static_cast<size_t>(j));
    RVReleaseByteString(link, text);
    if (!right) return false;
    RVNewPacket(link);
    std::this_thread::sleep_for(pace);
  }
  return true;
}

// The peer: listens on loopback, tells its name through `tell`, connects and
// behaves. Its status: 0 when it did all it was to do, 9 when not every byte
// came.
int PeerMain(const Behaviour& behaviour, int tell, int hold) {
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 2;
  int error = 0;
  QVLink* link = RVOpenString(environment, "-linkprotocol TCPIP -linkmode listen -linkname @127.0.0.1", &error);
  if (link == nullptr) return 3;
  const std::string name = std::string(RVName(link)) + "\n";
  if (write(tell, name.data(), name.size()) != static_cast<ssize_t>(name.size())) return 4;
  close(tell);
  if (RVConnect(link) != 1) return 5;
  int status = 0;
  switch (behaviour.peer) {
    case Peer::readsNothing: {
      char byte = 0;
      while (read(hold, &byte, 1) > 0) {
      }
      break;
    }
    case Peer::reads:
      status = ReadPackets(link, behaviour.pace) ? 0 : 9;
      break;
    case Peer::closesAtOnce:
      status = PutPackets(link) ? 0 : 6;
      break;
  }
  RVClose(link);
  RVDeinitialize(environment);
  return status;
}

// The peer's name, as it told it.
std::string ToldName(int fd) {
  std::string name;
  char byte = 0;
  while (read(fd, &byte, 1) == 1 && byte != '\n') name += byte;
  return name;
}

class TCPIPClose : public testing::TestWithParam<const Behaviour*> {};

TEST_P(TCPIPClose, ReturnsWithinItsBound) {
  const Behaviour& behaviour = *GetParam();
  int names[2];
  int holds[2];
  ASSERT_EQ(pipe(names), 0);
  ASSERT_EQ(pipe(holds), 0);
  const pid_t peer = fork();
  ASSERT_GE(peer, 0);
  if (peer == 0) {
    close(names[0]);
    close(holds[1]);
    _exit(PeerMain(behaviour, names[1], holds[0]));
  }
  qvtest::ChildKiller killer(peer);
  close(names[1]);
  close(holds[0]);
  const std::string name = ToldName(names[0]);
  close(names[0]);
  ASSERT_FALSE(name.empty()) << "the peer told no name";
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  int error = 0;
  const std::string open = "-linkprotocol TCPIP -linkmode connect -linkname " + name;
  QVLink* link = RVOpenString(environment, open.c_str(), &error);
  ASSERT_NE(link, nullptr) << "error " << error;
  ASSERT_EQ(RVConnect(link), 1) << RVErrorString(environment, RVError(link));
  if (behaviour.stopped) {
    ASSERT_EQ(kill(peer, SIGSTOP), 0);
  }
  EXPECT_TRUE(PutPackets(link)) << RVErrorString(environment, RVError(link));
  {
    qvtest::Watchdog watchdog(kCloseDeadline, std::string("RVClose of a link whose peer ") + behaviour.name);
    RVClose(link);
  }
  if (behaviour.stopped) kill(peer, SIGCONT);
  if (behaviour.getsEveryByte || behaviour.peer == Peer::closesAtOnce) {
    // Its own close is bounded too.
    int status = -1;
    const bool ended = qvtest::WaitUntil([&] { return waitpid(peer, &status, WNOHANG) == peer; }, kCloseDeadline);
    EXPECT_TRUE(ended) << "the peer did not end";
    if (ended) {
      killer.release();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the peer's status " << status;
    }
  }
  close(holds[1]);
  RVDeinitialize(environment);
}

INSTANTIATE_TEST_SUITE_P(Peers, TCPIPClose, testing::ValuesIn({&kBehaviours[0], &kBehaviours[1], &kBehaviours[2],
                                                                 &kBehaviours[3], &kBehaviours[4], &kBehaviours[5]}),
                         [](const testing::TestParamInfo<const Behaviour*>& row) { return row.param->name; });

}  // namespace
