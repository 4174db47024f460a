// Calls that the link's yield function stopped, on every device, with a
// second program (or, for "IntraProcess", a thread) at the other end:
// - a get called again after RVClearError gives the whole value exactly
//   once: the peer sends packets of large byte strings, strings, symbols,
//   integer lists, arrays or numbers of a known pattern, and the host, whose
//   yield function stops every call or every third one, clears each stop and
//   calls the same get again until it answers; every value is checked whole;
// - a flush called again sends its packet exactly once: the peer reads
//   slowly and checks every packet;
// - a put stopped after it placed part of its token keeps its stop:
//   RVClearError cannot clear it, and nothing more is sent.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"
#include "support/qvconnectorchild.h"
#include "support/qvprivatenetwork.h"
#include "support/qvtest.h"
#include "tests/device/qvyieldpattern.h"

namespace {

namespace pattern = qvyieldpattern;

// Before the library starts any thread: the "TCP" listener binds the
// any-address, which only a private namespace keeps off this machine's.
const bool kPrivateNetwork = qvtest::EnterPrivateNetwork();

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr long kNothingArrives = 25;
constexpr long kYieldTerminated = 52;

std::string Same(const std::string& name) { return name; }
const qvtest::ListenerKind kIntraProcess = {"IntraProcess", "-linkprotocol IntraProcess -linkmode listen", false,
                                            true, "-linkprotocol IntraProcess -linkmode connect", &Same, false};

std::atomic<long> gCalls{0};
std::atomic<int> gStopEvery{1};
std::chrono::steady_clock::time_point gGiveUpAt;

// Set, only the waits of flushes are stopped (the flush rows: a put stopped
// halfway keeps its stop, which another row shows).
std::atomic<bool> gOnlyFlushes{false};
std::atomic<bool> gInFlush{false};
int StopSome(void*, QVYieldParams*) {
  if (gOnlyFlushes && !gInFlush) return 0;
  return ++gCalls % gStopEvery.load() == 0 ? 1 : 0;
}
int UntilGiveUp(void*, QVYieldParams*) { return std::chrono::steady_clock::now() >= gGiveUpAt ? 1 : 0; }

struct Row {
  const qvtest::ListenerKind* device;
  const char* kind;
  int stopEvery;
};

std::string NameOf(const Row& row) {
  return std::string(row.device->name) + "_" + row.kind + "_Every" + std::to_string(row.stopEvery);
}
void PrintTo(const Row& row, std::ostream* out) { *out << NameOf(row); }

// The host's end: each get is called again after a stop until it answers.
class Host {
 public:
  explicit Host(QVLink* link) : link_(link) {}
  long stops() const { return stops_; }
  const std::string& fault() const { return fault_; }

  bool Call(const char* what, const std::function<int()>& get) {
    for (;;) {
      if (get() != 0) return true;
      const long error = RVError(link_);
      if ((error != kNothingArrives && error != kYieldTerminated) || std::chrono::steady_clock::now() > gGiveUpAt) {
        return Fault(std::string(what) + ": error " + std::to_string(error) + " after " + std::to_string(stops_) +
                     " stops");
      }
      ++stops_;
      if (RVClearError(link_) == 0) return Fault(std::string(what) + ": a stop could not be cleared");
    }
  }

  bool Fault(const std::string& text) {
    if (fault_.empty()) fault_ = text;
    return false;
  }

