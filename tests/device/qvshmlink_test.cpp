// Two programs joined by a link opened with a name and a mode alone: the
// default device is the shared-memory one, and expressions larger than its
// ring, full of backslashes and zero bytes, go both ways intact.
#include <gtest/gtest.h>

#include "api/qvlink.h"
#include "quorvane.h"

#include <time.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "qvshmtest.h"

using namespace qvshmtest;

namespace {

constexpr int kReals = 20000;  // 160000 bytes on the wire
constexpr long kBytes = 150001;

std::string Bytes() {
  std::string bytes(static_cast<size_t>(kBytes), '\0');
  for (size_t i = 0; i < bytes.size(); i += 2) bytes[i] = '\x5C';
  bytes.back() = 'z';
  return bytes;
}

double RealAt(int i) { return i * 0.5 - 1e300 * (i % 2); }

// Every wait on a link of these tests ends by this time (one per process):
// the yield function asks the device to give up then.
std::chrono::steady_clock::time_point gGiveUpAt;
int UntilGiveUp(void*, QVYieldParams*) { return std::chrono::steady_clock::now() >= gGiveUpAt ? 1 : 0; }

// Opens and activates a link whose waits are bounded; null on failure.
QVLink* Open(RVEnvironment* environment, const std::string& command) {
  gGiveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int error = 0;
  QVLink* link = RVOpenString(environment, command.c_str(), &error);
  if (link != nullptr && (RVSetYieldFunction(link, &UntilGiveUp) == 0 || RVActivate(link) == 0)) {
    RVClose(link);
    return nullptr;
  }
  return link;
}

// A child's link: once the parent has started (stage 1), an environment and
// a link opened with command; null when either fails.
QVLink* OpenWhenAsked(const SharedMailbox& box, const std::string& command, RVEnvironment** environment) {
  *environment = nullptr;
  if (!Reaches(box, 1)) return nullptr;
  *environment = RVInitialize(nullptr);
  return *environment != nullptr ? Open(*environment, command) : nullptr;
}

// Lets the child leave (stage 2), expects it to end well, then closes.
void EndWithChild(const SharedMailbox& box, Child& child, QVLink* link, RVEnvironment* environment) {
  box->stage = 2;
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  RVClose(link);
  RVDeinitialize(environment);
}

// The connector program: sends Echo[bytes, {reals...}] and checks the answer.
int Connector(const SharedMailbox& box, const std::string& name) {
  if (!Reaches(box, 1)) return 10;
  RVEnvironment* environment = RVInitialize(nullptr);
  if (environment == nullptr) return 11;
  int answer = 0;
  if (QVLink* link = Open(environment, "-linkmode connect -linkname " + name)) {
    const std::string bytes = Bytes();
    bool ok = RVPutFunction(link, "Echo", 2) &&
              RVPutByteString(link, reinterpret_cast<const unsigned char*>(bytes.data()), kBytes) &&
              RVPutFunction(link, "List", kReals);
    for (int i = 0; i < kReals && ok; ++i) ok = RVPutReal64(link, RealAt(i));
    ok = ok && RVEndPacket(link) && RVFlush(link);
    const unsigned char* back = nullptr;
    int length = 0;
    ok = ok && RVGetByteString(link, &back, &length, 0) && length == kBytes &&
         std::string(reinterpret_cast<const char*>(back), static_cast<size_t>(length)) == bytes;
    if (back != nullptr) RVReleaseByteString(link, back);
    answer = ok ? 0 : 13;
    // Closed only once the other side has flushed: a close ends its link.
    if (!Reaches(box, 2)) answer = 14;
    RVClose(link);
  } else {
    answer = 12;
  }
  RVDeinitialize(environment);
  return answer;
}

TEST(SharedMemoryLinkByName, IsTheDefaultDeviceAndCarriesExpressionsLargerThanItsRing) {
  const std::string name = UniqueName("qvshmlink");
  SharedMailbox box;
  Child child([&] { return Connector(box, name); });
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  box->stage = 1;
  QVLink* link = Open(environment, "-linkmode listen -linkname " + name);
  ASSERT_NE(link, nullptr);
  EXPECT_STREQ(RVName(link), name.c_str());
  int count = 0;
  EXPECT_EQ(RVTestHead(link, "Echo", &count), 1);
  EXPECT_EQ(count, 2);
  const unsigned char* bytes = nullptr;
  int length = 0;
  ASSERT_EQ(RVGetByteString(link, &bytes, &length, 0), 1);
  const std::string got(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
  RVReleaseByteString(link, bytes);
  EXPECT_TRUE(got == Bytes());
  double* reals = nullptr;
  int realCount = 0;
  ASSERT_EQ(RVGetReal64List(link, &reals, &realCount), 1);
  ASSERT_EQ(realCount, kReals);
  int wrong = 0;
  for (int i = 0; i < kReals; ++i) wrong += reals[i] != RealAt(i);
  RVReleaseReal64List(link, reals, realCount);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(RVPutByteString(link, reinterpret_cast<const unsigned char*>(got.data()), length), 1);
  EXPECT_EQ(RVFlush(link), 1);
  box->stage = 2;
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  RVClose(link);
  RVDeinitialize(environment);
  EXPECT_FALSE(Exists(ShmPath(name)));
  EXPECT_EQ(EntriesWith(SyncDir(), name), std::vector<std::string>{});
}

// The connector's first look for its peer, from its yield function: the
// device then waits in its connect, the listener not made yet.
SharedMailbox* gConnectorBox = nullptr;
int SeenWaiting(void*, QVYieldParams*) {
  int none = 0;
  (*gConnectorBox)->stage.compare_exchange_strong(none, 1);
  return std::chrono::steady_clock::now() >= gGiveUpAt ? 1 : 0;
}

// A connector opened and connected through the public calls before any
// listener exists waits for it, and the link then carries data both ways.
TEST(SharedMemoryLinkByName, AConnectorThatComesFirstWaitsForTheListener) {
  const std::string name = UniqueName("qvshmfirst");
  SharedMailbox box;
  Child child([&] {
    gConnectorBox = &box;
    gGiveUpAt = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    RVEnvironment* environment = RVInitialize(nullptr);
    if (environment == nullptr) return 10;
    int error = 0;
    QVLink* link = RVOpenString(environment, ("-linkmode connect -linkname " + name).c_str(), &error);
    if (link == nullptr || RVSetYieldFunction(link, &SeenWaiting) == 0) return 11;
    int got = 0;
    const bool ok = RVActivate(link) == 1 && RVGetInteger(link, &got) == 1 && got == 41 &&
                    RVPutInteger(link, 42) == 1 && RVFlush(link) == 1;
    // Closed only once the listener has read the answer.
    const bool stayed = Reaches(box, 2);
    RVClose(link);
    RVDeinitialize(environment);
    return ok ? (stayed ? 0 : 13) : 12;
  });
  ASSERT_TRUE(Reaches(box, 1)) << "the connector never waited";
  ASSERT_TRUE(Exists(ShmPath(name))) << "the connector made the segment";
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  QVLink* link = Open(environment, "-linkmode listen -linkname " + name);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(RVPutInteger(link, 41), 1);
  EXPECT_EQ(RVFlush(link), 1);
  int got = 0;
  EXPECT_EQ(RVGetInteger(link, &got), 1) << RVError(link);
  EXPECT_EQ(got, 42);
  EndWithChild(box, child, link, environment);
}

// One side puts half a packet and is killed: the other side's get, waiting
// for the rest, fails within a second whichever end was killed, and once the
// survivor has closed and the next environment has swept, nothing of the
// link is left in the sync folder or among the shared-memory objects.
TEST(SharedMemoryLinkByName, AGetWaitingOnAKilledPeerFailsWithinASecond) {
  for (const bool parentListens : {true, false}) {
    SCOPED_TRACE(parentListens ? "the connector is killed" : "the listener is killed");
    const std::string name = UniqueName(parentListens ? "qvshmkillc" : "qvshmkilll");
    const std::string mine = std::string("-linkmode ") + (parentListens ? "listen" : "connect") + " -linkname " + name;
    const std::string theirs = std::string("-linkmode ") + (parentListens ? "connect" : "listen") + " -linkname " + name;
    SharedMailbox box;
    Child child([&] {
      RVEnvironment* environment = nullptr;
      QVLink* link = OpenWhenAsked(box, theirs, &environment);
      if (link == nullptr) return 11;
      if (!RVPutFunction(link, "Half", 2) || !RVPutInteger(link, 1) || !RVFlush(link)) return 12;
      box->stage = 2;
      Reaches(box, 99);
      return 13;
    });
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    box->stage = 1;
    QVLink* link = Open(environment, mine);
    ASSERT_NE(link, nullptr);
    int count = 0;
    int first = 0;
    EXPECT_EQ(RVTestHead(link, "Half", &count), 1);
    EXPECT_EQ(RVGetInteger(link, &first), 1);
    ASSERT_TRUE(Reaches(box, 2));
    child.Kill();
    const auto start = std::chrono::steady_clock::now();
    int second = 0;
    EXPECT_EQ(RVGetInteger(link, &second), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_NE(RVError(link), 0);
    RVClose(link);
    RVDeinitialize(environment);
    RVEnvironment* next = RVInitialize(nullptr);
    EXPECT_EQ(EntriesWith(SyncDir(), name), std::vector<std::string>{});
    EXPECT_FALSE(Exists(ShmPath(name)));
    RVDeinitialize(next);
  }
}

// Pauses of the sender in microseconds: none (the next message already lies
// in the ring beside a signal that announced the one before), shorter than a
// waiter's look, and longer, so that the waiter blocks on its descriptor.
constexpr long kPauses[] = {0, 0, 3, 20, 200, 2000, 8000};
constexpr int kMessages = 300;

void PauseFor(long microseconds) {
  if (microseconds == 0) return;
  const timespec pause{0, microseconds * 1000};
  nanosleep(&pause, nullptr);
}

// Every message the peer sends after a random pause is found by a wait for
// activity in time and read whole; once the peer sends nothing more, a
// bounded wait answers that nothing came, at its deadline and not long after.
TEST(SharedMemoryLinkActivity, AWaitFindsEveryMessageAPeerSendsAfterARandomPause) {
  const std::string name = UniqueName("qvshmwait");
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  SharedMailbox box;
  Child child([&] {
    RVEnvironment* environment = nullptr;
    QVLink* link = OpenWhenAsked(box, "-linkmode connect -linkname " + name, &environment);
    if (link == nullptr) return 11;
    std::mt19937 random(seed);
    for (int i = 0; i < kMessages; ++i) {
      PauseFor(kPauses[random() % std::size(kPauses)]);
      if (!RVPutInteger(link, i) || !RVEndPacket(link) || !RVFlush(link)) return 12;
    }
    const bool stayed = Reaches(box, 2, std::chrono::seconds(60));
    RVClose(link);
    RVDeinitialize(environment);
    return stayed ? 0 : 13;
  });
  RVEnvironment* environment = RVInitialize(nullptr);
  ASSERT_NE(environment, nullptr);
  box->stage = 1;
  QVLink* link = Open(environment, "-linkmode listen -linkname " + name);
  ASSERT_NE(link, nullptr);
  std::mt19937 random(seed ^ 0x5a5a5a5au);
  int wrong = 0;
  for (int i = 0; i < kMessages; ++i) {
    // Bounded, so that a wake-up lost with the message in the ring fails
    // here instead of hanging; now and then the unbounded call.
    if (random() % 4 == 0) {
      ASSERT_EQ(RVWaitForLinkActivity(link), 1) << "message " << i;
    } else {
      ASSERT_EQ(RVReadyParallel(environment, &link, 1, 10, 0), 0) << "message " << i;
    }
    ASSERT_EQ(RVReady(link), 1) << "message " << i;
    int got = -1;
    ASSERT_EQ(RVGetInteger(link, &got), 1) << "message " << i << " error " << RVError(link);
    ASSERT_EQ(RVNewPacket(link), 1);
    wrong += got != i;
  }
  EXPECT_EQ(wrong, 0);
  for (const long microseconds : {0L, 1500L, 40000L}) {
    SCOPED_TRACE("bounded wait of " + std::to_string(microseconds) + " us");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RVReadyParallel(environment, &link, 1, 0, microseconds), -2);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::microseconds(microseconds));
    EXPECT_LT(took, std::chrono::microseconds(microseconds) + std::chrono::milliseconds(500));
  }
  EXPECT_EQ(RVReady(link), 0);
  EndWithChild(box, child, link, environment);
}

// A peer killed while the other side waits for activity, at once or a while
// into the wait, and left unreaped meanwhile: the wait returns within a
// second of the death (well inside one pass of the other-process watch,
// which is 3 s), whichever side died and whichever wait was blocked, and the
// read after it reports the error.
struct KilledDuringWait {
  const char* what;
  bool parentListens;
  bool unbounded;  // RVWaitForLinkActivity; else RVReadyParallel with a deadline
  long dieAfter;   // microseconds into the wait
};

constexpr KilledDuringWait kKilledDuringWait[] = {
    {"connector killed at once, bounded wait", true, false, 0},
    {"connector killed 30 us in, bounded wait", true, false, 30},
    {"connector killed 3 ms in, bounded wait", true, false, 3000},
    {"connector killed 60 ms in, unbounded wait", true, true, 60000},
    {"listener killed at once, unbounded wait", false, true, 0},
    {"listener killed 60 ms in, bounded wait", false, false, 60000},
};

TEST(SharedMemoryLinkActivity, AWaitOnAPeerKilledMeanwhileReturnsWithinASecondAndTheReadFails) {
  for (const KilledDuringWait& c : kKilledDuringWait) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName(c.parentListens ? "qvshmwaitkillc" : "qvshmwaitkilll");
    const std::string mine = std::string("-linkmode ") + (c.parentListens ? "listen" : "connect") + " -linkname " + name;
    const std::string theirs =
        std::string("-linkmode ") + (c.parentListens ? "connect" : "listen") + " -linkname " + name;
    SharedMailbox box;
    Child child([&] {
      RVEnvironment* environment = nullptr;
      QVLink* link = OpenWhenAsked(box, theirs, &environment);
      if (link == nullptr) return 11;
      if (!RVPutInteger(link, 7) || !RVEndPacket(link) || !RVFlush(link)) return 12;
      if (!Reaches(box, 2)) return 13;
      PauseFor(c.dieAfter);
      raise(SIGKILL);
      return 14;
    });
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    box->stage = 1;
    QVLink* link = Open(environment, mine);
    ASSERT_NE(link, nullptr);
    // The first message, so that the link has carried data and its waits
    // have met the peer awake.
    ASSERT_EQ(RVReadyParallel(environment, &link, 1, 10, 0), 0);
    int got = 0;
    ASSERT_EQ(RVGetInteger(link, &got), 1);
    EXPECT_EQ(got, 7);
    ASSERT_EQ(RVNewPacket(link), 1);
    box->stage = 2;
    const auto start = std::chrono::steady_clock::now();
    if (c.unbounded) {
      EXPECT_EQ(RVWaitForLinkActivity(link), 1);
    } else {
      EXPECT_EQ(RVReadyParallel(environment, &link, 1, 20, 0), 0);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(1) + std::chrono::microseconds(c.dieAfter));
    EXPECT_EQ(RVGetInteger(link, &got), 0);
    EXPECT_NE(RVError(link), 0);
    const int status = child.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    RVClose(link);
    RVDeinitialize(environment);
  }
}

