// Links: making, numbering, names, duplicates and destruction, establishment
// on loopback and over a scripted device, the error state, yield records and
// messages. A counting allocator under the environment shows every block
// goes back, whichever holder is the last.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "api/qvenvironment.h"
#include "api/qvlink.h"
#include "api/qvlinkglobals.h"
#include "api/qvqueries.h"
#include "api/qvstream.h"
#include "api/qvyield.h"
#include "quorvane.h"
#include "tests/api/qvenvironmenttest.h"
#include "tests/support/qvscripteddevice.h"
#include "tests/support/qvtest.h"

namespace {

using Counting = qvtest::CountingAllocator;
using qvtest::EnvironmentHandle;

// Builds an environment whose allocations all go through the counting allocator, so that tests can
// compare Counting::outstanding before and after a make, duplicate or end.
RVEnvironment* Begin(bool threadSafe = false) {
  RVEnvironmentParameters* parameters = RVNewParameters(46, 25);
  if (parameters == nullptr) return nullptr;
  RVSetDeviceParameter(parameters, "");
  RVSetAllocParameter(parameters, Counting::Allocate, Counting::Deallocate);
  // With this flag set, every link made in the environment starts with its lock on, as
  // LinkThreadSafeTest checks.
  if (threadSafe) RVSetThreadSafeLinksParameter(parameters);
  RVEnvironment* environment = RVBegin(parameters);
  // The parameters are released right after RVBegin; nothing later reads them.
  RVReleaseParameters(parameters);
  return environment;
}

// Destroys a link and expects both codes QVDestroy reports to be 0. Both start at -1, so an
// out-parameter the call never writes shows up as a failure rather than passing as 0.
void Destroy(QVLink* link) {
  long first = -1;
  long second = -1;
  QVDestroy(link, &first, &second);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0);
}

// Gives each test a fresh counted environment. TearDown puts failAfter back to -1, so an assertion
// that returns early from FailEachAllocationInTurn cannot leave later allocations failing.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_.reset(Begin());
    ASSERT_NE(environment_, nullptr);
  }
  void TearDown() override { Counting::failAfter = -1; }

  // The per-environment link state: the map of live links and the counter their numbers come from.
  QVLink_globals* globals() { return environment_->globals; }

  // Lets 0, 1, 2... allocations succeed until attempt makes a second link
  // (numbered 2). Each failure must leave the balance and the link map as
  // they were, and pass failed() its code.
  template <typename Attempt, typename Failed>
  void FailEachAllocationInTurn(Attempt attempt, Failed failed) {
    // Allowed goes from 0 upward and stops at the first success. The cap of 200 bounds the search
    // when attempt never succeeds, which then fails EXPECT_TRUE(made).
    bool made = false;
    for (long allowed = 0; allowed < 200 && !made; ++allowed) {
      SCOPED_TRACE(allowed);
      // Taken anew each round, so a failed attempt has to bring the balance back exactly, not
      // merely below some earlier level.
      const long before = Counting::outstanding;
      // failAfter is set only around the attempt, so the Destroy and the checks below allocate
      // normally.
      Counting::failAfter = allowed;
      long code = 0;
      QVLink* link = attempt(&code);
      Counting::failAfter = -1;
      made = link != nullptr;
      if (made) {
        // The caller's first link holds number 1, and each failed attempt is expected to give its
        // number back. The success is therefore numbered 2 however many rounds failed first.
        EXPECT_EQ(RVNumber(link), 2);
        Destroy(link);
        continue;
      }
      failed(code);
      EXPECT_EQ(Counting::outstanding, before);
      // The map still holds only the caller's first link; a failed attempt must not leave an entry
      // behind.
      EXPECT_EQ(globals()->links.size(), 1u);
    }
    EXPECT_TRUE(made);
  }

  // Made, marked loopback and established from this side's own features, as
  // the loopback opener leaves a link.
  QVLink* Loopback() {
    // Starts at -1 so that a make which never writes the code fails the check below.
    long code = -1;
    // An empty device instance; QVMakeLoopback then makes the link loopback before it is
    // established.
    QVLink* link = QVInternalMake(globals(), {}, &code);
    EXPECT_EQ(code, 0);
    if (link == nullptr) return nullptr;
    QVMakeLoopback(link);
    feature_set features = OwnFeatures();
    EXPECT_EQ(RVEstablish(link, &features), 1);
    return link;
  }

  feature_set OwnFeatures() {
    // A copy, so the environment's own feature set is left untouched.
    feature_set features = environment_->ownFeatures;
    // The numerics id is replaced by "UniqueID".
    // UnknownPeerNumericsFailTheLinkAndGiveTheWindowBack shows that an id the library does not
    // know fails the establishment.
    std::strcpy(features.numerics_id, "UniqueID");
    return features;
  }

  EnvironmentHandle environment_;
};

TEST_F(LinkTest, MadeLinkWaitsForItsConnection) {
  long code = -1;
  QVLink* link = QVInternalMake(globals(), {}, &code);
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(code, 0);
  // A freshly made, unconnected link carries code 10, yet RVValid still reports 1; later tests
  // treat 10 as "waiting to connect".
  EXPECT_EQ(RVError(link), 10);
  EXPECT_EQ(RVValid(link), 1);
  EXPECT_EQ(RVNumber(link), 1);
  // RVFromLinkID looks the number up in this environment's map; after the destroy below the lookup
  // gives null.
  EXPECT_EQ(RVFromLinkID(environment_.get(), 1), link);
  EXPECT_EQ(link->sixDigitUnicode, 1);
  Destroy(link);
  EXPECT_EQ(RVFromLinkID(environment_.get(), 1), nullptr);
  EXPECT_EQ(RVFromLinkID(nullptr, 1), nullptr);
  // Without globals the make answers null and reports code 32 through the out-parameter.
  EXPECT_EQ(QVInternalMake(nullptr, {}, &code), nullptr);
  EXPECT_EQ(code, 32);
}

