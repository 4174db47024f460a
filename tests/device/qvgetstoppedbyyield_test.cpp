// A get that the link's yield function stopped, called again after
// RVClearError, gives the whole value exactly once: a second program (or,
// for "IntraProcess", a thread) sends packets of large byte strings,
// strings, symbols, integer lists, arrays or numbers of a known pattern,
// and the host, whose yield function stops every call or every third one,
// clears each stop and calls the same get again until it answers. Every
// value is checked whole; a short, shifted or repeated part fails.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

int StopSome(void*, QVYieldParams*) { return ++gCalls % gStopEvery.load() == 0 ? 1 : 0; }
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
  QVLink* link_;
  long stops_ = 0;
  std::string fault_;
};

// The sender in a thread of this process, for "IntraProcess".
std::string SendInThread(RVEnvironment* environment, const std::string& words, const std::string& kind) {
  int error = 0;
  QVLink* link = RVOpenString(environment, words.c_str(), &error);
  if (link == nullptr) return "the sender's open: error " + std::to_string(error);
  std::string outcome;
  if (RVSetYieldFunction(link, &UntilGiveUp) != 1 || RVConnect(link) != 1) {
    outcome = "the sender's connect: error " + std::to_string(RVError(link));
  } else if (pattern::SendAll(link, kind) != 0) {
    outcome = "the sender's puts: error " + std::to_string(RVError(link));
  } else if (RVNextPacket(link) == 0) {
    outcome = "the host's answer: error " + std::to_string(RVError(link));
  }
  RVClose(link);
  return outcome;
}

class GetStoppedByYield : public testing::TestWithParam<Row> {};

TEST_P(GetStoppedByYield, CalledAgainAfterRVClearErrorGivesTheWholeValueOnce) {
  const Row& row = GetParam();
  const qvtest::ListenerKind& device = *row.device;
  if (device.anyAddress && !kPrivateNetwork) {
    GTEST_SKIP() << "no private network namespace (" << qvtest::PrivateNetworkRefusal()
                 << "): the listener would bind this machine's interfaces";
  }
  gGiveUpAt = std::chrono::steady_clock::now() + kDeadline;
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  const std::string program = std::string(QV_YIELD_SENDER_CHILD) + " " + row.kind;
  std::string open = device.listen;
  if (device.launches) open += " -linkname '" + program + "'";
  if (device.named) open += " -linkname qvgetstop" + std::to_string(getpid());
  int error = 0;
  QVLink* link = RVOpenString(environment, open.c_str(), &error);
  ASSERT_NE(link, nullptr) << open << ": error " << error;
  pid_t child = 0;
  std::thread sender;
  std::string threadOutcome;
  if (!device.launches) {
    const char* name = RVName(link);
    const std::string words = std::string(device.connect) + " -linkname " + device.connectTo(name != nullptr ? name : "");
    if (&device == &kIntraProcess) {
      sender = std::thread([&, words] { threadOutcome = SendInThread(environment, words, row.kind); });
    } else {
      child = qvtest::StartShellProgram("exec " + program + " " + words);
      ASSERT_GT(child, 0);
    }
  }
  ASSERT_EQ(RVSetYieldFunction(link, &UntilGiveUp), 1);
  ASSERT_EQ(RVConnect(link), 1) << "error " << RVError(link);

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
  // The answer; the sender closes once it has come, and then the link ends.
  // A flush waits for the device's next window after handing the packet on,
  // and may meet the sender's close there (11).
  ASSERT_EQ(RVSetYieldFunction(link, &UntilGiveUp), 1);
  const bool answered = RVPutFunction(link, "ReturnPacket", 1) != 0 && RVPutInteger32(link, 0) != 0 &&
                        RVEndPacket(link) != 0 && RVFlush(link) != 0;
  EXPECT_TRUE(answered || RVError(link) == RV_ERR_PEER_CLOSED) << "error " << RVError(link);
  for (int packets = 0; packets < 10 && RVNextPacket(link) != 0; ++packets) {
  }
  RVClose(link);
  if (sender.joinable()) sender.join();
  EXPECT_EQ(threadOutcome, "");
  if (child > 0) {
    int status = -1;
    EXPECT_TRUE(qvtest::WaitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, kDeadline));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the sender's status " << status;
  }
  RVDeinitialize(environment);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  std::vector<const qvtest::ListenerKind*> devices;
  for (const qvtest::ListenerKind& kind : qvtest::kListenerKinds) devices.push_back(&kind);
  devices.push_back(&kIntraProcess);
  for (const qvtest::ListenerKind* device : devices) {
    for (const char* kind : {"bytes", "string", "symbol", "list", "array", "numbers"}) {
      for (int every : {1, 3}) rows.push_back({device, kind, every});
    }
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Devices, GetStoppedByYield, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& row) { return NameOf(row.param); });

}  // namespace