  // One packet's value, checked whole.
  bool CheckValue(const std::string& kind, int i) {
    const std::string at = " of packet " + std::to_string(i);
    if (kind == "bytes") {
      const unsigned char* text = nullptr;
      int length = 0;
      if (!Call("RVGetByteString", [&] { return RVGetByteString(link_, &text, &length, 0); })) return false;
      std::string wrong;
      if (length != pattern::kTextBytes) wrong = "length " + std::to_string(length);
      for (int j = 0; wrong.empty() && j < length; ++j) {
        if (text[j] != pattern::ByteOf(i, static_cast<size_t>(j))) wrong = "byte " + std::to_string(j);
      }
      RVReleaseByteString(link_, text);
      return wrong.empty() || Fault("byte string" + at + ": " + wrong);
    }
    if (kind == "string" || kind == "symbol") {
      const bool symbol = kind == "symbol";
      const char* text = nullptr;
      if (!Call(symbol ? "RVGetSymbol" : "RVGetString",
                [&] { return symbol ? RVGetSymbol(link_, &text) : RVGetString(link_, &text); })) {
        return false;
      }
      const bool same = std::string(text) == pattern::LettersOf(i, symbol ? pattern::kSymbolBytes : pattern::kTextBytes);
      const size_t length = std::string(text).size();
      if (symbol) RVReleaseSymbol(link_, text);
      else RVReleaseString(link_, text);
      return same || Fault(kind + at + " differs (length " + std::to_string(length) + ")");
    }
    if (kind == "list") {
      int* data = nullptr;
      int length = 0;
      if (!Call("RVGetInteger32List", [&] { return RVGetInteger32List(link_, &data, &length); })) return false;
      std::string wrong;
      if (length != pattern::kListLength) wrong = "length " + std::to_string(length);
      for (int j = 0; wrong.empty() && j < length; ++j) {
        if (data[j] != pattern::IntegerOf(i, static_cast<size_t>(j))) wrong = "element " + std::to_string(j);
      }
      RVReleaseInteger32List(link_, data, length);
      return wrong.empty() || Fault("list" + at + ": " + wrong);
    }
    if (kind == "array") {
      int* data = nullptr;
      int* dimensions = nullptr;
      char** heads = nullptr;
      int depth = 0;
      if (!Call("RVGetInteger32Array",
                [&] { return RVGetInteger32Array(link_, &data, &dimensions, &heads, &depth); })) {
        return false;
      }
      std::string wrong;
      if (depth != 2 || dimensions[0] != pattern::kArrayRows || dimensions[1] != pattern::kArrayColumns) {
        wrong = "shape";
      }
      for (int j = 0; wrong.empty() && j < pattern::kArrayRows * pattern::kArrayColumns; ++j) {
        if (data[j] != pattern::IntegerOf(i, static_cast<size_t>(j))) wrong = "element " + std::to_string(j);
      }
      RVReleaseInteger32Array(link_, data, dimensions, heads, depth);
      return wrong.empty() || Fault("array" + at + ": " + wrong);
    }
    if (kind == "arraysteps") return CheckArrayInSteps(i, at);
    const char* head = nullptr;
    int count = 0;
    if (!Call("RVGetFunction", [&] { return RVGetFunction(link_, &head, &count); })) return false;
    const bool headRight = std::string(head) == "f" && count == 2 * pattern::kNumbers;
    RVReleaseSymbol(link_, head);
    if (!headRight) return Fault("numbers" + at + ": head or count");
    for (int j = 0; j < pattern::kNumbers; ++j) {
      long integer = 0;
      double real = 0;
      if (!Call("RVGetInteger64", [&] { return RVGetInteger64(link_, &integer); }) ||
          !Call("RVGetReal64", [&] { return RVGetReal64(link_, &real); })) {
        return false;
      }
      if (integer != pattern::IntegerOf(i, static_cast<size_t>(j)) || real != pattern::RealOf(i, static_cast<size_t>(j))) {
        return Fault("numbers" + at + ": pair " + std::to_string(j));
      }
    }
    return true;
  }

 private:
  // The array read through a meter, kStep leaves a call: a stopped call
  // leaves the meter where it was, and the same call reads the same leaves.
  bool CheckArrayInSteps(int i, const std::string& at) {
    constexpr int kStep = 1000;
    qvmeter* meter = nullptr;
    long depth = 0;
    int leaf = 0;
    if (!Call("RVGetArrayTypeWithDepthAndLeafType",
              [&] { return RVGetArrayTypeWithDepthAndLeafType(link_, nullptr, &meter, &depth, &leaf); })) {
      return false;
    }
    std::vector<int> data(pattern::kArrayRows * pattern::kArrayColumns);
    bool read = depth == 2;
    for (size_t got = 0; read && got < data.size(); got += kStep) {
      read = Call("RVGetInteger32ArrayData", [&] { return RVGetInteger32ArrayData(link_, meter, data.data() + got, kStep); });
    }
    RVReleaseGetArrayState(link_, nullptr, meter);
    if (!read) return Fault("array in steps" + at + ": depth " + std::to_string(depth));
    for (size_t j = 0; j < data.size(); ++j) {
      if (data[j] != pattern::IntegerOf(i, j)) return Fault("array in steps" + at + ": element " + std::to_string(j));
    }
    return true;
  }