// Every allocation of a make fails in turn: the make answers null, nothing
// stays allocated, and the number it took is given back.
TEST_F(LinkTest, FailedMakeUndoesEverythingAndGivesItsNumberBack) {
  QVLink* first = Loopback();
  ASSERT_NE(first, nullptr);
  // Each failed make reports code 8 and leaves linkCounter at 1, so the number it took is given
  // back. Otherwise the eventual success would be numbered above 2.
  FailEachAllocationInTurn([&](long* code) { return QVInternalMake(globals(), {}, code); },
                           [&](long code) {
                             EXPECT_EQ(code, 8);
                             EXPECT_EQ(globals()->linkCounter, 1);
                           });
  Destroy(first);
}

TEST_F(LinkTest, LoopbackLinkHasTheLoopbackWindowAndSixDigitEscapes) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(RVError(link), 0);
  EXPECT_EQ(RVIsLinkLoopback(link), 1);
  // The loopback window is 2048 bytes, and room equals the window because nothing has been written
  // yet. The flushed count of 1 right after establishment is the same figure the scripted-device
  // tests expect.
  EXPECT_EQ(link->deviceStack->window_size, 2048);
  EXPECT_EQ(link->deviceStack->room, 2048);
  EXPECT_EQ(link->deviceStack->bytes_flushed, 1u);
  ASSERT_NE(link->writeState, nullptr);
  EXPECT_EQ(link->writeState->six_digit_escapes, 1);
  // Established: a second establishment changes nothing.
  unsigned char* window = link->deviceStack->window_start;
  // Establishing an established link, even with null features, answers 1 and keeps the same
  // window, so no second window is allocated.
  EXPECT_EQ(RVEstablish(link, nullptr), 1);
  EXPECT_EQ(link->deviceStack->window_start, window);
  EXPECT_EQ(RVIsLinkLoopback(nullptr), 0);
  Destroy(link);
}

TEST_F(LinkTest, UnknownPeerNumericsFailTheLinkAndGiveTheWindowBack) {
  long code = 0;
  QVLink* link = QVInternalMake(globals(), {}, &code);
  ASSERT_NE(link, nullptr);
  QVMakeLoopback(link);
  feature_set features = OwnFeatures();
  std::strcpy(features.numerics_id, "NoSuchNumerics");
  // Establishment fails on the unknown id. The link takes code 1 and its window is freed, so
  // window_start becomes null.
  EXPECT_EQ(RVEstablish(link, &features), 0);
  EXPECT_EQ(RVError(link), 1);
  EXPECT_EQ(link->deviceStack->window_start, nullptr);
  EXPECT_EQ(RVEstablish(link, &features), 0);  // error 1 stays
  Destroy(link);
}

TEST_F(LinkTest, LoopbackNumbersCountUpPerEnvironment) {
  QVLink* a = Loopback();
  QVLink* b = Loopback();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Loopback numbers come from the environment and rise by one per loopback link.
  EXPECT_EQ(b->deviceStack->loopback_number, a->deviceStack->loopback_number + 1);
  Destroy(a);
  Destroy(b);
}

TEST_F(LinkTest, DuplicateSharesPlumbingAndTheLastHolderFreesIt) {
  // The balance before any link exists; the test ends by expecting it back after both holders are
  // destroyed.
  const long baseline = Counting::outstanding;
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  long code = -1;
  QVLink* duplicate = RVDuplicateLink(link, "twin", &code);
  ASSERT_NE(duplicate, nullptr);
  EXPECT_EQ(code, 0);
  // The duplicate shares the source's device stack and write state instead of copying them, and
  // each carries a reference count of 2.
  EXPECT_EQ(duplicate->deviceStack, link->deviceStack);
  EXPECT_EQ(duplicate->writeState, link->writeState);
  EXPECT_EQ(link->deviceStack->references, 2u);
  EXPECT_EQ(ws__refcnt(link->writeState), 2u);
  // The duplicate gets its own number and name; only the plumbing is shared.
  EXPECT_EQ(RVNumber(duplicate), 2);
  EXPECT_STREQ(RVName(duplicate), "twin");
  EXPECT_EQ(RVError(duplicate), 0);

  Destroy(duplicate);
  // Destroying one holder only drops the counts. Message 2 and a flush on the source still succeed
  // over the shared stack.
  EXPECT_EQ(link->deviceStack->references, 1u);
  EXPECT_EQ(ws__refcnt(link->writeState), 1u);
  EXPECT_EQ(RVPutMessage(link, 2), 1);  // the source still works
  EXPECT_EQ(RVFlush(link), 1);

  duplicate = RVDuplicateLink(link, nullptr, &code);
  ASSERT_NE(duplicate, nullptr);
  // Numbers keep counting: number 2 was freed by the destroy above, yet the new duplicate gets 3.
  // In FailedMakeUndoesEverythingAndGivesItsNumberBack, only a failed make gives its number back.
  EXPECT_EQ(RVNumber(duplicate), 3);
  // The source is destroyed first here, so the duplicate becomes the last holder, and the shared
  // stack must still flush through it.
  Destroy(link);  // the duplicate is now the last holder
  EXPECT_EQ(duplicate->deviceStack->references, 1u);
  EXPECT_EQ(RVFlush(duplicate), 1);
  Destroy(duplicate);
  // Every block of the link and its duplicates has been freed by whichever destroy came last.
  EXPECT_EQ(Counting::outstanding, baseline);
}

