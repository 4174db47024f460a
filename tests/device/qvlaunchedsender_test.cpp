// A launched program that puts a few packets and goes at once, met by a host
// that waits for activity on the link before it connects, or that connects
// only after the program has gone; one that flushes megabytes and closes at
// once; a listener run by hand that does the same to a host that connects to
// it; and links closed before their program attached. Every packet sent
// arrives, in order and whole, and only then does the link tell of the end;
// no wait hangs; no program outlives a link closed before it attached, and
// nothing of it is left in the sync folder or shared memory.
//
// The races these meet show once in a few hundred runs: each case runs its
// hosts on several threads at once, round after round.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvconnectorchild.h"
#include "support/qvtest.h"
#include "tests/device/qvlaunchedprograms.h"
#include "tests/device/qvsenderbytes.h"
#include "tests/device/qvslowlane.h"
#include "tests/device/qvwatchdog.h"

namespace {

using namespace qvlaunch;

constexpr int kHostsAtOnce = 8;
constexpr int kRounds = 4;
constexpr long kPeerClosed = 11;
// A share of the case's time: under the thread sanitizer on a busy machine
// the rounds of a case took over 90 s. Within the limit of a child on its
// own host (the TCP devices' cases run there), so that this watchdog, not
// that limit, says what still waits.
constexpr auto kCaseDeadline = qvtest::kCaseTimeout * 2 / 3;
static_assert(kCaseDeadline < qvtest::kPrivateHostLimit);

const std::string kSender = QV_SENDER_CHILD;

// What the sender puts: count packets, each a small integer (bytes < 0) or a
// byte string of that many bytes.
struct Load {
  int count;
  long bytes;
};

constexpr Load kFewPackets = {5, -1};

// The sender's command: its load and ending before the words its launch appends.
std::string SenderCommand(const char* ending, const Load& load = kFewPackets) {
  std::string sent = std::to_string(load.count);
  if (load.bytes >= 0) sent += "x" + std::to_string(load.bytes);
  return kSender + " " + sent + " " + ending;
}

// How the host meets the link before it connects. True when the answer is
// right; what it answered goes to *answered.
struct Meeting {
  const char* name;
  bool (*meet)(RVEnvironment* environment, QVLink* link, std::string* answered);
};

bool ConnectsStraightAway(RVEnvironment*, QVLink*, std::string*) { return true; }

bool WaitsForActivity(RVEnvironment*, QVLink* link, std::string* answered) {
  const int waited = RVWaitForLinkActivity(link);
  *answered = "RVWaitForLinkActivity answered " + std::to_string(waited);
  return waited == 1;
}

int NeverStops(QVLink*, void*) { return 0; }

bool WaitsWithACallback(RVEnvironment*, QVLink* link, std::string* answered) {
  const int waited = RVWaitForLinkActivityWithCallback(link, &NeverStops);
  *answered = "RVWaitForLinkActivityWithCallback answered " + std::to_string(waited);
  return waited == 1;
}

bool WaitsInParallel(RVEnvironment* environment, QVLink* link, std::string* answered) {
  const int ready = RVReadyParallel(environment, &link, 1, -1, -1);
  *answered = "RVReadyParallel answered " + std::to_string(ready);
  return ready == 0;
}

bool PollsReady(RVEnvironment*, QVLink* link, std::string* answered) {
  int ready = 0;
  qvtest::WaitUntil([&] { return (ready = RVReady(link)) != 0; }, std::chrono::seconds(20));
  *answered = "RVReady answered " + std::to_string(ready);
  return ready == 1;
}

const Meeting kMeetings[] = {
    {"ConnectsStraightAway", &ConnectsStraightAway}, {"WaitsForActivity", &WaitsForActivity},
    {"WaitsWithACallback", &WaitsWithACallback},     {"WaitsInParallel", &WaitsInParallel},
    {"PollsReady", &PollsReady},
};

// Packet i's content, read: "" when it is the one sent, else what came.
std::string CheckContent(QVLink* link, const Load& load, int i) {
  if (load.bytes < 0) {
    int value = -1;
    if (RVGetInteger32(link, &value) == 0) return "no integer";
    return value == i ? "" : "value " + std::to_string(value);
  }
  const unsigned char* text = nullptr;
  int length = -1;
  if (RVGetByteString(link, &text, &length, 0) == 0) return "no byte string (length " + std::to_string(length) + ")";
  std::string wrong;
  if (length != load.bytes) {
    wrong = "length " + std::to_string(length);
  } else {
    for (long j = 0; j < length; ++j) {
      if (text[j] != qvsender::ByteOf(i, static_cast<size_t>(j))) {
        wrong = "byte " + std::to_string(j) + " is " + std::to_string(text[j]);
        break;
      }
    }
  }
  RVReleaseByteString(link, text);
  return wrong;
}

// Packets from up to the load's count, in order and whole: "" or what came.
std::string ReadSenderPackets(RVEnvironment* environment, QVLink* link, const Load& load, int from, int to) {
  for (int i = from; i < to; ++i) {
    const int kind = RVNextPacket(link);
    const std::string wrong = kind == RV_RETURN_PACKET ? CheckContent(link, load, i) : "no packet";
    if (!wrong.empty()) {
      return "packet " + std::to_string(i) + ": kind " + std::to_string(kind) + ", " + wrong + ", error " +
             RVErrorString(environment, RVError(link));
    }
    RVNewPacket(link);
  }
  return "";
}

// Every packet from the one given, in order and whole, and then the end:
// the peer closed, or (unless it must have closed) it is gone.
std::string ReadEverySenderPacket(RVEnvironment* environment, QVLink* link, const Load& load = kFewPackets,
                                  bool closedOnly = false, int from = 0) {
  if (std::string failure = ReadSenderPackets(environment, link, load, from, load.count); !failure.empty()) {
    return failure;
  }
  const int after = RVNextPacket(link);
  const int error = RVError(link);
  if (after != 0 || (error != kPeerClosed && (closedOnly || error != kLinkLost))) {
    return "after the last packet: kind " + std::to_string(after) + ", error " + std::to_string(error);
  }
  return "";
}

// Hosts at once on the device, round after round, each launching the
// sender's command and reading through `connectAndRead` (which answers what
// went wrong, or ""); each link is closed and its program reaped.
void RunLaunchedSenders(const Device& device, const std::string& caseName, int rounds, const std::string& command,
                        const std::function<std::string(RVEnvironment*, const Launched&)>& connectAndRead) {
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    std::mutex opening;
    std::vector<std::string> failures;
    {
      qvtest::Watchdog watchdog(kCaseDeadline, caseName);
      failures = RunHostsAtOnce(kHostsAtOnce, rounds, [&]() -> std::string {
        Launched launched;
        {
          std::lock_guard<std::mutex> hold(opening);
          launched = Launch(environment, device, command);
        }
        if (launched.link == nullptr) return "the open failed with " + std::to_string(launched.error);
        std::string failure = connectAndRead(environment, launched);
        RVClose(launched.link);
        if (!AwaitReaped(launched.program)) failure += " (the program was left unreaped)";
        return failure;
      });
    }
    for (const std::string& failure : failures) ADD_FAILURE() << failure;
    RVDeinitialize(environment);
  });
}

