// A launched program written from the wire rules alone (qvlaunched_peer.py)
// over "Pipes" and "TCP", with packets the library made:
//
// - One that writes its packets and its close mark and goes without reading
//   (before the host connects, or once the host has read its first packet).
//   The host's writes then find the program's end closed: the write that
//   learns it answers 11, as over the other devices, and every packet the
//   program wrote is still read, then the end. Over "Pipes" also one that
//   copies out what the first writes, and so ends at its launch.
// - One that sends messages as urgent data (no message connection) in the
//   middle of a transfer both ways. A write never stops for a message: the
//   transfer completes whether the library's signal dispatch takes the
//   messages or nobody ever reads them.
//
// Each case runs several hosts side by side, as a race would need.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/qvenvironment.h"
#include "api/qvlink.h"
#include "quorvane.h"
#include "support/qvtest.h"
#include "tests/api/qvenvironmenttest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvwatchdog.h"
#include "tests/support/qvscripteddevice.h"

namespace {

using namespace qvlaunch;

const std::string kPeer = std::string(QV_SOURCE_DIR) + "/tests/device/qvlaunched_peer.py";
constexpr long kPeerClosed = 11;
constexpr int kPackets = 48;
constexpr int kMessageCode = 200;
constexpr int kHostsAtOnce = 4;
constexpr int kRounds = 2;
constexpr auto kCaseDeadline = std::chrono::seconds(100);

const Device& DeviceNamed(const std::string& name) {
  for (const Device& device : kDevices) {
    if (name == device.name) return device;
  }
  throw std::logic_error("no device " + name);
}

// ReturnPacket[i] for i from 0, each as the library writes it: a link
// over a scripted device, established with this side's own features (a
// program that answers the handshake with copies of the host's lines leaves
// the host on the same ones).
std::vector<std::string> PacketBytes(int count) {
  qvtest::EnvironmentHandle environment(qvtest::BeginWithoutDevices());
  if (!environment) return {};
  qvtest::ScriptedDevice device;
  QVLink* link = QVInternalMake(environment->globals, device.TakeInstance(), nullptr);
  if (link == nullptr) return {};
  feature_set features = environment->ownFeatures;
  bool put = RVEstablish(link, &features) == 1;
  for (int i = 0; put && i < count; ++i) {
    put = RVPutFunction(link, "ReturnPacket", 1) == 1 && RVPutInteger32(link, i) == 1 && RVEndPacket(link) == 1;
  }
  put = put && RVFlush(link) == 1;
  device.ClosePeer();
  RVClose(link);
  // Every packet is as long as the others: the integer goes in four bytes.
  const std::string all = device.Captured();
  if (!put || all.empty() || all.size() % static_cast<size_t>(count) != 0) return {};
  const size_t each = all.size() / static_cast<size_t>(count);
  std::vector<std::string> packets;
  for (int i = 0; i < count; ++i) packets.push_back(all.substr(static_cast<size_t>(i) * each, each));
  return packets;
}

const std::vector<std::string>& Packets() {
  static const std::vector<std::string> packets = PacketBytes(kPackets);
  return packets;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : bytes) hex += {kDigits[b >> 4], kDigits[b & 15]};
  return hex;
}

// The packets, one in hex on each line, into a file of the folder; the
// program's command: a launch over "Pipes" takes no more than a few hundred
// bytes of it.
std::string PacketFile(const qvtest::TempDir& dir) {
  const std::string path = dir.file("packets");
  std::ofstream out(path);
  for (const std::string& packet : Packets()) out << Hex(packet) << "\n";
  return path;
}

std::string PeerCommand(const char* script, const std::string& packets, const std::string& report) {
  return "python3 " + kPeer + " " + script + " " + packets + " " + report;
}

// "ok" once the program has checked all it was to check, else what it found.
std::string PeerVerdict(const std::string& report) {
  std::ifstream in(report);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text.empty() ? "the program left no verdict" : text;
}

std::string Error(RVEnvironment* environment, QVLink* link) {
  return std::to_string(RVError(link)) + " (" + RVErrorString(environment, RVError(link)) + ")";
}

// Packet from, and each one after it to the last; "" or what went wrong.
std::string ReadPackets(RVEnvironment* environment, QVLink* link, int from, int to) {
  for (int i = from; i < to; ++i) {
    const int kind = RVNextPacket(link);
    int value = -1;
    if (kind != RV_RETURN_PACKET || RVGetInteger32(link, &value) == 0 || value != i) {
      return "packet " + std::to_string(i) + ": kind " + std::to_string(kind) + ", value " + std::to_string(value) +
             ", error " + Error(environment, link);
    }
    RVNewPacket(link);
  }
  return "";
}

bool PutPacket(QVLink* link, int value) {
  return RVPutFunction(link, "ReturnPacket", 1) == 1 && RVPutInteger32(link, value) == 1 && RVEndPacket(link) == 1 &&
         RVFlush(link) == 1;
}