  QVLink* link_;
  long stops_ = 0;
  std::string fault_;
};

// The peer in a thread of this process, for "IntraProcess".
std::string PeerInThread(RVEnvironment* environment, const std::string& words, const std::string& mode) {
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) return "the peer's open: error " + std::to_string(error);
  std::string outcome;
  if (RVSetYieldFunction(link, &UntilGiveUp) != 1 || RVConnect(link) != 1) {
    outcome = "the peer's connect: error " + std::to_string(RVError(link));
  } else {
    outcome = pattern::RunPeer(link, mode);
  }
  RVClose(link);
  return outcome;
}

// A connected link whose peer runs one mode (qvyieldpattern::RunPeer); the
// host's yield function is the caller's to set.
class Session {
 public:
  Session(const qvtest::ListenerKind& device, const std::string& mode) {
    gGiveUpAt = std::chrono::steady_clock::now() + kDeadline;
    gate_ = qvtest::PrivateRoot() + "/gate" + std::to_string(getpid());
    setenv("QV_YIELD_GATE", gate_.c_str(), 1);
    environment_ = RVInitialize(nullptr);
    if (environment_ == nullptr) {
      failure_ = "no environment";
      return;
    }
    const std::string program = std::string(QV_YIELD_SENDER_CHILD) + " " + mode;
    std::string open = device.listen;
    if (device.launches) open += " -linkname '" + program + "'";
    if (device.named) open += " -linkname qvstop" + std::to_string(getpid());
    int error = 0;
    link_ = RVOpenString(environment_, open.c_str(), &error);
    if (link_ == nullptr) {
      failure_ = open + ": error " + std::to_string(error);
      return;
    }
    if (!device.launches) {
      const char* name = RVName(link_);
      const std::string words =
          std::string(device.connect) + " -linkname " + device.connectTo(name != nullptr ? name : "");
      if (&device == &kIntraProcess) {
        peer_ = std::thread([this, words, mode] { threadOutcome_ = PeerInThread(environment_, words, mode); });
      } else {
        child_ = qvtest::StartShellProgram("exec " + program + " " + words);
        if (child_ <= 0) {
          failure_ = "the peer did not start";
          return;
        }
      }
    }
    if (RVSetYieldFunction(link_, &UntilGiveUp) != 1 || RVConnect(link_) != 1) {
      failure_ = "connect: error " + std::to_string(RVError(link_));
    }
  }

  ~Session() {
    OpenGate();
    if (link_ != nullptr) RVClose(link_);
    if (peer_.joinable()) peer_.join();
    if (child_ > 0) qvtest::KillAndAwaitEnd(child_, true);
    if (environment_ != nullptr) RVDeinitialize(environment_);
    std::remove(gate_.c_str());
  }

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  QVLink* link() const { return link_; }
  const std::string& failure() const { return failure_; }

  void OpenGate() {
    if (FILE* gate = std::fopen(gate_.c_str(), "w")) std::fclose(gate);
  }