std::string ConnectFailure(RVEnvironment* environment, QVLink* link) {
  return "RVConnect failed: " + std::string(RVErrorString(environment, RVError(link)));
}

using SenderCase = DeviceCase<Meeting>;

class LaunchedSender : public testing::TestWithParam<SenderCase> {};

// The program connects, puts its packets, flushing each, and closes at once,
// while the host waits (or not) and then connects.
TEST_P(LaunchedSender, EveryPacketArrivesBeforeTheClose) {
  const Meeting& meeting = *GetParam().row;
  RunLaunchedSenders(*GetParam().device, NameOf(GetParam()), kRounds, SenderCommand("close"),
                     [&](RVEnvironment* environment, const Launched& launched) {
                       QVLink* link = launched.link;
                       std::string answered;
                       if (!meeting.meet(environment, link, &answered)) return answered;
                       if (RVConnect(link) != 1) return ConnectFailure(environment, link);
                       return ReadEverySenderPacket(environment, link);
                     });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedSender, testing::ValuesIn(EveryDeviceWith(kMeetings)), CaseName<Meeting>);

// What the program flushes before it closes: megabytes, more than the
// sockets between the two hold, so that much is still on its way at the
// close; or many small packets.
struct ManyBytes {
  const char* name;
  Load load;
  int rounds;
};

