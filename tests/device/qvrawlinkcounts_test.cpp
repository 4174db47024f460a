// Counts and lengths from a peer that the caller's fields cannot hold. A raw
// peer in a second process (qvrawlink_peer.py) finishes the device preamble
// and the link handshake over "TCPIP" or "TCP" on 127.0.0.1, then declares a
// count or length past an int (or a dictionary code past 16 bits) in each
// token form and holds the connection open. Every get that meets such a
// number answers 0 with error 2 at once: a wrapped or clamped count would be
// a wrong one, and waiting for what was declared would wait for ever (the
// link's waits give up after a deadline, which would show as another error).
// Nothing the declaration sizes is allocated.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvane.h"
#include "support/qvprivatenetwork.h"
#include "support/qvtest.h"
#include "tests/api/qvtypedtest.h"
#include "tests/utilities/qvtestprocesses.h"

namespace {

// No DNS lookup of this machine's name leaves the test.
const bool kPrivateNetwork = qvtest::EnterPrivateNetwork();
const std::string kPeer = std::string(QV_SOURCE_DIR) + "/tests/device/qvrawlink_peer.py";

constexpr int64_t kPastInt = 9'999'999'999;  // wraps to 1,410,065,407 in 32 bits

// ---- the token bytes ----

std::string Long(int64_t n) { return std::to_string(n) + " "; }
std::string Function(int64_t count) { return "F" + Long(count); }
// A byte-encoded text atom with its count and a newline.
std::string Atom(char type, const std::string& text) {
  const std::string body = "B~" + Long(static_cast<int64_t>(text.size())) + text;
  return type + Long(static_cast<int64_t>(body.size())) + body + "\n";
}
std::string Symbol(const std::string& name) { return Atom('#', name); }
// An atom that declares far more characters than follow (three do): as
// escaped text ("A") with its count, or as bytes ("B") counted by its length.
std::string Declared(char type, char letter) {
  const std::string count = letter == 'A' ? Long(kPastInt - 20) : " ";
  return type + Long(kPastInt) + letter + "~" + count + "abc";
}
template <class T>
std::string Binary(unsigned char type, T value) {
  std::string bytes(1, static_cast<char>(type));
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  return bytes + "\n";
}
std::string Integer32(int32_t value) { return Binary(0xE4, value); }
// An array token: its leaf count, its heads block, one leaf.
std::string ArrayToken(int64_t dimension) {
  const std::string heads = Function(dimension) + Symbol("List") + ".";
  return "A" + Long(dimension) + "D" + Long(static_cast<int64_t>(heads.size())) + heads + "\n" + Integer32(1);
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char b : bytes) hex += {kDigits[b >> 4], kDigits[b & 15]};
  return hex;
}

// ---- the peer and the link ----

std::chrono::steady_clock::time_point& GiveUpAt() {
  static std::chrono::steady_clock::time_point at;
  return at;
}
int UntilGiveUp(void*, QVYieldParams*) { return std::chrono::steady_clock::now() >= GiveUpAt() ? 1 : 0; }

// The raw peer, listening; killed and reaped if the test leaves it running.
struct Peer {
  pid_t pid = -1;
  int port = 0;
  std::unique_ptr<qvtest::ChildKiller> killer;