TEST_F(LinkTest, DuplicateRefusesALinkWithAnError) {
  long code = 0;
  // A null source answers code 999.
  EXPECT_EQ(RVDuplicateLink(nullptr, "x", &code), nullptr);
  EXPECT_EQ(code, 999);
  QVLink* made = QVInternalMake(globals(), {}, &code);
  ASSERT_NE(made, nullptr);
  // A source still waiting to connect (code 10) is refused, and that code is reported. Likewise a
  // source with code 3 reports 3.
  EXPECT_EQ(RVDuplicateLink(made, "x", &code), nullptr);
  EXPECT_EQ(code, 10);
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  RVSetError(link, 3);
  EXPECT_EQ(RVDuplicateLink(link, "x", &code), nullptr);
  EXPECT_EQ(code, 3);
  // Only the two sources are in the map; no refused duplicate left an entry.
  EXPECT_EQ(globals()->links.size(), 2u);
  Destroy(made);
  Destroy(link);
}

// Every allocation of a duplicate fails in turn: null, nothing kept, the
// source untouched.
TEST_F(LinkTest, FailedDuplicateUndoesEverything) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  FailEachAllocationInTurn([&](long* code) { return RVDuplicateLink(link, "twin", code); },
                           [&](long code) {
                             // Each failure reports some nonzero code and leaves both reference
                             // counts of the source at 1, so a half-made duplicate never keeps a
                             // reference.
                             EXPECT_NE(code, 0);
                             EXPECT_EQ(link->deviceStack->references, 1u);
                             EXPECT_EQ(ws__refcnt(link->writeState), 1u);
                           });
  Destroy(link);
}

TEST_F(LinkTest, DestroyCallsTheUserFunctionOnce) {
  // Static, so that the captureless lambda, which converts to qvlink_user_function, can reach
  // them.
  static int calls;
  static QVLink* seen;
  calls = 0;
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  int data = 7;
  // Stores a data pointer with a function that the destroy calls.
  RVSetUserData(link, &data, [](QVLink* l) {
    ++calls;
    seen = l;
  });
  qvlink_user_function function = nullptr;
  EXPECT_EQ(RVUserData(link, &function), &data);
  EXPECT_NE(function, nullptr);
  // The user block is stored apart from the user data and its function; setting it changes
  // neither.
  RVSetUserBlock(link, &calls);
  EXPECT_EQ(RVUserBlock(link), &calls);
  EXPECT_EQ(RVUserData(link, &function), &data);  // the block leaves the record alone
  Destroy(link);
  // Destroy calls the function exactly once, passing the link itself. Seen is only compared as a
  // pointer afterwards, never dereferenced.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, link);
  // Destroying null reports both codes as 0.
  Destroy(nullptr);
}

TEST_F(LinkTest, NamesInEveryEncoding) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  // A link starts without a name.
  EXPECT_EQ(RVName(link), nullptr);
  const char* name = RVSetName(link, "abc");
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(RVLinkName(link), "abc");
  int length = -1;
  // The UTF-8 form is the very buffer RVSetName answered, with its length in bytes. The UTF-16,
  // UTF-32 and UCS-2 forms are converted copies, each handed back through its own release call.
  EXPECT_EQ(reinterpret_cast<const char*>(RVUTF8LinkName(link, &length)), name);
  EXPECT_EQ(length, 3);
  const unsigned short* utf16 = RVUTF16LinkName(link, &length);
  ASSERT_NE(utf16, nullptr);
  EXPECT_EQ(length, 3);
  EXPECT_EQ((std::u16string(reinterpret_cast<const char16_t*>(utf16), 3)), u"abc");
  RVReleaseUTF16LinkName(link, utf16);
  const unsigned int* utf32 = RVUTF32LinkName(link, &length);
  ASSERT_NE(utf32, nullptr);
  EXPECT_EQ(length, 3);
  EXPECT_EQ((std::u32string(reinterpret_cast<const char32_t*>(utf32), 3)), U"abc");
  RVReleaseUTF32LinkName(link, utf32);
  const unsigned short* ucs2 = RVUCS2LinkName(link, &length);
  EXPECT_EQ(length, 3);
  RVReleaseUCS2LinkName(link, ucs2);

  // For a name with bytes above 0x7F, the UTF-16 form answers null with length 0.
  RVSetName(link, "caf\xc3\xa9");
  EXPECT_EQ(RVUTF16LinkName(link, &length), nullptr);
  EXPECT_EQ(length, 0);
  // Setting a null name clears the name; afterwards RVName and the UTF-32 form answer null.
  EXPECT_EQ(RVSetName(link, nullptr), nullptr);
  EXPECT_EQ(RVName(link), nullptr);
  EXPECT_EQ(RVUTF32LinkName(link, &length), nullptr);
  EXPECT_EQ(RVSetName(nullptr, "x"), nullptr);
  Destroy(link);
}

TEST_F(LinkTest, PeerEnvironmentIdIsKeptToWhatABufferOf256Holds) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  // One byte more than kEnvironmentIdBuffer, filled with 'z', so that a write past the limit would
  // change the last byte.
  char buffer[kEnvironmentIdBuffer + 1];
  std::memset(buffer, 'z', sizeof buffer);
  // With no peer id, the fixed-buffer form answers -1. The copying form still answers 1 but hands
  // back null.
  EXPECT_EQ(QVGetLinkedEnvIDString0(link, buffer), -1);  // empty
  const char* copy = nullptr;
  EXPECT_EQ(RVGetLinkedEnvIDString(link, &copy), 1);
  EXPECT_EQ(copy, nullptr);

  const std::string longId(1000, 'e');
  // An id of 1000 characters is cut to kPeerEnvIdLimit characters. The byte at
  // kEnvironmentIdBuffer stays 'z', and the copy holds the same prefix.
  QVSetLinkedEnvID(link, longId.c_str(), longId.size());
  EXPECT_EQ(QVGetLinkedEnvIDString0(link, buffer), 0);
  EXPECT_EQ(std::strlen(buffer), kPeerEnvIdLimit);
  EXPECT_EQ(buffer[kEnvironmentIdBuffer], 'z');
  EXPECT_EQ(RVGetLinkedEnvIDString(link, &copy), 1);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), longId.substr(0, kPeerEnvIdLimit));
  // The copy is given back through RVReleaseEnvIDString.
  RVReleaseEnvIDString(link, copy);
  // A null out-pointer answers 0.
  EXPECT_EQ(RVGetLinkedEnvIDString(link, nullptr), 0);
  EXPECT_EQ(QVGetLinkedEnvIDString0(nullptr, buffer), -1);
  Destroy(link);
}