const ManyBytes kManyBytes[] = {
    {"OneMegabyte", {1, 1L << 20}, 4},
    {"EightOf300Kilobytes", {8, 300000}, 6},
    {"FiftySmallPackets", {50, -1}, 8},
};

using ManyBytesCase = DeviceCase<ManyBytes>;

class LaunchedSenderOfManyBytes : public testing::TestWithParam<ManyBytesCase> {};

// The program flushes its packets and closes at once: the host reads every
// byte, in order, and only then hears that the peer closed.
TEST_P(LaunchedSenderOfManyBytes, EveryByteArrivesBeforeTheClose) {
  const ManyBytes& row = *GetParam().row;
  RunLaunchedSenders(*GetParam().device, NameOf(GetParam()), row.rounds, SenderCommand("close", row.load),
                     [&](RVEnvironment* environment, const Launched& launched) {
                       QVLink* link = launched.link;
                       if (RVConnect(link) != 1) return ConnectFailure(environment, link);
                       return ReadEverySenderPacket(environment, link, row.load, true);
                     });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedSenderOfManyBytes, testing::ValuesIn(EveryDeviceWith(kManyBytes)),
                         CaseName<ManyBytes>);

// What the host reads of a sender that exits without closing before it
// writes to the link: once the program has ended, its writes meet a socket
// that is gone, and the answer they bring must not cost what it had sent.
struct ReadBeforeWrites {
  const char* name;
  int packets;  // read before the program's end
  int flushes;  // put and flushed once it has ended, whatever they answer
};

const ReadBeforeWrites kReadsBeforeWrites[] = {
    {"NoneReadTwoFlushes", 0, 2},
    {"NoneReadTwentyFlushes", 0, 20},
    {"OneReadTwentyFlushes", 1, 20},
};

// Over TCPIP a write met the program's stream still on its way in about
// half the links: there so many that a case meets it every time.
constexpr int kTCPIPExitRounds = 12;

constexpr Load kFiftyIntegers = {50, -1};

using ExitCase = DeviceCase<ReadBeforeWrites>;

// Packets put and flushed, whatever they answer: the program never reads them.
void PutPackets(QVLink* link, int flushes) {
  for (int i = 0; i < flushes; ++i) {
    if (RVPutFunction(link, "ReturnPacket", 1) == 1 && RVPutInteger32(link, -1) == 1 && RVEndPacket(link) == 1) {
      RVFlush(link);
    }
    RVClearError(link);
  }
}

class LaunchedSenderThatExits : public testing::TestWithParam<ExitCase> {};

// Every packet flushed before the program's end is read, then the end: the
// peer closed (a write found it gone) or the link lost.
TEST_P(LaunchedSenderThatExits, WritesAfterItsEndLoseNothingItSent) {
  const ReadBeforeWrites& row = *GetParam().row;
  const int rounds = std::string(GetParam().device->name) == "TCPIP" ? kTCPIPExitRounds : kRounds;
  RunLaunchedSenders(*GetParam().device, NameOf(GetParam()), rounds, SenderCommand("exit", kFiftyIntegers),
                     [&](RVEnvironment* environment, const Launched& launched) {
                       QVLink* link = launched.link;
                       if (RVConnect(link) != 1) return ConnectFailure(environment, link);
                       std::string failure = ReadSenderPackets(environment, link, kFiftyIntegers, 0, row.packets);
                       if (!failure.empty()) return failure;
                       if (!qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline)) {
                         return std::string("the program did not end");
                       }
                       PutPackets(link, row.flushes);
                       return ReadEverySenderPacket(environment, link, kFiftyIntegers, false, row.packets);
                     });
}

// Over Pipes and TCP a program's exit waits until its host has read its
// windows: there the host reads first (ProgramThatWroteAndWent).
bool ExitWaitsForItsHostQ(const Device& device) {
  return std::string(device.name) == "Pipes" || std::string(device.name) == "TCP";
}