  Peer(const std::string& device, const std::string& payload) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execlp("python3", "python3", kPeer.c_str(), device.c_str(), Hex(payload).c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    killer = std::make_unique<qvtest::ChildKiller>(pid);
    close(out[1]);
    std::string line;
    char c = 0;
    pollfd p{out[0], POLLIN, 0};
    while (line.size() < 16 && poll(&p, 1, 10000) == 1 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
    port = std::atoi(line.c_str());
    close(out[0]);
  }
  // The peer's exit status once the link has gone, or -1.
  int Status() {
    int status = -1;
    if (!qvtest::WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(20))) return -1;
    killer->release();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

struct Device {
  const char* name;   // the peer's argument
  const char* open;   // link options after the name
};

const Device kDevices[] = {
    {"tcpip", "-linkprotocol TCPIP -linkoptions QVUseNewTCPIPConnection"},
    {"tcp", "-linkprotocol TCP"},
};

struct Row {
  const char* what;
  std::string bytes;
  std::function<int(QVLink*)> get;  // the get's answer
};

std::vector<Row> Rows() {
  const std::string function = Function(kPastInt) + Symbol("f") + Integer32(1);
  return {
      {"function count, 7-bit get", function,
       [](QVLink* l) {
         const char* head = nullptr;
         int count = -1;
         const int answer = RVGetFunction(l, &head, &count);
         EXPECT_EQ(head, nullptr);
         return answer;
       }},
      {"function count, UTF-8 get", function,
       [](QVLink* l) {
         const unsigned char* head = nullptr;
         int length = 0, count = 0;
         const int answer = RVGetUTF8Function(l, &head, &length, &count);
         EXPECT_EQ(head, nullptr);
         return answer;
       }},
      {"function count, head test", function,
       [](QVLink* l) {
         int count = -1;
         const int answer = RVTestHead(l, "f", &count);
         EXPECT_EQ(count, -1) << "no wrapped count is reported";
         return answer;
       }},
      {"function count, token-level count", function,
       [](QVLink* l) {
         int count = 0;
         return RVGetNext(l) == RV_TOK_FUNCTION ? RVGetArgCount(l, &count) : -1;
       }},
      {"expressions owed", function,
       [](QVLink* l) {
         int owed = 0;
         return RVGetNext(l) == RV_TOK_FUNCTION ? RVExpressionsToGet(l, &owed) : -1;
       }},
      {"nested dimension, int-length list", Function(kPastInt) + Symbol("List") + Integer32(1),
       [](QVLink* l) {
         int* data = nullptr;
         int length = -1;
         const int answer = RVGetInteger32List(l, &data, &length);
         EXPECT_EQ(data, nullptr);
         return answer;
       }},
      {"array token dimension, int dimensions", ArrayToken(kPastInt),
       [](QVLink* l) {
         int* data = nullptr;
         int* dimensions = nullptr;
         char** heads = nullptr;
         int depth = 0;
         const int answer = RVGetInteger32Array(l, &data, &dimensions, &heads, &depth);
         EXPECT_EQ(data, nullptr);
         return answer;
       }},
      {"string characters, UTF-8 get", Declared('"', 'A'),
       [](QVLink* l) {
         const unsigned char* text = nullptr;
         int bytes = 0, characters = 0;
         const int answer = RVGetUTF8String(l, &text, &bytes, &characters);
         EXPECT_EQ(text, nullptr);
         return answer;
       }},
      {"string characters, byte get", Declared('"', 'B'),
       [](QVLink* l) {
         const unsigned char* text = nullptr;
         int length = 0;
         return RVGetByteString(l, &text, &length, '?');
       }},
      {"characters left, UCS-2 characters", Declared('"', 'A'),
       [](QVLink* l) {
         unsigned short buffer[64];
         int left = 0, got = 0;
         return RVGetUCS2Characters(l, &left, buffer, 64, &got);
       }},
      {"symbol characters, UCS-2 get", Declared('#', 'B'),
       [](QVLink* l) {
         const unsigned short* name = nullptr;
         int length = 0;
         return RVGetUCS2Symbol(l, &name, &length);
       }},
      {"head characters, UTF-16 function get", Function(1) + Declared('#', 'A'),
       [](QVLink* l) {
         const unsigned short* head = nullptr;
         int length = 0, count = 0;
         return RVGetUTF16Function(l, &head, &length, &count);
       }},
      {"token bytes, token-level count", Declared('"', 'B'),
       [](QVLink* l) {
         int count = 0;
         return RVGetNext(l) == RV_TOK_STRING ? RVRawBytesToGet(l, &count) : -1;
       }},
      {"dictionary code past 16 bits", "O" + Long(1) + Binary(0xE6, int64_t{1} << 40),
       [](QVLink* l) {
         const char* name = nullptr;
         return RVGetSymbol(l, &name);
       }},
  };
}

class RawLinkCounts : public ::testing::TestWithParam<Device> {};

TEST_P(RawLinkCounts, ANumberPastItsFieldIsRefusedAtOnce) {
  if (!kPrivateNetwork) GTEST_SKIP() << "no private network namespace: " << qvtest::PrivateNetworkRefusal();
  const Device& device = GetParam();
  RVEnvironmentParameters* parameters = RVNewParameters(0, 0);
  ASSERT_NE(parameters, nullptr);
  RVSetAllocParameter(parameters, &qvtest::LargestRequest::Allocate, &qvtest::LargestRequest::Free);
  RVEnvironment* environment = RVInitialize(parameters);
  ASSERT_NE(environment, nullptr);
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.what);
    Peer peer(device.name, row.bytes);
    ASSERT_GT(peer.port, 0);
    int error = 0;
    const std::string command = "-linkmode connect -linkname " + std::to_string(peer.port) + "@127.0.0.1 " + device.open;
    QVLink* link = RVOpenString(environment, command.c_str(), &error);
    ASSERT_NE(link, nullptr) << error;
    GiveUpAt() = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ASSERT_EQ(RVSetYieldFunction(link, &UntilGiveUp), 1);
    ASSERT_EQ(RVActivate(link), 1) << RVError(link);
    qvtest::LargestRequest::Reset();
    const int answer = row.get(link);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(RVError(link), 2) << RVErrorMessage(link);
    EXPECT_LT(qvtest::LargestRequest::Get(), uint64_t{1} << 20) << "a block sized by the declaration";
    RVClose(link);
    EXPECT_EQ(peer.Status(), 0) << "the peer saw the link deviate";
  }
  RVDeinitialize(environment);
  RVReleaseParameters(parameters);
}

INSTANTIATE_TEST_SUITE_P(Devices, RawLinkCounts, testing::ValuesIn(kDevices),
                         [](const testing::TestParamInfo<Device>& row) { return std::string(row.param.name); });

}  // namespace
