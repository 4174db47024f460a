// A wait for the peer's shutdown of a TCP connection on 127.0.0.1: what the
// peer sends does not end it, however long it waits unread; the peer's
// half-close, close or reset does.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>

#include "tests/device/qvtcpipraw.h"
#include "utilities/platform/qvpoll.h"

namespace {

using qvtcpiptest::Fd;
using Quorvane::platform::QVDescriptorWait;
using Quorvane::platform::WaitForDescriptors;

constexpr short kPeerShutdown = 4;
// Long enough for a wrong answer to show; a right one comes at once.
constexpr long kLookMicroseconds = 50000;
// Only a wait that never ends meets this.
constexpr long kDeadlineMicroseconds = 10000000;

struct Case {
  const char* name;
  std::function<void(Fd& peer)> act;
  bool ends;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void Send(Fd& peer) { ASSERT_EQ(::send(peer.get(), "bytes", 5, 0), 5); }

const Case kCases[] = {
    {"BytesDoNotEndIt", Send, false},
    {"HalfCloseEndsIt", [](Fd& peer) { ::shutdown(peer.get(), SHUT_WR); }, true},
    {"CloseBehindBytesEndsIt",
     [](Fd& peer) {
       Send(peer);
       peer.reset();
     },
     true},
    {"ResetEndsIt",
     [](Fd& peer) {
       const linger abort{1, 0};
       ::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
       peer.reset();
     },
     true},
};

class PeerShutdownWait : public testing::TestWithParam<Case> {};

TEST_P(PeerShutdownWait, EndsOnTheShutdownAlone) {
  unsigned short port = 0;
  Fd listening = qvtcpiptest::ListenLoopback(&port);
  ASSERT_GE(listening.get(), 0);
  Fd peer = qvtcpiptest::ConnectLoopback(port);
  ASSERT_GE(peer.get(), 0);
  Fd watched(::accept(listening.get(), nullptr, nullptr));
  ASSERT_GE(watched.get(), 0);

  QVDescriptorWait wait{watched.get(), kPeerShutdown, false, 0};
  EXPECT_EQ(WaitForDescriptors(&wait, 1, 0), 0) << "the wait ended before the peer did anything";
  GetParam().act(peer);
  const int ready = WaitForDescriptors(&wait, 1, GetParam().ends ? kDeadlineMicroseconds : kLookMicroseconds);
  if (GetParam().ends) {
    EXPECT_EQ(ready, 1);
    EXPECT_EQ(wait.found, kPeerShutdown);
  } else {
    EXPECT_EQ(ready, 0) << "found " << wait.found;
  }
  EXPECT_FALSE(ready > 0 && wait.readable) << "readability was watched";
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerShutdownWait, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

}  // namespace