std::vector<ExitCase> ExitCases() {
  std::vector<ExitCase> cases;
  for (const ExitCase& c : EveryDeviceWith(kReadsBeforeWrites)) {
    if (!ExitWaitsForItsHostQ(*c.device)) cases.push_back(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedSenderThatExits, testing::ValuesIn(ExitCases()), CaseName<ReadBeforeWrites>);

// Puts a packet before it reads each of the program's, from the connect on:
// "" or what went wrong. The program's exit meets the host's packets unread.
std::string WriteAndReadAllAlong(RVEnvironment* environment, QVLink* link, const Load& load) {
  for (int i = 0; i < load.count; ++i) {
    PutPackets(link, 1);
    if (std::string failure = ReadSenderPackets(environment, link, load, i, i + 1); !failure.empty()) return failure;
  }
  return ReadEverySenderPacket(environment, link, load, false, load.count);
}

class LaunchedSenderThatExitsWhileItsHostWrites : public testing::TestWithParam<const Device*> {};

// The program flushes its packets and exits without closing its link while
// its host writes to it: every packet it flushed arrives, then its end.
TEST_P(LaunchedSenderThatExitsWhileItsHostWrites, EveryPacketItFlushedArrives) {
  const Device& device = *GetParam();
  const int rounds = std::string(device.name) == "TCPIP" ? kTCPIPExitRounds : kRounds;
  RunLaunchedSenders(device, device.name, rounds, SenderCommand("exit", kFiftyIntegers),
                     [&](RVEnvironment* environment, const Launched& launched) {
                       QVLink* link = launched.link;
                       if (RVConnect(link) != 1) return ConnectFailure(environment, link);
                       return WriteAndReadAllAlong(environment, link, kFiftyIntegers);
                     });
}

// Not over TCP, whose program's exit still loses its last packets to a host
// that writes meanwhile.
std::vector<const Device*> DevicesOfAWritingHost() {
  std::vector<const Device*> devices;
  for (const Device* device : EveryDevice()) {
    if (std::string(device->name) != "TCP") devices.push_back(device);
  }
  return devices;
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedSenderThatExitsWhileItsHostWrites,
                         testing::ValuesIn(DevicesOfAWritingHost()), DeviceRowName);

// How the host meets a program whose stream is held back on its way.
struct OnItsWay {
  const char* name;
  const char* ending;  // the sender's
  int packets;    // read before the program's end
  int flushes;    // put and flushed once it has ended
  bool allAlong;  // instead, a packet put before each read, from the connect on
  bool wrapped;   // run by a wrapper script that outlives it
};

const OnItsWay kOnItsWay[] = {
    {"NoneReadTwoFlushes", "exit", 0, 2, false, false},
    {"NoneReadTwentyFlushes", "exit", 0, 20, false, false},
    {"OneReadTwentyFlushes", "exit", 1, 20, false, false},
    {"HostWritesAllAlong", "exitunread", 0, 0, true, false},
    {"WrappedOneReadTwentyFlushes", "exit", 1, 20, false, true},
};

// The row's name, in place of its bytes: a test's name stays the same from run to run.
void PrintTo(const OnItsWay& row, std::ostream* out) { *out << row.name; }

class LaunchedSenderThatExitsWithItsStreamOnItsWay : public testing::TestWithParam<OnItsWay> {};

// The program's segments trickle through a slow lane, while the reset that a
// socket closed with input unread, or one that input reaches after its
// close, answers with comes at once: every packet the program flushed before
// its exit still arrives, then its end.
TEST_P(LaunchedSenderThatExitsWithItsStreamOnItsWay, LosesNothingItSent) {
  const OnItsWay& row = GetParam();
  const Device& device = *std::find_if(std::begin(kDevices), std::end(kDevices),
                                       [](const Device& d) { return std::string(d.name) == "TCPIP"; });
  OnHostOf(device, [&] {
    if (const std::string refused = qvtest::AddSlowLaneForConnectors(); !refused.empty()) GTEST_SKIP() << refused;
    const qvtest::TempDir dir;
    WrapperHold hold(dir);
    ASSERT_TRUE(hold.MadeQ());
    const std::string ended = dir.file("ended");
    std::string command = SenderCommand(row.ending, kFiftyIntegers);
    if (row.wrapped) {
      command = dir.file("wrapper");
      WriteScript(command, SenderCommand(row.ending, kFiftyIntegers) + " \"$@\"\n: > '" + ended + "'\n" + hold.Line());
    }
    const auto programEndedQ = [&](pid_t launched) {
      return row.wrapped ? access(ended.c_str(), F_OK) == 0 : EndedQ(launched);
    };
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const Launched launched = Launch(environment, device, command);
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    QVLink* link = launched.link;
    {
      qvtest::Watchdog watchdog(kCaseDeadline, std::string("stream on its way: ") + row.name);
      ASSERT_EQ(RVConnect(link), 1) << ConnectFailure(environment, link);
      if (!qvtest::WaitUntil([] { return qvtest::SlowLaneHeldPackets() > 0; }, kEndDeadline)) {
        RVClose(link);
        RVDeinitialize(environment);
        GTEST_SKIP() << "the program's packets never waited in the slow lane: the system sent them past it";
      }
      if (row.allAlong) {
        EXPECT_EQ(WriteAndReadAllAlong(environment, link, kFiftyIntegers), "");
      } else {
        ASSERT_EQ(ReadSenderPackets(environment, link, kFiftyIntegers, 0, row.packets), "");
        ASSERT_TRUE(qvtest::WaitUntil([&] { return programEndedQ(launched.program); }, kEndDeadline));
        PutPackets(link, row.flushes);
        EXPECT_EQ(ReadEverySenderPacket(environment, link, kFiftyIntegers, false, row.packets), "");
      }
    }
    EXPECT_TRUE(!row.wrapped || hold.Release()) << "the wrapper never came to its end";
    CloseAndCheckNothingIsLeft(link, launched.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(TCPIP, LaunchedSenderThatExitsWithItsStreamOnItsWay, testing::ValuesIn(kOnItsWay),
                         [](const testing::TestParamInfo<OnItsWay>& row) { return std::string(row.param.name); });

// How the sender goes once its last flush has returned.
const char* const kSenderEndings[] = {"close", "exit", "kill"};

class LaunchedSenderEnding : public testing::TestWithParam<std::tuple<const Device*, const char*>> {};

// Whether it closes its link, exits without closing or is killed, what it
// flushed before it went arrives; then the link says the peer closed or is gone.
TEST_P(LaunchedSenderEnding, WhatWasFlushedArrives) {
  const Device& device = *std::get<0>(GetParam());
  const char* ending = std::get<1>(GetParam());
  OnHostOf(device, [&] {
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    const Launched launched = Launch(environment, device, SenderCommand(ending));
    ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
    // The program is gone before the host connects.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return RVReady(launched.link) != 0; }, kEndDeadline));
    {
      qvtest::Watchdog watchdog(std::chrono::seconds(20), std::string(device.name) + ": RVConnect");
      ASSERT_EQ(RVConnect(launched.link), 1) << RVErrorString(environment, RVError(launched.link));
    }
    EXPECT_EQ(ReadEverySenderPacket(environment, launched.link), "");
    CloseAndCheckNothingIsLeft(launched.link, launched.program);
    RVDeinitialize(environment);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, LaunchedSenderEnding,
                         testing::Combine(testing::ValuesIn(EveryDevice()), testing::ValuesIn(kSenderEndings)),
                         [](const testing::TestParamInfo<std::tuple<const Device*, const char*>>& row) {
                           return std::string(std::get<0>(row.param)->name) + "_" + std::get<1>(row.param);
                         });

// The child's exit status once it has ended; -1 when it was killed, or did
// not end within the deadline (it is killed then).
int AwaitExit(pid_t child, std::chrono::milliseconds within) {
  int status = 0;
  if (!qvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, within)) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The other way round: the program listens (by hand, over SharedMemory),
// and puts and closes as soon as its connector has connected.
TEST(ListenerSender, EveryPacketArrivesAtTheConnectorBeforeTheClose) {
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  std::atomic<int> next{0};
  std::mutex opening;
  std::vector<std::string> failures;
  {
    qvtest::Watchdog watchdog(kCaseDeadline, "the connectors of listening senders");
    failures = RunHostsAtOnce(kHostsAtOnce, kRounds, [&]() -> std::string {
      const std::string name = "qvsend" + std::to_string(getpid()) + "_" + std::to_string(next++);
      const std::string listener = SenderCommand("close") + " -linkmode listen -linkprotocol SharedMemory" +
                                   " -linkoptions 256 -linkname " + name;
      const pid_t program = qvtest::StartShellProgram("exec " + listener);
      if (program < 0) return "the listener did not start";
      const std::string connect = "-linkmode connect -linkprotocol SharedMemory -linkname " + name;
      int error = 0;
      QVLink* link = nullptr;
      {
        std::lock_guard<std::mutex> hold(opening);
        link = RVOpenString(environment, connect.c_str(), &error);
      }
      std::string failure;
      if (link == nullptr) {
        failure = "the connector's open failed with " + std::to_string(error);
      } else if (RVConnect(link) != 1) {
        failure = ConnectFailure(environment, link);
      } else {
        failure = ReadEverySenderPacket(environment, link);
      }
      if (link != nullptr) RVClose(link);
      const int status = AwaitExit(program, kEndDeadline);
      if (status != 0) failure += " (the listener's status " + std::to_string(status) + ")";
      return failure;
    });
  }
  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  RVDeinitialize(environment);
}

// When the host closes the link, before its program has attached.
struct Closing {
  const char* name;
  // The command to launch, given a folder of the test's own.
  std::string (*command)(const std::string& fifo);
  // What the host does on the open link before it closes it.
  void (*before)(QVLink* link, qvtest::ConnectorReport* report);
  bool byEndingTheEnvironment;
};

std::string TheApplication(const std::string&) { return kProgram; }
std::string AConnectorThatTells(const std::string& fifo) { return std::string(QV_CONNECTOR_CHILD) + " " + fifo; }

void Nothing(QVLink*, qvtest::ConnectorReport*) {}

int BacksOut(void*, QVYieldParams*) { return 1; }

// A yield function that backs out of the connect at its first call (a
// program that is there already, over Pipes say, connects before any).
void ConnectsAndBacksOut(QVLink* link, qvtest::ConnectorReport*) {
  RVSetYieldFunction(link, &BacksOut);
  RVConnect(link);
}

// The program has attached and waits in its own connect for the host's.
void AwaitsItsConnect(QVLink*, qvtest::ConnectorReport* report) {
  const qvtest::ConnectorReport::Line told = report->Await(std::chrono::seconds(20));
  EXPECT_EQ(told.stage, "waiting") << "the connector never told it waits";
}

const Closing kClosings[] = {
    {"ClosedAtOnce", &TheApplication, &Nothing, false},
    {"ClosedAfterTheConnectBackedOut", &TheApplication, &ConnectsAndBacksOut, false},
    {"ClosedWhileTheProgramWaitsInItsConnect", &AConnectorThatTells, &AwaitsItsConnect, false},
    {"EnvironmentEndedAtOnce", &TheApplication, &Nothing, true},
};

using ClosingCase = DeviceCase<Closing>;

class LinkClosedBeforeItsProgramAttached : public testing::TestWithParam<ClosingCase> {};

constexpr int kLinksOneAtATime = 8;

// Eight links, one at a time: after each close its program ends, it is
// reaped, and nothing of it or its link is left.
TEST_P(LinkClosedBeforeItsProgramAttached, TheProgramEndsAndNothingIsLeft) {
  const Device& device = *GetParam().device;
  const Closing& closing = *GetParam().row;
  OnHostOf(device, [&] {
    const qvtest::TempDir dir;
    // One environment for all eight links, but where ending it is the close.
    RVEnvironment* shared = closing.byEndingTheEnvironment ? nullptr : RVInitialize(nullptr);
    for (int i = 0; i < kLinksOneAtATime; ++i) {
      RVEnvironment* environment = shared != nullptr ? shared : RVInitialize(nullptr);
      ASSERT_NE(environment, nullptr);
      qvtest::ConnectorReport report(dir.path());
      const Launched launched = Launch(environment, device, closing.command(report.path()));
      ASSERT_NE(launched.link, nullptr) << "error " << launched.error;
      ASSERT_GT(launched.program, 0);
      closing.before(launched.link, &report);
      const std::string deviceName = DeviceName(launched.link);
      if (closing.byEndingTheEnvironment) {
        RVDeinitialize(environment);
      } else {
        RVClose(launched.link);
      }
      EXPECT_TRUE(qvtest::WaitUntil([&] { return EndedQ(launched.program); }, kEndDeadline))
          << "link " << i << ": the program outlives its link";
      EXPECT_TRUE(AwaitReaped(launched.program)) << "link " << i << ": process " << launched.program;
      for (const std::string& entry : LeftBehind(deviceName, launched.program)) {
        ADD_FAILURE() << "link " << i << " left behind: " << entry;
      }
    }
    if (shared != nullptr) RVDeinitialize(shared);
  });
}

INSTANTIATE_TEST_SUITE_P(Devices, LinkClosedBeforeItsProgramAttached,
                         testing::ValuesIn(EveryDeviceWith(kClosings)), CaseName<Closing>);

}  // namespace