  // Sends the answer the peer waits for (with a yield function that lets
  // the link wait), reads on to the link's end and closes; then the peer's
  // outcome: empty when its part went right. A flush waits for the device's
  // next window after handing the packet on, and may meet the peer's close
  // there (11).
  std::string Finish() {
    std::string outcome;
    if (RVSetYieldFunction(link_, &UntilGiveUp) != 1) outcome = "the yield function could not be set back";
    const bool answered = RVPutFunction(link_, "ReturnPacket", 1) != 0 && RVPutInteger32(link_, 0) != 0 &&
                          RVEndPacket(link_) != 0 && RVFlush(link_) != 0;
    if (!answered && RVError(link_) != RV_ERR_PEER_CLOSED) outcome = "the answer: error " + std::to_string(RVError(link_));
    for (int packets = 0; packets < 10 && RVNextPacket(link_) != 0; ++packets) {
    }
    RVClose(link_);
    link_ = nullptr;
    if (peer_.joinable()) {
      peer_.join();
      return outcome.empty() ? threadOutcome_ : outcome;
    }
    if (child_ > 0) {
      int status = -1;
      if (!qvtest::WaitUntil([&] { return waitpid(child_, &status, WNOHANG) == child_; }, kDeadline)) {
        return "the peer did not end";
      }
      child_ = 0;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the peer's status " + std::to_string(status);
    }
    return outcome;
  }

 private:
  RVEnvironment* environment_ = nullptr;
  QVLink* link_ = nullptr;
  std::string failure_;
  std::string gate_;
  pid_t child_ = 0;
  std::thread peer_;
  std::string threadOutcome_;
};

bool SkipWithoutPrivateNetwork(const qvtest::ListenerKind& device) { return device.anyAddress && !kPrivateNetwork; }

class GetStoppedByYield : public testing::TestWithParam<Row> {};

TEST_P(GetStoppedByYield, CalledAgainAfterRVClearErrorGivesTheWholeValueOnce) {
  const Row& row = GetParam();
  if (SkipWithoutPrivateNetwork(*row.device)) GTEST_SKIP() << qvtest::PrivateNetworkRefusal();
  Session session(*row.device, row.kind);
  QVLink* link = session.link();
  ASSERT_EQ(session.failure(), "");
  gCalls = 0;
  gStopEvery = row.stopEvery;
  ASSERT_EQ(RVSetYieldFunction(link, &StopSome), 1);
  Host host(link);
  for (int i = 0; i < pattern::kPackets; ++i) {
    int packet = 0;
    if (!host.Call("RVNextPacket", [&] { return packet = RVNextPacket(link); })) break;
    if (packet != RV_RETURN_PACKET) {
      host.Fault("packet " + std::to_string(i) + " is of kind " + std::to_string(packet));
      break;
    }
    if (!host.CheckValue(row.kind, i)) break;
  }
  int last = 0;
  if (host.fault().empty() && host.Call("RVNextPacket", [&] { return RVNextPacket(link); })) {
    host.Call("RVGetInteger32", [&] { return RVGetInteger32(link, &last); });
  }
  EXPECT_EQ(host.fault(), "");
  EXPECT_EQ(last, pattern::kLast);
  EXPECT_GT(host.stops(), 0) << "no get was stopped: the test saw nothing";
  EXPECT_EQ(RVError(link), 0);
  EXPECT_EQ(session.Finish(), "");
}

struct DeviceRow {
  const qvtest::ListenerKind* device;
  int stopEvery;
};
void PrintTo(const DeviceRow& row, std::ostream* out) { *out << row.device->name << "_Every" << row.stopEvery; }

class FlushStoppedByYield : public testing::TestWithParam<DeviceRow> {};

// Only the flushes' waits are stopped; the reader takes the packets slowly,
// so they meet a full device.
TEST_P(FlushStoppedByYield, CalledAgainAfterRVClearErrorSendsThePacketOnce) {
  const DeviceRow& row = GetParam();
  if (SkipWithoutPrivateNetwork(*row.device)) GTEST_SKIP() << qvtest::PrivateNetworkRefusal();
  Session session(*row.device, "flushcheck");
  QVLink* link = session.link();
  ASSERT_EQ(session.failure(), "");
  gCalls = 0;
  gStopEvery = row.stopEvery;
  gOnlyFlushes = true;
  ASSERT_EQ(RVSetYieldFunction(link, &StopSome), 1);
  Host host(link);
  for (int i = 0; i <= pattern::kFlushPackets && host.fault().empty(); ++i) {
    const std::string bytes = pattern::FlushBytesOf(i);
    const bool put = i < pattern::kFlushPackets
                         ? RVPutFunction(link, "ReturnPacket", 1) != 0 &&
                               RVPutByteString(link, reinterpret_cast<const unsigned char*>(bytes.data()),
                                               pattern::kFlushBytes) != 0 &&
                               RVEndPacket(link) != 0
                         : RVPutFunction(link, "ReturnPacket", 1) != 0 && RVPutInteger32(link, pattern::kLast) != 0 &&
                               RVEndPacket(link) != 0;
    if (!put) host.Fault("the puts of packet " + std::to_string(i) + ": error " + std::to_string(RVError(link)));
    gInFlush = true;
    if (put) host.Call("RVFlush", [&] { return RVFlush(link); });
    gInFlush = false;
  }
  gOnlyFlushes = false;
  EXPECT_EQ(host.fault(), "");
  EXPECT_GT(host.stops(), 0) << "no flush was stopped: the test saw nothing";
  EXPECT_EQ(session.Finish(), "");
}