TEST_F(LinkTest, LinkLockIsRecursiveAndSharedWithDuplicates) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  // Links of an environment begun without the thread-safe flag have the lock off until
  // RVEnableLinkLock.
  EXPECT_EQ(link->lockOn, 0);
  RVEnableLinkLock(link);
  EXPECT_EQ(link->lockOn, 1);
  {
    QVLinkLockGuard outer(link);
    // RVError takes the lock again while the guard holds it. The lock is recursive, so this
    // returns instead of deadlocking.
    EXPECT_EQ(RVError(link), 0);  // takes the lock again
  }
  QVLink* duplicate = RVDuplicateLink(link, nullptr, nullptr);
  ASSERT_NE(duplicate, nullptr);
  // A duplicate shares the source's lock object, so both are serialized by one mutex.
  EXPECT_EQ(duplicate->lock.get(), link->lock.get());
  RVDisableLinkLock(link);
  EXPECT_EQ(link->lockOn, 0);
  // Disabling drops the link's lock pointer as well as clearing lockOn.
  EXPECT_FALSE(link->lock);
  Destroy(duplicate);
  Destroy(link);
}

// A call holds the lock by its mutex alone: switched off meanwhile, the
// mutex stays alive until that call lets it go (a sanitizer build reports a
// use after free otherwise), and a lock switched on again is a new one.
TEST_F(LinkTest, LockSwitchedOffWhileHeldIsStillReleasedByItsHolder) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  RVEnableLinkLock(link);
  // A raw pointer kept only to watch the mutex after the link lets go of it.
  Quorvane::QVMutexHandle* first = link->lock.get();
  {
    QVLinkLockGuard held(link);
    RVDisableLinkLock(link);
    EXPECT_EQ(link->lockOn, 0);
    EXPECT_FALSE(link->lock);
    // The guard still holds the mutex it took, even though the link no longer points to it.
    EXPECT_TRUE(first->LockedQ());
  }
  EXPECT_FALSE(first->LockedQ());
  // Enabling again gives a new lock; the round trip below shows the link works through it.
  RVEnableLinkLock(link);
  ASSERT_TRUE(link->lock);
  EXPECT_EQ(RVPutInteger32(link, 5), 1);
  EXPECT_EQ(RVFlush(link), 1);
  int value = 0;
  EXPECT_EQ(RVGetInteger32(link, &value), 1);
  EXPECT_EQ(value, 5);
  Destroy(link);
}

// The state letter of a thread of this process ('S': asleep), or 0.
char StateOfThread(pid_t thread) {
  // Reads the thread's stat file in /proc. The state letter follows the closing parenthesis of the
  // command name and a space. rfind is used because the name itself may contain ')'.
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t name = text.rfind(')');
  // An unreadable or short file gives 0.
  return name == std::string::npos || name + 2 >= text.size() ? 0 : text[name + 2];
}

// A thread that waits for a link's lock has it next, before its holder, who
// lets it go and at once asks again (as a thread that calls without pause
// does between calls). A lock that let the holder take it straight back kept
// a user's thread waiting for seconds while another kept the link busy.
TEST_F(LinkTest, LinkLockGoesToTheWaitingThreadBeforeItsHolderTakesItAgain) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  RVEnableLinkLock(link);
  // One round could hand the lock over by chance; twenty rounds that all must hand it over make a
  // lock that lets the holder take it straight back fail.
  constexpr int kRounds = 20;
  int waiterFirst = 0;
  for (int round = 0; round < kRounds; ++round) {
    QVLinkLockGuard held(link);
    // Atomics, because the waiting thread writes these and the main thread reads them.
    std::atomic<pid_t> waiter{0};
    std::atomic<bool> waiterHadIt{false};
    std::thread waiting([&] {
      // The kernel thread id, for StateOfThread; std::thread ids cannot be used to find the /proc
      // entry.
      waiter = static_cast<pid_t>(syscall(SYS_gettid));
      QVLinkLockGuard turn(link);
      waiterHadIt = true;
    });
    // Asleep once it has asked: it waits in the lock.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return waiter.load() != 0 && StateOfThread(waiter.load()) == 'S'; }));
    // Letting go and asking again at once, as a thread calling back to back would do.
    held.unlock();
    held.lock(link);
    // held.lock returns only once the lock is free. If the waiter had it first, it set waiterHadIt
    // before its guard let go, so the flag is already true here.
    if (waiterHadIt.load()) ++waiterFirst;
    held.unlock();
    waiting.join();
  }
  EXPECT_EQ(waiterFirst, kRounds);
  Destroy(link);
}

TEST(LinkThreadSafeTest, EveryLinkOfAThreadSafeEnvironmentHasALock) {
  EnvironmentHandle environment(Begin(true));
  ASSERT_NE(environment, nullptr);
  QVLink* link = QVInternalMake(environment->globals, {}, nullptr);
  ASSERT_NE(link, nullptr);
  // In a thread-safe environment the make itself turns the lock on.
  EXPECT_EQ(link->lockOn, 1);
  QVMakeLoopback(link);
  feature_set features = environment->ownFeatures;
  std::strcpy(features.numerics_id, "UniqueID");
  ASSERT_EQ(RVEstablish(link, &features), 1);
  RVDisableLinkLock(link);
  QVLink* duplicate = RVDuplicateLink(link, nullptr, nullptr);
  ASSERT_NE(duplicate, nullptr);
  // Although the source's lock was switched off, the duplicate still gets lockOn 1 and a lock of
  // its own.
  EXPECT_EQ(duplicate->lockOn, 1);
  EXPECT_TRUE(duplicate->lock);
  Destroy(duplicate);
  Destroy(link);
}