// Runs the host on several threads at once, round after round, under the
// case's deadline; reports what went wrong.
template <typename Host>
void RunHostsWithin(const std::string& what, Host&& host) {
  std::vector<std::string> failures;
  {
    qvtest::Watchdog watchdog(kCaseDeadline, what);
    failures = qvlaunch::RunHostsAtOnce(kHostsAtOnce, kRounds, host);
  }
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
}

// ---- a program that wrote and went ----

struct Going {
  const char* name;
  const char* script;     // null: what gone-before-connect writes, copied out by a program of its own
  bool beforeTheConnect;  // the host connects once the program has gone
};

const Going kGoings[] = {
    {"BeforeTheConnect", "gone-before-connect", true},
    {"AfterTheFirstPacket", "gone-after-first", false},
    // Ended within a millisecond or two of its launch, however fast python
    // starts: a Pipes launch must take it for a program that started.
    {"AtTheLaunch", nullptr, true},
};

// What gone-before-connect writes over "Pipes", kept in a file of the folder;
// "" when the program failed.
std::string PipesStreamFile(const qvtest::TempDir& dir, const std::string& packets) {
  const std::string path = dir.file("stream");
  const std::string command =
      PeerCommand("gone-before-connect", packets, "-") + " -linkprotocol Pipes < /dev/null > " + path;
  return std::system(command.c_str()) == 0 ? path : "";
}

// The launch of the going program.
std::string GoingCommand(const Going& going, const qvtest::TempDir& dir, const std::string& packets) {
  if (going.script != nullptr) return PeerCommand(going.script, packets, "-");
  const std::string stream = PipesStreamFile(dir, packets);
  return stream.empty() ? "" : "/bin/sh -c 'exec cat " + stream + "'";
}

struct GoingCase {
  const char* device;
  const Going* going;
};

std::string GoingName(const testing::TestParamInfo<GoingCase>& info) {
  return std::string(info.param.device) + "_" + info.param.going->name;
}

// The host reads the first packet, and once the program has gone puts and
// flushes until a flush fails (over "TCP" the first send after the
// program's end may still go): that flush answers 11, and the host then
// reads every other packet and the end. "" or what went wrong.
std::string ReadAfterTheProgramWent(RVEnvironment* environment, const Launched& launched, const Going& going) {
  QVLink* link = launched.link;
  // A program that started fast enough may have ended, and been reaped by
  // the library, before the launch looked for it: none was found then.
  const auto gone = [&] {
    return launched.program == 0 || qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline);
  };
  if (going.beforeTheConnect && !gone()) return "the program did not go";
  if (RVConnect(link) != 1) return "RVConnect failed: " + Error(environment, link);
  if (std::string failure = ReadPackets(environment, link, 0, 1); !failure.empty()) return failure;
  if (!gone()) return "the program did not go";
  int flushes = 0;
  if (!qvtest::WaitUntil([&] { return ++flushes, !PutPacket(link, -1); }, kEndDeadline)) return "every flush went";
  if (RVError(link) != kPeerClosed) return "flush " + std::to_string(flushes) + ": " + Error(environment, link);
  if (std::string failure = ReadPackets(environment, link, 1, kPackets); !failure.empty()) return failure;
  const int after = RVNextPacket(link);
  if (after != 0 || RVError(link) != kPeerClosed) {
    return "after the last packet: kind " + std::to_string(after) + ", error " + Error(environment, link);
  }
  return "";
}

class ProgramThatWroteAndWent : public testing::TestWithParam<GoingCase> {};

TEST_P(ProgramThatWroteAndWent, EveryPacketIsReadAfterTheWriteThatFoundItGone) {
  ASSERT_EQ(Packets().size(), static_cast<size_t>(kPackets)) << "the library made no packets";
  const Device& device = DeviceNamed(GetParam().device);
  const Going& going = *GetParam().going;
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string packets = PacketFile(dir);
    const std::string command = GoingCommand(going, dir, packets);
    ASSERT_FALSE(command.empty()) << "the program's stream was not made";
    std::mutex opening;
    RunHostsWithin(std::string(GetParam().device) + "_" + going.name, [&]() -> std::string {
      Launched launched;
      {
        std::lock_guard<std::mutex> hold(opening);
        launched = Launch(environment, device, command);
      }
      if (launched.link == nullptr) return "the open failed with " + std::to_string(launched.error);
      std::string failure = ReadAfterTheProgramWent(environment, launched, going);
      RVClose(launched.link);
      if (!AwaitReaped(launched.program)) failure += " (the program was left unreaped)";
      return failure;
    });
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, ProgramThatWroteAndWent,
                         testing::Values(GoingCase{"Pipes", &kGoings[0]}, GoingCase{"Pipes", &kGoings[1]},
                                         GoingCase{"Pipes", &kGoings[2]}, GoingCase{"TCP", &kGoings[0]},
                                         GoingCase{"TCP", &kGoings[1]}),
                         GoingName);