class PutStoppedHalfway : public testing::TestWithParam<DeviceRow> {};

// The peer reads nothing: a put larger than everything the device holds
// waits for room inside its token, and every wait is stopped.
TEST_P(PutStoppedHalfway, KeepsItsStopAndSendsNothingMore) {
  const DeviceRow& row = GetParam();
  if (SkipWithoutPrivateNetwork(*row.device)) GTEST_SKIP() << qvtest::PrivateNetworkRefusal();
  Session session(*row.device, "idle");
  QVLink* link = session.link();
  ASSERT_EQ(session.failure(), "");
  gCalls = 0;
  gStopEvery = 1;
  ASSERT_EQ(RVSetYieldFunction(link, &StopSome), 1);
  const std::string bytes(64 << 20, 'q');
  ASSERT_EQ(RVPutFunction(link, "ReturnPacket", 1), 1);
  EXPECT_EQ(RVPutByteString(link, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<long>(bytes.size())), 0);
  const long stop = RVError(link);
  EXPECT_TRUE(stop == kNothingArrives || stop == kYieldTerminated) << "error " << stop;
  EXPECT_EQ(RVClearError(link), 0);
  EXPECT_EQ(RVError(link), stop);
  EXPECT_EQ(RVPutInteger32(link, 1), 0);
  EXPECT_EQ(RVFlush(link), 0);
  EXPECT_EQ(RVError(link), stop);
  session.OpenGate();
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  std::vector<const qvtest::ListenerKind*> devices;
  for (const qvtest::ListenerKind& kind : qvtest::kListenerKinds) devices.push_back(&kind);
  devices.push_back(&kIntraProcess);
  for (const qvtest::ListenerKind* device : devices) {
    for (const char* kind : {"bytes", "string", "symbol", "list", "array", "arraysteps", "numbers"}) {
      for (int every : {1, 3}) rows.push_back({device, kind, every});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Devices, GetStoppedByYield, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& row) { return NameOf(row.param); });

// Only devices whose writes wait for room: "TCPIP" and "IntraProcess" take
// every write at once, so their yield functions never stop one. A
// "SharedMemory" flush waits only when the ring is full just as it commits,
// which a put before it mostly meets first: its flush stops are shown where
// the device answers them (the bridge's write tests).
std::vector<DeviceRow> DeviceRows(std::vector<const char*> names, std::vector<int> patterns) {
  std::vector<DeviceRow> rows;
  for (const char* name : names) {
    for (int every : patterns) rows.push_back({&qvtest::ListenerKindNamed(name), every});
  }
  return rows;
}

std::string DeviceRowName(const testing::TestParamInfo<DeviceRow>& row) {
  return std::string(row.param.device->name) + "_Every" + std::to_string(row.param.stopEvery);
}

INSTANTIATE_TEST_SUITE_P(Devices, FlushStoppedByYield, testing::ValuesIn(DeviceRows({"Pipes", "TCP"}, {1, 3})),
                         DeviceRowName);
INSTANTIATE_TEST_SUITE_P(Devices, PutStoppedHalfway,
                         testing::ValuesIn(DeviceRows({"SharedMemory", "SharedMemoryLaunched", "Pipes", "TCP"}, {1})),
                         DeviceRowName);

}  // namespace