TEST(LinkEndTest, EndingTheEnvironmentClosesItsLinks) {
  // Begins and ends one environment first, so that what the first environment leaves for the
  // process is not counted against the baseline.
  RVEnd(Begin());  // what the first environment leaves for the process
  const long baseline = Counting::outstanding;
  RVEnvironment* environment = Begin();
  ASSERT_NE(environment, nullptr);
  for (int i = 0; i < 3; ++i) {
    QVLink* link = QVInternalMake(environment->globals, {}, nullptr);
    ASSERT_NE(link, nullptr);
    // Links 0 and 2 are made only. Link 1 is established and gets a duplicate whose pointer is
    // dropped, so RVEnd alone must free all four.
    if (i == 1) {
      QVMakeLoopback(link);
      feature_set features = environment->ownFeatures;
      std::strcpy(features.numerics_id, "UniqueID");
      ASSERT_EQ(RVEstablish(link, &features), 1);
      RVDuplicateLink(link, "twin", nullptr);
    }
  }
  RVEnd(environment);
  EXPECT_EQ(Counting::outstanding, baseline);
}

// Two links over devices joined back to back run the whole handshake with
// each other; each learns the other's environment id.
TEST_F(LinkTest, TwoLinksHandshakeOverJoinedDevices) {
  // Two scripted devices joined back to back, each given to a link in its own environment with a
  // distinct id.
  auto [left, right] = qvtest::ScriptedDevice::MakePair();
  EnvironmentHandle other(Begin());
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(RVSetEnvIDString(environment_.get(), "left side"), 1);
  ASSERT_EQ(RVSetEnvIDString(other.get(), "right side"), 1);
  QVLink* a = QVInternalMake(globals(), left->TakeInstance(), nullptr);
  QVLink* b = QVInternalMake(other->globals, right->TakeInstance(), nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  int answerB = -1;
  // Each connect runs on a thread of its own: the handshake needs both sides at once, so
  // connecting them one after the other would block.
  std::thread side([&] { answerB = RVConnect(b); });
  EXPECT_EQ(RVConnect(a), 1);
  side.join();
  EXPECT_EQ(answerB, 1);
  EXPECT_EQ(RVError(a), 0);
  EXPECT_EQ(RVError(b), 0);
  EXPECT_EQ(std::string(a->peerEnvironmentId.c_str()), "right side");
  EXPECT_EQ(std::string(b->peerEnvironmentId.c_str()), "left side");
  // After the handshake both sides use every feature and six-digit escapes, and one byte is
  // counted as flushed, as on loopback.
  EXPECT_EQ(a->writeState->features.features, uint64_t{QVFEATURE_ALL});
  EXPECT_EQ(a->writeState->six_digit_escapes, 1);
  EXPECT_EQ(a->deviceStack->bytes_flushed, 1u);
  char text[256];
  // RVFeatureString answers 0 for an established link and -1 for null.
  EXPECT_EQ(RVFeatureString(a, text, sizeof text), 0);
  EXPECT_EQ(RVFeatureString(nullptr, text, sizeof text), -1);
  Destroy(a);
  Destroy(b);
}

TEST_F(LinkTest, APeerThatVanishesFailsTheLinkWithoutHanging) {
  // The peer vanishes after sending nothing, the greeting without its line end, or a full first
  // line.
  for (const std::string& sent : {std::string(), std::string("Quor vane"), std::string("Quor vane 6\n")}) {
    SCOPED_TRACE(sent);
    qvtest::ScriptedDevice device;
    QVLink* link = QVInternalMake(globals(), device.TakeInstance(), nullptr);
    ASSERT_NE(link, nullptr);
    device.WriteBytes(sent);
    device.ClosePeer();
    EXPECT_EQ(RVConnect(link), 0);
    EXPECT_EQ(RVError(link), 1);
    // A failed connect leaves code 1 and no write state. RVClearError answers 0 and leaves 1 in
    // place.
    EXPECT_EQ(link->writeState, nullptr);
    EXPECT_EQ(RVClearError(link), 0);  // 1 is never cleared
    Destroy(link);
  }
}

TEST_F(LinkTest, EstablishStringTakesAnotherLinksFeatureText) {
  QVLink* loopback = Loopback();
  ASSERT_NE(loopback, nullptr);
  char text[256];
  ASSERT_EQ(RVFeatureString(loopback, text, sizeof text), 0);
  qvtest::ScriptedDevice device;
  QVLink* link = QVInternalMake(globals(), device.TakeInstance(), nullptr);
  ASSERT_NE(link, nullptr);
  // An unestablished link has no features, so RVFeatureString answers -1.
  EXPECT_EQ(RVFeatureString(link, text, sizeof text), -1);  // not established: no features yet
  // Establishes from the loopback link's feature text without any exchange: the device captures
  // nothing. The features and binary types match the loopback link, and string optimization is
  // off.
  ASSERT_EQ(RVEstablishString(link, text), 1) << text;
  EXPECT_EQ(RVError(link), 0);
  EXPECT_EQ(link->writeState->features.features, loopback->writeState->features.features);
  EXPECT_EQ(link->writeState->string_optimization, 0);
  EXPECT_EQ(std::memcmp(link->writeState->features.binary_types, loopback->writeState->features.binary_types,
                        sizeof link->writeState->features.binary_types),
            0);
  EXPECT_EQ(device.CapturedCount(), 0u);  // no exchange ran
  Destroy(link);
  Destroy(loopback);
}

// --- error state

TEST_F(LinkTest, ErrorCodesStayAndClearAsTheirRolesSay) {
  // A null link reads as code 1; setting or clearing on it answers 0.
  EXPECT_EQ(RVError(nullptr), 1);
  EXPECT_EQ(RVSetError(nullptr, 3), 0);
  EXPECT_EQ(RVClearError(nullptr), 0);
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  struct Case {
    uint32_t code;
    int clear;         // RVClearError's answer
    uint32_t after;    // the code after clearing
    int readGoesOn;    // read_auto_correct
    int writeGoesOn;   // write_auto_correct
  };
  // By row: 0 clears to 0 and reads go on; 1 and 9 do not clear; 11 clears, and reads go on; 3 and
  // 999 clear, and neither reads nor writes go on. Writes go on in no row.
  const Case cases[] = {
      {0, 1, 0, 1, 0},  {1, 0, 1, 0, 0},  {9, 0, 9, 0, 0},
      {11, 1, 0, 1, 0}, {3, 1, 0, 0, 0},  {999, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    link->error = c.code;
    EXPECT_EQ(read_auto_correct(link), c.readGoesOn);
    EXPECT_EQ(write_auto_correct(link), c.writeGoesOn);
    // RVSetError stores 42 only over code 0 and answers 1. Over any other code it answers 0 and
    // keeps that code.
    EXPECT_EQ(RVSetError(link, 42), c.code == 0 ? 1 : 0);
    EXPECT_EQ(RVError(link), c.code == 0 ? 42u : c.code);
    // Reset, because RVSetError may just have replaced 0 with 42.
    link->error = c.code;
    EXPECT_EQ(RVClearError(link), c.clear);
    EXPECT_EQ(RVError(link), c.after);
  }
  link->error = 0;
  Destroy(link);
}

TEST_F(LinkTest, FlushWithAPendingCodeWritesNothing) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  EXPECT_EQ(RVFlush(nullptr), 0);
  link->error = 3;
  // With code 3 pending, the flush answers 0 and leaves the code as it was.
  EXPECT_EQ(RVFlush(link), 0);
  EXPECT_EQ(RVError(link), 3);
  link->error = 0;
  EXPECT_EQ(RVFlush(link), 1);
  Destroy(link);
}

// --- over a scripted device

class ScriptedLinkTest : public LinkTest {
 protected:
  // The fixture's one scripted device is handed to the link. The code starts at -1 so that an
  // unwritten code fails the check.
  QVLink* Make() {
    long code = -1;
    QVLink* link = QVInternalMake(globals(), device_.TakeInstance(), &code);
    EXPECT_EQ(code, 0);
    return link;
  }
  qvtest::ScriptedDevice device_;
};

TEST_F(ScriptedLinkTest, ConnectFailingWith41KeepsTheLinkWaiting) {
  QVLink* link = Make();
  ASSERT_NE(link, nullptr);
  feature_set features = OwnFeatures();
  // Code 41 on the connect leaves the link at 10 and unconnected, and the next establish connects.
  device_.FailNext(qvtest::ScriptedOp::Connect, 41);
  EXPECT_EQ(RVEstablish(link, &features), 0);
  EXPECT_EQ(RVError(link), 10);
  EXPECT_FALSE(device_.Connected());
  EXPECT_EQ(RVEstablish(link, &features), 1);  // the next call connects again
  EXPECT_TRUE(device_.Connected());
  EXPECT_EQ(RVError(link), 0);
  EXPECT_EQ(link->deviceStack->bytes_flushed, 1u);
  Destroy(link);
  // Destroying the link closes the device once.
  EXPECT_EQ(device_.CloseCount(), 1);
}

TEST_F(ScriptedLinkTest, ConnectFailingOtherwiseEndsTheLink) {
  struct Case {
    long code;
    uint32_t after;
  };
  // 25 and 52: the yield function stopped the connect, which may go on later.
  for (const Case c : {Case{25, 10}, Case{52, 10}, Case{41, 10}, Case{7, 1}}) {
    SCOPED_TRACE(c.code);
    qvtest::ScriptedDevice device;
    QVLink* link = QVInternalMake(globals(), device.TakeInstance(), nullptr);
    ASSERT_NE(link, nullptr);
    device.FailNext(qvtest::ScriptedOp::Connect, c.code);
    EXPECT_EQ(RVConnect(link), 0);
    EXPECT_EQ(RVError(link), c.after);
    Destroy(link);
  }
}

// The link's handshake against a peer that answers with the link's own
// bytes (what a peer of this build writes): the test's end echoes whatever
// the link wrote, from offset *echoed on, while connect runs on a thread of
// its own. Answers connect's result.
int ConnectEchoingItsHandshake(qvtest::ScriptedDevice& device, QVLink* link, size_t* echoed) {
  // -1 marks "still running", since RVConnect answers 0 or 1.
  std::atomic<int> connected{-1};
  std::thread connecting([&] { connected = RVConnect(link); });
  while (connected.load() < 0) {
    // The timeout result is ignored; the loop checks again until the connect answers.
    qvtest::WaitUntil([&] { return device.CapturedCount() > *echoed || connected.load() >= 0; });
    const std::string written = device.Captured();
    if (written.size() > *echoed) {
      // Sends back only the bytes written since the last echo. Because echoed is the caller's, a
      // second call for the same link resumes after the bytes already echoed.
      device.WriteBytes(written.substr(*echoed));
      *echoed = written.size();
    }
  }
  connecting.join();
  return connected.load();
}

// A handshake whose read or write the yield function stopped (a stream
// device answers 25 for it, the others 52): the connect answers 0 and leaves
// 10, and the next connect goes on where it stopped. The peer meets one
// handshake: the link writes exactly the bytes an unstopped handshake writes,
// each once, and reads each of the peer's bytes once.
TEST_F(ScriptedLinkTest, HandshakeStoppedByTheYieldFunctionGoesOnAtTheNextConnect) {
  // The bytes of an unstopped handshake, the reference the stopped runs must reproduce exactly.
  std::string unstopped;
  {
    qvtest::ScriptedDevice device;
    QVLink* link = QVInternalMake(globals(), device.TakeInstance(), nullptr);
    ASSERT_NE(link, nullptr);
    size_t echoed = 0;
    ASSERT_EQ(ConnectEchoingItsHandshake(device, link, &echoed), 1);
    unstopped = device.Captured();
    Destroy(link);
  }
  // The first 9 bytes are the greeting.
  ASSERT_EQ(unstopped.substr(0, 9), "Quor vane");
  struct Case {
    qvtest::ScriptedOp op;
    long code;
  };
  for (const Case c : {Case{qvtest::ScriptedOp::Read, 25}, Case{qvtest::ScriptedOp::Read, 52},
                       Case{qvtest::ScriptedOp::Write, 25}, Case{qvtest::ScriptedOp::Write, 52}}) {
    SCOPED_TRACE(std::string(c.op == qvtest::ScriptedOp::Read ? "read " : "write ") + std::to_string(c.code));
    // A read window of one byte: the peer's bytes come one read at a time.
    qvtest::ScriptedOptions options;
    // One byte per read, so a stopped read stops between two of the peer's bytes.
    options.readSize = 1;
    qvtest::ScriptedDevice device(options);
    QVLink* link = QVInternalMake(globals(), device.TakeInstance(), nullptr);
    ASSERT_NE(link, nullptr);
    size_t echoed = 0;
    if (c.op == qvtest::ScriptedOp::Write) {
      // The greeting's write is stopped: it stays pending.
      device.FailNext(qvtest::ScriptedOp::Write, c.code);
      EXPECT_EQ(RVConnect(link), 0);
    } else {
      // Greeting and level are exchanged; the read of the peer's lines,
      // which have not come, is stopped.
      std::atomic<int> connected{-1};
      std::thread connecting([&] { connected = RVConnect(link); });
      const size_t greeting = 9;
      ASSERT_TRUE(device.WaitCaptured(greeting));
      device.WriteBytes(device.Captured().substr(0, greeting));
      // The greeting and level together take the first 11 bytes, which are echoed by hand here.
      const size_t level = 11;
      ASSERT_TRUE(device.WaitCaptured(level));
      device.WriteBytes(device.Captured().substr(greeting, level - greeting));
      echoed = level;
      // FailNext is set only once the link has written everything an unstopped handshake writes,
      // so the stopped operation is a read of the peer's lines that have not come.
      ASSERT_TRUE(qvtest::WaitUntil([&] { return device.CapturedCount() == unstopped.size(); }));
      device.FailNext(qvtest::ScriptedOp::Read, c.code);
      connecting.join();
      EXPECT_EQ(connected.load(), 0);
    }
    EXPECT_EQ(RVError(link), 10);
    // Echoes from where the run before left off. A byte written or echoed twice would make the
    // captured bytes differ from unstopped.
    EXPECT_EQ(ConnectEchoingItsHandshake(device, link, &echoed), 1) << "error " << RVError(link);
    EXPECT_EQ(RVError(link), 0);
    EXPECT_EQ(device.Captured(), unstopped);
    Destroy(link);
  }
}

TEST_F(ScriptedLinkTest, ClearErrorOfAWaitingLinkConnects) {
  QVLink* link = Make();
  ASSERT_NE(link, nullptr);
  device_.FailNext(qvtest::ScriptedOp::Connect, 41);
  // Clearing the error of a waiting link tries to connect. With that connect failing with 41, the
  // clear answers 0, code 10 stays, and the device stays unconnected.
  EXPECT_EQ(RVClearError(link), 0);
  EXPECT_EQ(RVError(link), 10);
  EXPECT_TRUE(device_.Connected() == false);
  Destroy(link);
}

TEST_F(ScriptedLinkTest, MessagesGoThroughTheDevice) {
  QVLink* link = Make();
  ASSERT_NE(link, nullptr);
  feature_set features = OwnFeatures();
  ASSERT_EQ(RVEstablish(link, &features), 1);
  EXPECT_EQ(RVPutMessageWithArg(link, 3, 44), 1);
  EXPECT_EQ(RVPutMessage(link, 1), 1);
  // A negative argument or code is refused with 0 and sends nothing, so only (3, 44) and (1, 0)
  // are captured; RVPutMessage sends argument 0.
  EXPECT_EQ(RVPutMessageWithArg(link, 2, -1), 0);
  EXPECT_EQ(RVPutMessage(link, -4), 0);
  EXPECT_EQ(device_.CapturedMessages(), (std::vector<std::pair<long, long>>{{3, 44}, {1, 0}}));

  int code = -7;
  int argument = -7;
  EXPECT_EQ(RVMessageReady(link), 0);
  EXPECT_EQ(RVGetMessage(link, &code, &argument), 0);  // 18: none waits
  // With no message waiting, the outputs are left untouched.
  EXPECT_EQ(code, -7);
  device_.SendMessage(2, 9);
  EXPECT_EQ(RVMessageReady(link), 1);
  EXPECT_EQ(RVGetMessage(link, &code, &argument), 1);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(argument, 9);

  // Static, so that the captureless handler can reach it. The handler is expected to have run by
  // the time SendMessage returns.
  static std::atomic<int> handled{0};
  auto handler = [](void*, int c, int) { handled = c; };
  EXPECT_EQ(RVSetMessageHandler(link, handler), 1);
  EXPECT_EQ(RVMessageHandler(link), handler);
  device_.SendMessage(6, 0);
  EXPECT_EQ(handled.load(), 6);

  auto yielder = [](void*, QVYieldParams*) { return 0; };
  EXPECT_EQ(RVSetYieldFunction(link, yielder), 1);
  EXPECT_EQ(RVYieldFunction(link), yielder);
  Destroy(link);
}

// --- yield records and loopback messages

TEST(YieldRecordTest, Pins) {
  QVYieldParams record{};
  QVNewYieldData(&record);
  // QVNewYieldData marks the record as made.
  EXPECT_EQ(record.made, 1);
  EXPECT_EQ(QVSetSleepYP(&record, 1000), 1000);
  // The setter answers the value it was given, yet 1000 reads back as 600. Likewise -1, compared
  // unsigned, leaves 600.
  EXPECT_EQ(RVSleepYP(&record), 600);
  EXPECT_EQ(QVSetSleepYP(&record, -1), -1);  // compared unsigned
  EXPECT_EQ(RVSleepYP(&record), 600);
  int64_t value = 5;
  long size = 4;
  // A size of 4 is too small: the call answers 0 and writes back the 8 it needs. With size 8 it
  // succeeds and parameter 1 becomes the sleep value, 5.
  EXPECT_EQ(QVSetYieldParameter(&record, 1, &value, &size), 0);
  EXPECT_EQ(size, 8);
  EXPECT_EQ(QVSetYieldParameter(&record, 1, &value, &size), 1);
  EXPECT_EQ(RVSleepYP(&record), 5);
  // Parameter 3 cannot be set.
  EXPECT_EQ(QVSetYieldParameter(&record, 3, &value, &size), 0);
  // Resetting with 77 sets the sleep to 0 and makes parameter 3 read back 77.
  QVResetYieldData(&record, 77);
  EXPECT_EQ(RVSleepYP(&record), 0);
  size = 8;
  EXPECT_EQ(QVYieldParameter(&record, 3, &value, &size), 1);
  EXPECT_EQ(value, 77);
  size = 2;
  // A size that is too small reports 8. An unknown parameter, 9, answers 0 and leaves the size
  // alone.
  EXPECT_EQ(QVYieldParameter(&record, 2, &value, &size), 0);
  EXPECT_EQ(size, 8);
  size = 2;
  EXPECT_EQ(QVYieldParameter(&record, 9, &value, &size), 0);
  EXPECT_EQ(size, 2);

  static long countSeen;
  auto function = [](void*, QVYieldParams* r) {
    countSeen = RVCountYP(r);
    return 0x10001;
  };
  EXPECT_EQ(RVCallYieldFunction(function, nullptr, &record), 1);
  // RVCallYieldFunction counts the call before making it, so the function sees 1, and the call
  // answers 1 for this function's return value.
  EXPECT_EQ(countSeen, 1);  // counted before the call
  EXPECT_EQ(RVCountYP(nullptr), 0);
  // On a null record the count reads 0, and the setter still answers the value it was given.
  EXPECT_EQ(QVSetCountYP(nullptr, 4), 4);
}

TEST_F(LinkTest, LoopbackKeepsOnePendingMessage) {
  QVLink* link = Loopback();
  ASSERT_NE(link, nullptr);
  // A loopback link refuses a yield function and a message handler, answering 0, and keeps no
  // yield function.
  EXPECT_EQ(RVSetYieldFunction(link, [](void*, QVYieldParams*) { return 0; }), 0);
  EXPECT_EQ(RVYieldFunction(link), nullptr);
  EXPECT_EQ(RVSetMessageHandler(link, [](void*, int, int) {}), 0);
  EXPECT_EQ(RVMessageReady(link), 0);
  EXPECT_EQ(RVPutMessage(link, 2), 1);
  EXPECT_EQ(RVMessageReady(link), 1);
  int code = -1;
  int argument = -1;
  EXPECT_EQ(RVGetMessage(link, &code, &argument), 1);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(argument, 0);
  // Only one message is held: once it is read, the next get answers 0.
  EXPECT_EQ(RVGetMessage(link, &code, &argument), 0);

  // Code 5 carries the output position; a newer message replaces an older one.
  const char bytes[] = "0123456789";
  long error = 0;
  // Ten bytes are put on the device stack so that the output position is above 1.
  ASSERT_EQ(qvs__putn(link->deviceStack, link->queueStack.base, bytes, 10, &error), 10);
  EXPECT_EQ(RVPutMessageWithArg(link, 7, 3), 1);
  EXPECT_EQ(RVPutMessageWithArg(link, 5, 123), 1);
  // Code 5 replaced the pending code 7, and its argument is the device stack's size, not the 123
  // given.
  EXPECT_EQ(RVGetMessage(link, &code, &argument), 1);
  EXPECT_EQ(code, 5);
  EXPECT_EQ(argument, static_cast<int>(qvs__size(link->deviceStack)));
  EXPECT_GT(argument, 1);
  // A negative argument is refused and leaves nothing pending.
  EXPECT_EQ(RVPutMessageWithArg(link, 2, -5), 0);
  EXPECT_EQ(RVMessageReady(link), 0);
  EXPECT_EQ(RVPutMessage(nullptr, 2), 0);
  Destroy(link);
}

TEST(DefaultYieldTest, StoredPerEnvironment) {
  EnvironmentHandle environment(Begin());
  ASSERT_NE(environment, nullptr);
  auto yielder = [](void*, QVYieldParams*) { return 0; };
  EXPECT_EQ(RVDefaultYieldFunction(environment.get()), nullptr);
  EXPECT_EQ(RVSetDefaultYieldFunction(environment.get(), yielder), 1);
  EXPECT_EQ(RVDefaultYieldFunction(environment.get()), yielder);
  // Setting with a null environment answers 1, but reading with a null environment still gives
  // null.
  EXPECT_EQ(RVSetDefaultYieldFunction(nullptr, yielder), 1);
  EXPECT_EQ(RVDefaultYieldFunction(nullptr), nullptr);
}

}  // namespace