// A host that keeps SIGCHLD blocked on every thread (one that takes its
// signals with sigwait on a thread of its own, say) never runs the library's
// reap at a child's end: a program that went before its link's close is
// reaped by the close.
TEST(ProgramThatWentBeforeTheClose, IsReapedByTheCloseWhereNoChildEndSignalIsTaken) {
  sigset_t childEnds;
  sigset_t before;
  sigemptyset(&childEnds);
  sigaddset(&childEnds, SIGCHLD);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &childEnds, &before), 0);
  ASSERT_EQ(Packets().size(), static_cast<size_t>(kPackets)) << "the library made no packets";
  const Going& going = kGoings[1];
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  {
    const qvtest::TempDir dir;
    const Launched launched = Launch(environment, DeviceNamed("Pipes"), GoingCommand(going, dir, PacketFile(dir)));
    ASSERT_NE(launched.link, nullptr) << "the open failed with " << launched.error;
    EXPECT_EQ(ReadAfterTheProgramWent(environment, launched, going), "");
    RVClose(launched.link);
    EXPECT_TRUE(AwaitReaped(launched.program)) << "process " << launched.program << " was left unreaped";
  }
  RVDeinitialize(environment);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// ---- messages as urgent data during a transfer ----

// The messages the hosts' links heard: the handler runs in signal context.
std::atomic<int> gHeard{0};

void CountMessage(void*, int message, int) {
  if (message == kMessageCode) gHeard.fetch_add(1);
}

struct Handling {
  const char* name;
  bool libraryTakesMessages;  // else no handler ever reads the urgent bytes
};

const Handling kHandlings[] = {{"MessagesTaken", true}, {"MessagesLeftUnread", false}};

class UrgentMessagesDuringATransfer : public testing::TestWithParam<const Handling*> {};

// The host takes each packet and puts one back, while the program sends its
// packets with messages among them; then the host closes. The program
// checks that the host's packets all came, and that every window of its own
// was acknowledged.
TEST_P(UrgentMessagesDuringATransfer, EveryPacketGoesBothWays) {
  ASSERT_EQ(Packets().size(), static_cast<size_t>(kPackets)) << "the library made no packets";
  const Handling& handling = *GetParam();
  OnHostOf(DeviceNamed("TCP"), [&] {
    RVEnvironment* environment = nullptr;
    if (handling.libraryTakesMessages) {
      environment = RVInitialize(nullptr);
    } else {
      // Nobody reads the urgent bytes: the signals that would bring the
      // dispatch are left to the program, which ignores them.
      signal(SIGIO, SIG_IGN);
      signal(SIGURG, SIG_IGN);
      RVEnvironmentParameters* parameters = RVNewParameters(46, 25);
      ASSERT_NE(parameters, nullptr);
      RVDoNotHandleSignalParameter(parameters, SIGIO);
      RVDoNotHandleSignalParameter(parameters, SIGURG);
      environment = RVBegin(parameters);
      RVReleaseParameters(parameters);
    }
    ASSERT_NE(environment, nullptr);
    const qvtest::TempDir dir;
    const std::string packets = PacketFile(dir);
    std::mutex opening;
    std::atomic<int> hosts{0};
    gHeard = 0;
    RunHostsWithin(handling.name, [&]() -> std::string {
      const std::string report = dir.file("verdict" + std::to_string(hosts++));
      Launched launched;
      {
        std::lock_guard<std::mutex> hold(opening);
        launched = Launch(environment, DeviceNamed("TCP"), PeerCommand("urgent-bulk", packets, report));
      }
      if (launched.link == nullptr) return "the open failed with " + std::to_string(launched.error);
      QVLink* link = launched.link;
      RVSetMessageHandler(link, &CountMessage);
      std::string failure;
      if (RVConnect(link) != 1) failure = "RVConnect failed: " + Error(environment, link);
      for (int i = 0; failure.empty() && i < kPackets; ++i) {
        failure = ReadPackets(environment, link, i, i + 1);
        if (failure.empty() && !PutPacket(link, i)) {
          failure = "packet " + std::to_string(i) + " back: " + Error(environment, link);
        }
      }
      RVClose(link);
      if (!qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline)) {
        failure += " (the program did not end)";
      } else if (const std::string verdict = PeerVerdict(report); verdict != "ok") {
        failure += " (the program: " + verdict + ")";
      }
      if (!AwaitReaped(launched.program)) failure += " (the program was left unreaped)";
      return failure;
    });
    // Urgent data holds one byte at a time: one that the dispatch has not
    // taken when the next comes is lost, however far apart the program
    // sends them. So only that messages reach the handlers is asked.
    if (handling.libraryTakesMessages) {
      EXPECT_GT(gHeard.load(), 0) << "no message was heard";
    }
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Tcp, UrgentMessagesDuringATransfer, testing::ValuesIn({&kHandlings[0], &kHandlings[1]}),
                         [](const testing::TestParamInfo<const Handling*>& row) { return row.param->name; });

}  // namespace