// Names up to the longest the open takes, and past it: every name the open
// takes makes a link that carries data both ways (its files, the hidden ones
// a record is written through included, can all be made, whatever the
// length of either process's id); every longer one is refused at the open
// with error 42.
TEST(SharedMemoryLinkByName, EveryNameTheOpenTakesCarriesDataAndLongerOnesAreRefused) {
  constexpr long kBadLinkName = 42;
  size_t firstRefused = 0;
  for (size_t length = 215; length <= 256; ++length) {
    SCOPED_TRACE("a name of " + std::to_string(length) + " bytes");
    std::string name = UniqueName("qvshmlong") + "-";
    name += std::string(length - name.size(), 'n');
    SharedMailbox box;
    Child child([&] {
      RVEnvironment* environment = nullptr;
      QVLink* link = OpenWhenAsked(box, "-linkmode connect -linkname " + name, &environment);
      if (link == nullptr) return 11;
      int got = 0;
      const bool ok = RVGetInteger(link, &got) == 1 && got == 41 && RVPutInteger(link, 42) == 1 && RVFlush(link) == 1;
      // Closed only once the listener has read the answer.
      const bool stayed = Reaches(box, 2);
      RVClose(link);
      RVDeinitialize(environment);
      return ok ? (stayed ? 0 : 13) : 12;
    });
    RVEnvironment* environment = RVInitialize(nullptr);
    ASSERT_NE(environment, nullptr);
    int error = 0;
    QVLink* opened = RVOpenString(environment, ("-linkmode listen -linkname " + name).c_str(), &error);
    if (opened == nullptr) {
      EXPECT_EQ(error, kBadLinkName);
      if (firstRefused == 0) firstRefused = length;
      child.Kill();
      RVDeinitialize(environment);
      continue;
    }
    RVClose(opened);
    EXPECT_EQ(firstRefused, 0u) << "taken after a shorter name was refused at " << firstRefused;
    box->stage = 1;
    QVLink* link = Open(environment, "-linkmode listen -linkname " + name);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(RVPutInteger(link, 41), 1);
    EXPECT_EQ(RVFlush(link), 1);
    int got = 0;
    EXPECT_EQ(RVGetInteger(link, &got), 1) << RVError(link);
    EXPECT_EQ(got, 42);
    EndWithChild(box, child, link, environment);
    EXPECT_FALSE(Exists(ShmPath(name)));
    EXPECT_EQ(EntriesWith(SyncDir(), "nnnnn"), std::vector<std::string>{});
  }
  EXPECT_NE(firstRefused, 0u) << "no name was refused";
}

}  // namespace
