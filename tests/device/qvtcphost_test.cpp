// The TCP device where names matter, each case on a host of its own (network,
// host name and hosts file made by the test): the world's host text and
// address, the rule that keeps only peers from the world's address, and peer
// host texts cut to their field; and lookups on many threads at once.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/qvtcprecord.h"
#include "network/qvipaddress.h"
#include "tests/device/qvprivatehost.h"
#include "tests/device/qvtcptest.h"

namespace {

using namespace Quorvane;
using qvtest::Device;
using qvtest::HostText;
using qvtest::RawSocket;
using qvtest::TcpCall;

constexpr unsigned long kListen = 2;
constexpr unsigned long kConnect = 4;
constexpr unsigned long kLocallyVisible = 1;

// The world's address as the world works it out.
uint64_t WorldAddress() {
  tcp::socket_globals* globals = tcp::socket_init(&qvtest::TcpAllocate, &qvtest::TcpRelease);
  if (globals == nullptr) return ~0ull;
  tcp::lazy_init(globals);
  const uint64_t address = globals->address;
  qvtest::TcpRelease(globals);
  return address;
}

struct HostCase {
  const char* label;
  qvtest::PrivateHost host;
  std::string text;  // the world's host text
  uint64_t address;  // the world's address
};

void PrintTo(const HostCase& c, std::ostream* out) { *out << c.label; }

class TcpWorldHost : public testing::TestWithParam<HostCase> {};

TEST_P(TcpWorldHost, HostTextAndAddressNameTheDevices) {
  const HostCase& c = GetParam();
  QV_ON_PRIVATE_HOST(c.host, [&] {
    EXPECT_EQ(WorldAddress(), c.address);
    qvtest::TcpWorld world;
    long error = 0;
    Device listener(world.Make("TCP", kListen, "", "", 0, &error));
    ASSERT_NE(listener.handle, nullptr) << error;
    EXPECT_EQ(HostText(listener.handle), c.text);
    EXPECT_EQ(listener.Name(), std::to_string(listener.Port()) + "@" + c.text);
    // Without a host part or a location the peer is this machine.
    Device connector(world.Make("TCP", kConnect, "5000", "", 0, &error));
    ASSERT_NE(connector.handle, nullptr) << error;
    EXPECT_EQ(connector.Name(), "5000@" + c.text);
  });
}

const std::string kLongName = std::string(120, 'n') + ".example";
const char* const kLoopbackNames = "127.0.0.1 localhost.localdomain localhost qvhost\n";

INSTANTIATE_TEST_SUITE_P(
    Hosts, TcpWorldHost,
    testing::Values(
        HostCase{"official_name", {"qvhost", "127.0.0.1 localhost\n127.0.1.1 qvhost.example qvhost\n", ""},
                 "qvhost.example", 0x7F000101},
        HostCase{"name_without_entry", {"qvlone", "127.0.0.1 localhost\n", ""}, "qvlone", 0},
        // An official name beyond the field leaves the host name.
        HostCase{"official_name_too_long", {"qvhost", "127.0.1.1 " + kLongName + " qvhost\n", ""}, "qvhost",
                 0x7F000101},
        // A loopback name gives way to an interface's address: with only
        // loopback up, the loopback address.
        HostCase{"loopback_name_only_loopback_up", {"qvhost", kLoopbackNames, ""}, "127.0.0.1", 0x7F000001},
        HostCase{"loopback_name_interface_up", {"qvhost", kLoopbackNames, "10.9.8.7"}, "10.9.8.7", 0x7F000001}),
    [](const testing::TestParamInfo<HostCase>& row) { return std::string(row.param.label); });

TEST(TcpListen, LocallyVisibleClosesOtherAddressesAndKeepsWaiting) {
  // The machine's name maps to 127.0.1.1, not to the address the client
  // reaches the listener at.
  const qvtest::PrivateHost host{"qvhost", "127.0.0.1 localhost\n127.0.1.1 qvhost\n127.0.0.3 qvneighbour\n", ""};
  QV_ON_PRIVATE_HOST(host, [] {
    qvtest::WaitingListener listener;
    ASSERT_NO_FATAL_FAILURE(listener.Start(kLocallyVisible));
    // No name at all, a name of another address, and the loopback name.
    for (const char* stranger : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
      SCOPED_TRACE(stranger);
      RawSocket outsider;
      ASSERT_NO_FATAL_FAILURE(listener.ConnectFrom(stranger, &outsider));
      EXPECT_TRUE(outsider.SeesEnd());
      EXPECT_TRUE(listener.StillWaiting());
    }
    RawSocket local;
    ASSERT_NO_FATAL_FAILURE(listener.ConnectFrom("127.0.1.1", &local));
    listener.ExpectConnected(&local, 0x7F000101);
  });
}

TEST(TcpListen, PeerHostTextIsCutToItsField) {
  const std::string name = std::string(200, 'p') + ".example";
  const qvtest::PrivateHost host{"qvhost", "127.0.0.1 localhost qvhost\n127.0.0.7 " + name + "\n", ""};
  QV_ON_PRIVATE_HOST(host, [&] {
    char field[tcp::kHostTextSize + 8];
    std::memset(field, 'x', sizeof field);
    bool matched = false;
    ASSERT_TRUE(tcp::LookUpAddress(0x7F000007, field, tcp::kHostTextSize, 0x7F000007, &matched));
    EXPECT_TRUE(matched);
    EXPECT_EQ(std::string(field), name.substr(0, tcp::kHostTextSize - 1));
    EXPECT_EQ(std::string(field + tcp::kHostTextSize, 8), std::string(8, 'x'));
    // A listener takes such a peer, and answers its address and port.
    qvtest::WaitingListener listener;
    ASSERT_NO_FATAL_FAILURE(listener.Start(0));
    RawSocket peer;
    ASSERT_NO_FATAL_FAILURE(listener.ConnectFrom("127.0.0.7", &peer));
    listener.ExpectConnected(&peer, 0x7F000007);
  });
}

// Links that connect on several threads look up their peers at once: each
// lookup answers as one alone does. (The thread sanitizer reports the C
// library's own resolver state, which each thread's first lookup adds to
// behind a lock the sanitizer does not see; the ThreadSanitizer stage
// suppresses that report, .ci/tsan.supp; tests/device/qvtcpiplookups_test.cpp
// shows that no lookup waits for another.)
TEST(TcpLookUps, OnManyThreadsAtOnceAnswerAsOneAlone) {
  const qvtest::PrivateHost host{"qvhost", "127.0.0.1 localhost\n127.0.0.7 peer.example\n", ""};
  QV_ON_PRIVATE_HOST(host, [&] {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::future<std::string>> outcomes;
    for (int t = 0; t < kThreads; ++t) {
      outcomes.push_back(std::async(std::launch::async, [] {
        for (int round = 0; round < kRounds; ++round) {
          char name[tcp::kHostTextSize];
          bool matched = false;
          uint64_t address = 0;
          if (!tcp::LookUpAddress(0x7F000007, name, tcp::kHostTextSize, 0x7F000007, &matched) ||
              std::string(name) != "peer.example" || !matched) {
            return "127.0.0.7 named " + std::string(name);
          }
          if (!tcp::LookUpName("peer.example", &address, nullptr, 0) || address != 0x7F000007) {
            return "peer.example at " + std::to_string(address);
          }
          if (!CheckName("peer.example", QVIPV4)) return std::string("peer.example of another family");
        }
        return std::string();
      }));
    }
    for (std::future<std::string>& outcome : outcomes) EXPECT_EQ(outcome.get(), "");
  });
}

}  // namespace
